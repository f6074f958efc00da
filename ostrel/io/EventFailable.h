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

private:
    std::unique_ptr<EventFactory> eventFactory;
};

} // namespace ostrel::io

#endif
