#ifndef OSTREL_IO_WIN32_OVERLAPPED_H
#define OSTREL_IO_WIN32_OVERLAPPED_H

/// \file
/// Embeds the system's OVERLAPPED record, so this header includes windows.h.
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFactory.h"

// winsock2.h first: windows.h without WIN32_LEAN_AND_MEAN brings in the old winsock.h, which
// clashes with a winsock2.h that a TCP header or the application includes later.
#include <winsock2.h>

#include <windows.h>

namespace ostrel::io {

/// One operation in flight: an Event together with the OVERLAPPED record whose hEvent is that
/// Event's event object. The record stays where it is while the system holds it.
class OSTREL_API Overlapped : public Event {
public:
    /// With the library's own factory the event object may be one kept for reuse: unsignalled,
    /// or one whose operation has finished, which may be signalled (every operation resets it as
    /// it starts).
    explicit Overlapped(EventFailable* failable);
    /// With the library's own factory an event object that no operation holds any more (none is
    /// in flight on the record) is kept for reuse instead of closed, unless replaceEvent gave it.
    ~Overlapped();

    /// Replaces the event object with event (made by the caller, destroyed through the factory
    /// like any other; may be null), for a selection that needs another kind: it is never kept
    /// for reuse. Leaves the Waiter first.
    void replaceEvent(void* event);
    /// The last wait of a Waiter found the event signalled since the previous call; clears it.
    bool takeSignalSeen() {
        const bool seen = signalSeen;
        signalSeen = false;
        return seen;
    }

    /// Clears the record, points it at the event object and resets the event. A failed reset is
    /// recorded in the failable (ERROR_INVALID_HANDLE when the factory left no error); the caller
    /// goes on with its operation either way.
    void reset();
    /// reset() for a call that sets the event to non-signalled itself when it starts (ReadFile,
    /// WriteFile, WSASend, WSARecv, ConnectNamedPipe): with the library's own factories the event
    /// is left as it is; a caller's factory still resets it, and a failed reset fails the owner.
    void prepare();
    /// True when the operation finished well, with the count in bytes. False while it is in
    /// progress (nothing recorded) or when it failed (the error recorded). Never blocks. A read of
    /// a pipe in message read mode that ended inside a message (ERROR_MORE_DATA) finished well:
    /// true with the bytes it brought, and endedInsideMessage() true until the next result.
    bool getResult(unsigned long& bytes, void* handle);
    /// The last result was that of a read that ended inside a message (ERROR_MORE_DATA): more
    /// of the message follows.
    bool endedInsideMessage() const { return insideMessage; }
    /// Applies the start convention after an overlapped call that returned ok and left error in
    /// GetLastError(): records a real failure, else returns what getResult gives.
    bool started(bool ok, unsigned long error, unsigned long& bytes, void* handle);

    /// The system still holds the record: an operation was started on it and not yet collected.
    bool isInFlight() const { return !HasOverlappedIoCompleted(&overlapped); }
    /// For a call that the system answered at once without taking the record: it leaves the
    /// record marked pending and will never complete it, so ending it would wait forever.
    void markIdle() { overlapped.Internal = 0; }
    /// Parks this Event in waiter for an overlapped ReadFile, WriteFile, WSARecv, WSASend or
    /// ConnectNamedPipe that the call has just left pending on the record: until it leaves the
    /// Waiter, a wait may report it as soon as the record says it has completed. Never for an
    /// event selection (WSAEventSelect), whose record carries no I/O.
    void parkInFlight(Waiter& waiter);
    /// Cancels an operation still in flight on handle and waits until the system lets go of it.
    void end(void* handle);
    /// end() that tells how the operation ended. False when nothing was in flight, and then
    /// nothing is done: an operation that completed before the call keeps its result in the
    /// record for the owner to collect (the check is made once, here, so that a completion
    /// landing between a caller's own look and this call cannot pass for a cancel). Otherwise
    /// true, with completed set when the operation finished well before the cancel took (bytes:
    /// its count), or cleared with error 995 (ERROR_OPERATION_ABORTED) when cancelled, another
    /// code when it failed. Records nothing.
    bool cancel(void* handle, bool& completed, unsigned long& bytes, unsigned long& error);
    /// Waits until the system has let go of record, an operation's on handle, and gives its
    /// result as GetOverlappedResult does (the last error set on false): after it the record
    /// and the buffer may be reused or freed.
    static bool awaitRecord(void* handle, OVERLAPPED* record, unsigned long& count);

    /// The record to hand to an overlapped call.
    OVERLAPPED* getRecord() { return &overlapped; }

private:
    Overlapped(EventFailable* failable, EventFactory::Kept kept);
    void clear();

    OVERLAPPED overlapped{};
    // The event comes from the library's own factory (fixed for the failable's life).
    bool ownEvents;
    // The record has been handed out for an operation or an event selection since the event
    // was made, or the event was kept from a finished one: it may be signalled.
    bool used = false;
    // The event object may be kept for reuse when this record is destroyed.
    bool keepable = true;
    bool insideMessage = false;
};

} // namespace ostrel::io

#endif
