#ifndef OSTREL_IO_EVENTFAILABLE_H
#define OSTREL_IO_EVENTFAILABLE_H

#include "ostrel/io/EventFactory.h"
#include "ostrel/io/Failable.h"

#include <memory>
#include <utility>

namespace ostrel::io {

class Completion;

/// An error holder that owns the factory through which its Events make their event objects.
class OSTREL_API EventFailable : public Failable {
public:
    /// Takes eventFactory, which every Event of this holder uses.
    explicit EventFailable(std::unique_ptr<EventFactory> eventFactory)
        : eventFactory(std::move(eventFactory)) {}

    /// The factory this holder owns.
    EventFactory* getEventFactory() const { return eventFactory.get(); }

    /// What Waiter::nextReady gives for any Event of this holder that a wait finds signalled (a
    /// stream's buffers, a server's instances, a client's connector); null by default.
    void setContext(void* value) { context = value; }
    /// The context given by setContext(), or null.
    void* getContext() const { return context; }

    ///@{
    /// What Waiter::run()/runOnce() call when a wait finds any Event of this holder ready that
    /// has no completion of its own, or a Timer that reports for it (Timer::setContextOwner):
    /// the object's own handling of its operations; null by default (nextReady() gives them).
    void setCompletion(Completion* value) { completion = value; }
    Completion* getCompletion() const { return completion; }
    ///@}

private:
    std::unique_ptr<EventFactory> eventFactory;
    void* context = nullptr;
    Completion* completion = nullptr;
};

} // namespace ostrel::io

#endif
