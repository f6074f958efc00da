#include "ostrel/io/BlockingStream.h"

#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"

#include <algorithm>
#include <cstring>
#include <windows.h>

namespace ostrel::io {

bool BlockingStream::require(bool reading, bool waiting) {
    // The close drops what was received: the position kept here no longer points into it.
    if (stream.isCloseStarted()) {
        setErrorCode(ERROR_INVALID_HANDLE);
        return false;
    }
    bool present =
        reading ? stream.getReadingBuffer() != nullptr : stream.getWritingBuffer() != nullptr;
    if (present && (!waiting || stream.getWaiter() != nullptr))
        return true;
    setErrorCode(ERROR_INVALID_PARAMETER);
    return false;
}

bool BlockingStream::read(void* buffer, unsigned long long size) {
    if (size == 0)
        return true;
    // Bytes still buffered when the stream failed (a malformed item, say) are not delivered.
    if (failed() || !require(true, false))
        return false;
    auto* out = static_cast<char*>(buffer);
    ReadingBuffer& in = *stream.getReadingBuffer();
    for (;;) {
        unsigned long long n = std::min(size, in.getLength() - readOffset);
        std::memcpy(out, in.getData() + readOffset, n);
        readOffset += n;
        delivered += n;
        out += n;
        size -= n;
        if (size == 0)
            return true;
        if (!fill())
            return false;
    }
}

bool BlockingStream::skip(unsigned long long size) {
    if (size == 0)
        return true;
    if (failed() || !require(true, false))
        return false;
    ReadingBuffer& in = *stream.getReadingBuffer();
    for (;;) {
        unsigned long long n = std::min(size, in.getLength() - readOffset);
        readOffset += n;
        delivered += n;
        size -= n;
        if (size == 0)
            return true;
        if (!fill())
            return false;
    }
}

bool BlockingStream::fill() {
    if (!require(true, true))
        return false;
    stream.getReadingBuffer()->setLength(0);
    readOffset = 0;
    return waitFor(true);
}

bool BlockingStream::write(const void* buffer, unsigned long long size) {
    if (size == 0)
        return true;
    if (!require(false, false))
        return false;
    auto* in = static_cast<const char*>(buffer);
    WritingBuffer& out = *stream.getWritingBuffer();
    for (;;) {
        unsigned long long n = std::min(size, out.getCapacity() - out.getLength());
        std::memcpy(out.getData() + out.getLength(), in, n);
        out.setLength(out.getLength() + n);
        accepted += n;
        in += n;
        size -= n;
        if (size == 0)
            return true;
        if (!flush())
            return false;
    }
}

bool BlockingStream::flush() {
    if (!require(false, true))
        return false;
    return waitFor(false);
}

void BlockingStream::clearInterrupt() {
    // The flag goes down before the event is reset: an interrupt() from another thread in between
    // then leaves the flag raised over a reset event, which the next pass sees, and never a
    // signalled event under a lowered flag, which would end every wait at once. A failed reset
    // is recorded as one in a pass is, and the next pass copies it into the stream's error.
    interruptRequested.store(false);
    bool reset = eventFailable.getEventFactory()->resetEvent(interruptEvent.getHandle());
    if (!reset && !eventFailable.failed())
        eventFailable.setErrorCode(GetLastError());
    interrupted = false;
}

// The loop shared by fill() and flush(): run the buffer's operation, and while its transfer is
// pending, wait on the Waiter and try again. The wait does not tell which event fired, so every
// pass looks at the interrupt flag first; the event is reset only when the flag was raised.
bool BlockingStream::waitFor(bool reading) {
    if (failed())
        return false;
    Waiter& waiter = *stream.getWaiter();
    for (;;) {
        if (interrupted || endOfStream)
            return false;
        if (interruptRequested.exchange(false)) {
            if (!eventFailable.getEventFactory()->resetEvent(interruptEvent.getHandle()))
                eventFailable.setErrorCode(GetLastError());
            interrupted = true;
            return false;
        }
        if (eventFailable.failed())
            setErrorCode(eventFailable.getErrorCode());
        if (reading ? stream.getReadingBuffer()->read() : stream.getWritingBuffer()->write()) {
            if (!reading)
                return true;
            if (stream.getReadingBuffer()->getLength() != 0)
                return true;
            // No bytes: the end of the stream, or an empty message, which is passed over.
            endOfStream = stream.isPeerClosed();
            if (endOfStream)
                return false;
            continue;
        }
        if (stream.failed()) {
            setErrorCode(stream.getErrorCode());
            return false;
        }
        waiter.wait(-1);
        if (waiter.failed()) {
            setErrorCode(waiter.getErrorCode());
            return false;
        }
        if (failed())
            return false;
    }
}

} // namespace ostrel::io
