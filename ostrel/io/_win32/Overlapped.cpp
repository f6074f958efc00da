#include "ostrel/io/_win32/Overlapped.h"

#include "ostrel/io/EventFailable.h"

namespace ostrel::io {

Overlapped::Overlapped(EventFailable* failable)
    : Overlapped(failable, EventFactory::takeKeptFor(*failable->getEventFactory())) {}

Overlapped::Overlapped(EventFailable* failable, EventFactory::Kept kept)
    : Event(failable, kept.event),
      ownEvents(EventFactory::isOwnFactory(*failable->getEventFactory())), used(kept.finished) {}

Overlapped::~Overlapped() {
    // It leaves the Waiter first, so that no helper thread of the Waiter still waits on the
    // event object when another owner takes it. An operation the system still holds could
    // signal the event for its next owner, so such an event is closed instead.
    if (ownEvents && keepable && getHandle() != nullptr && !isInFlight()) {
        removeFromWaiter();
        if (EventFactory::keep(*getFailable()->getEventFactory(), getHandle(), used))
            releaseHandle();
    }
}

void Overlapped::replaceEvent(void* event) {
    removeFromWaiter();
    if (void* previous = getHandle()) {
        // Untouched, it is as good as new for the next owner.
        const bool kept = ownEvents && !used &&
                          EventFactory::keep(*getFailable()->getEventFactory(), previous, false);
        if (!kept)
            getFailable()->getEventFactory()->destroyEvent(previous);
    }
    adoptHandle(event);
    keepable = false;
}

void Overlapped::clear() {
    used = true;
    overlapped.Internal = 0;
    overlapped.InternalHigh = 0;
    overlapped.Offset = 0;
    overlapped.OffsetHigh = 0;
    overlapped.hEvent = getHandle();
}

void Overlapped::reset() {
    clear();
    if (!getFailable()->getEventFactory()->resetEvent(getHandle())) {
        // As for a failed creation: a caller's factory may fail without setting an error.
        DWORD e = GetLastError();
        getFailable()->setErrorCode(e != 0 ? e : ERROR_INVALID_HANDLE);
    }
}

void Overlapped::prepare() {
    // The call that follows resets the event as it starts (Windows documents it for every call
    // that takes an OVERLAPPED; Wine does it in the same server request), so a reset here would
    // cost a kernel round trip per transfer for nothing.
    if (ownEvents)
        clear();
    else
        reset();
}

bool Overlapped::getResult(unsigned long& bytes, void* handle) {
    DWORD count = 0;
    insideMessage = false;
    if (GetOverlappedResult(handle, &overlapped, &count, FALSE)) {
        bytes = count;
        return true;
    }
    DWORD e = GetLastError();
    // The count is set also then: the bytes of the message that fitted.
    if (e == ERROR_MORE_DATA) {
        insideMessage = true;
        bytes = count;
        return true;
    }
    if (e != ERROR_IO_INCOMPLETE && e != ERROR_IO_PENDING)
        getFailable()->setErrorCode(e);
    return false;
}

bool Overlapped::started(bool ok, unsigned long error, unsigned long& bytes, void* handle) {
    if (!ok && error != ERROR_IO_INCOMPLETE && error != ERROR_IO_PENDING &&
        error != ERROR_MORE_DATA) {
        markIdle();
        getFailable()->setErrorCode(error);
        return false;
    }
    return getResult(bytes, handle);
}

void Overlapped::parkInFlight(Waiter& waiter) {
    addTo(waiter);
    ioInFlight = true;
}

void Overlapped::end(void* handle) {
    bool completed = false;
    unsigned long bytes = 0, error = 0;
    cancel(handle, completed, bytes, error);
}

bool Overlapped::awaitRecord(void* handle, OVERLAPPED* record, unsigned long& count) {
    DWORD n = 0;
    GetOverlappedResult(handle, record, &n, TRUE);
    // The wait ends with the event; under Wine the event may be set before the completion has
    // been written into the record (and the bytes into the buffer), so the record decides, and
    // the alertable pauses let the completion reach it.
    while (!HasOverlappedIoCompleted(record))
        SleepEx(0, TRUE);
    const BOOL ok = GetOverlappedResult(handle, record, &n, FALSE);
    count = n;
    return ok != FALSE;
}

bool Overlapped::cancel(void* handle, bool& completed, unsigned long& bytes, unsigned long& error) {
    completed = false;
    error = 0;
    if (!isInFlight())
        return false;
    // CancelIoEx only asks; the system may still write the record and the buffer until the
    // cancelled operation has completed, which the blocking GetOverlappedResult waits for. Its
    // failure is ignored: ERROR_NOT_FOUND means the operation ended meanwhile, and the wait then
    // returns at once with that ending.
    CancelIoEx(handle, &overlapped);
    DWORD count = 0;
    insideMessage = false;
    if (awaitRecord(handle, &overlapped, count)) {
        completed = true;
        bytes = count;
        return true;
    }
    error = GetLastError();
    // As getResult: the bytes of a message that did not fit are delivered all the same.
    if (error == ERROR_MORE_DATA) {
        insideMessage = true;
        completed = true;
        bytes = count;
        error = 0;
        return true;
    }
    // A transfer that moved bytes before the cancel took effect counts as done with them:
    // bytes taken from the peer must not be lost with the cancel.
    if (error == ERROR_OPERATION_ABORTED && overlapped.InternalHigh != 0) {
        completed = true;
        bytes = static_cast<unsigned long>(overlapped.InternalHigh);
        error = 0;
    }
    return true;
}

} // namespace ostrel::io
