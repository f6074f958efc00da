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

private:
    // The library's own factories keep a few event objects for reuse instead of closing them,
    // and only ones that nothing but their creation has touched: an Overlapped that never
    // started an operation offers its event just before destroying it. Such an event is
    // unsignalled and referenced by no operation, selection or Waiter; the ones kept are closed
    // when the process ends. Subclasses (a caller's factory) keep nothing.
    static void offerForReuse(void* event);
    // An event object kept for reuse of the given kind, or null.
    static void* takeKept(bool socketEvents);
    // Keeps event when it is the one just offered and there is room; false: close it.
    static bool keep(void* event, bool socketEvents);

    friend class Overlapped;
    friend class SocketEventFactory;
};

} // namespace ostrel::io

#endif
