#ifndef OSTREL_IO_EVENTFACTORY_H
#define OSTREL_IO_EVENTFACTORY_H

#include "ostrel/Export.h"

namespace ostrel::io {

/// Makes, signals, resets and closes manual-reset kernel event objects, created unsignalled.
/// No state of its own; callers read GetLastError() after a failed call.
///
/// With this class or SocketEventFactory itself, the library saves kernel round trips: it leaves
/// out the reset before a transfer or pipe connection, whose system call resets the event anyway,
/// and reuses event objects that no operation has touched instead of closing and creating them.
/// A subclass (a caller's factory) sees none of that: every createEvent, resetEvent and
/// destroyEvent call is made on it exactly as the operations describe, and a failed reset fails
/// the owner as before.
class OSTREL_API EventFactory {
public:
    virtual ~EventFactory() = default;
    /// A new manual-reset event object, unsignalled; null on failure (GetLastError()).
    virtual void* createEvent();
    /// Signals event; false on failure (GetLastError()).
    virtual bool setEvent(void* event);
    /// Sets event to unsignalled; false on failure (GetLastError()).
    virtual bool resetEvent(void* event);
    /// Closes event; null is ignored.
    virtual void destroyEvent(void* event);

    /// True for an EventFactory or SocketEventFactory itself, not for a subclass: the library
    /// leaves out a reset that the system makes anyway only for its own event objects, so that a
    /// caller's factory sees every resetEvent call.
    static bool isOwnFactory(const EventFactory& factory);

private:
    // The library's own factories keep a few event objects for reuse instead of closing them.
    // Kept are events that no operation, selection or Waiter references any more, of two kinds:
    // clean ones, which nothing but their creation has touched (unsignalled: any Event may take
    // them), and finished ones, whose overlapped transfer or connect has completed and been
    // collected. A finished event may be signalled, so only an Overlapped takes it, whose every
    // operation resets the event as it starts. The ones kept are closed when the process ends.
    // Subclasses (a caller's factory) keep nothing.
    //
    // A clean event object kept for reuse of the given kind, or null.
    static void* takeKept(bool socketEvents);
    // Keeps event, made by factory, for reuse (finished: see above); false when factory is a
    // caller's or there is no room: the caller then destroys it.
    static bool keep(const EventFactory& factory, void* event, bool finished);
    struct Kept {
        void* event;
        bool finished;
    };
    // For an Overlapped: a kept event of factory's kind, finished ones first, and which it is;
    // null when there is none or factory is a caller's.
    static Kept takeKeptFor(const EventFactory& factory);

    friend class Overlapped;
    friend class SocketEventFactory;
};

} // namespace ostrel::io

#endif
