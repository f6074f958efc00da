#ifndef OSTREL_IO_EVENTFACTORY_H
#define OSTREL_IO_EVENTFACTORY_H

#include "ostrel/Export.h"

namespace ostrel::io {

// Makes, signals, resets and closes manual-reset kernel event objects, created unsignalled.
// Stateless; callers read GetLastError() after a failed call.
class OSTREL_API EventFactory {
public:
    virtual ~EventFactory() = default;
    virtual void* createEvent();
    virtual bool setEvent(void* event);
    virtual bool resetEvent(void* event);
    virtual void destroyEvent(void* event);

    // True for an EventFactory or SocketEventFactory itself, not for a subclass: the library
    // leaves out a reset that the system makes anyway only for its own event objects, so that a
    // caller's factory sees every resetEvent call.
    static bool isOwnFactory(const EventFactory& factory);
};

} // namespace ostrel::io

#endif
