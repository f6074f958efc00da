#ifndef OSTREL_IO_EVENTFAILABLE_H
#define OSTREL_IO_EVENTFAILABLE_H

#include "ostrel/io/EventFactory.h"
#include "ostrel/io/Failable.h"

#include <memory>
#include <utility>

namespace ostrel::io {

// An error holder that owns the factory through which its Events make their event objects.
class OSTREL_API EventFailable : public Failable {
public:
    explicit EventFailable(std::unique_ptr<EventFactory> eventFactory)
        : eventFactory(std::move(eventFactory)) {}

    EventFactory* getEventFactory() const { return eventFactory.get(); }

    // What Waiter::nextReady gives for any Event of this holder that a wait finds signalled (a
    // stream's buffers, a server's instances, a client's connector); null by default.
    void setContext(void* value) { context = value; }
    void* getContext() const { return context; }

private:
    std::unique_ptr<EventFactory> eventFactory;
    void* context = nullptr;
};

} // namespace ostrel::io

#endif
