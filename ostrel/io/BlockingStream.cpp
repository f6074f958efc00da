#include "ostrel/io/BlockingStream.h"

#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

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

BlockingStream::TimeLimit::TimeLimit(BlockingStream& stream)
    : stream(stream), outermost(stream.taken == nullptr) {
    if (!outermost)
        return;
    stream.timedOut = false;
    stream.deadline = stream.timeLimitMs == 0
                          ? -1
                          : TimerQueue::now() + static_cast<long long>(stream.timeLimitMs) * 10000;
    stream.taken = &taken;
}

BlockingStream::TimeLimit::~TimeLimit() {
    if (!outermost)
        return;
    stream.taken = nullptr;
    stream.deadline = -1;
    if (stream.timedOut && !stream.failed() && !taken.empty()) {
        // Given back in front of what was not yet taken, so the next call reads it all again.
        stream.givenBack = taken + stream.givenBack.substr(stream.givenBackOffset);
        stream.givenBackOffset = 0;
    }
}

unsigned long long BlockingStream::take(char* out, unsigned long long size) {
    const bool back = givenBackOffset < givenBack.size();
    ReadingBuffer& in = *stream.getReadingBuffer();
    const unsigned long long n =
        std::min(size, back ? givenBack.size() - givenBackOffset : in.getLength() - readOffset);
    const char* from = back ? givenBack.data() + givenBackOffset : in.getData() + readOffset;
    if (out != nullptr)
        std::memcpy(out, from, static_cast<std::size_t>(n));
    // Kept only where a deadline can cut the item: without one, nothing is ever given back, and
    // a copy of every byte read would be made for nothing.
    if (taken != nullptr && deadline >= 0)
        taken->append(from, static_cast<std::size_t>(n));
    delivered += n;
    if (!back) {
        readOffset += n;
    } else if ((givenBackOffset += static_cast<std::size_t>(n)) == givenBack.size()) {
        givenBack.clear();
        givenBackOffset = 0;
    }
    return n;
}

bool BlockingStream::read(void* buffer, unsigned long long size) {
    if (size == 0)
        return true;
    // Bytes still buffered when the stream failed (a malformed item, say) are not delivered.
    if (failed() || !require(true, false))
        return false;
    TimeLimit limit(*this);
    auto* out = static_cast<char*>(buffer);
    for (;;) {
        unsigned long long n = take(out, size);
        out += n;
        size -= n;
        if (size == 0)
            return true;
        if (givenBackOffset < givenBack.size())
            continue;
        if (!fill())
            return false;
    }
}

bool BlockingStream::skip(unsigned long long size) {
    if (size == 0)
        return true;
    if (failed() || !require(true, false))
        return false;
    TimeLimit limit(*this);
    for (;;) {
        size -= take(nullptr, size);
        if (size == 0)
            return true;
        if (givenBackOffset < givenBack.size())
            continue;
        if (!fill())
            return false;
    }
}

bool BlockingStream::fill() {
    if (!require(true, true))
        return false;
    TimeLimit limit(*this);
    stream.getReadingBuffer()->setLength(0);
    readOffset = 0;
    return waitFor(true);
}

bool BlockingStream::write(const void* buffer, unsigned long long size) {
    if (size == 0)
        return true;
    if (!require(false, false))
        return false;
    TimeLimit limit(*this);
    return writeKept() && append(static_cast<const char*>(buffer), size);
}

bool BlockingStream::append(const char* in, unsigned long long size) {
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
        if (!flush()) {
            // Kept whole, so that the next call sends it and nothing of it is written twice.
            if (timedOut)
                kept.append(in, static_cast<std::size_t>(size));
            return false;
        }
    }
}

bool BlockingStream::writeKept() {
    if (kept.empty())
        return true;
    std::string rest;
    rest.swap(kept);
    return append(rest.data(), rest.size());
}

bool BlockingStream::flush() {
    if (!require(false, true))
        return false;
    TimeLimit limit(*this);
    return writeKept() && waitFor(false);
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
        if (deadline >= 0) {
            const long long now = TimerQueue::now();
            if (now >= deadline) {
                timedOut = true;
                return false;
            }
            waiter.wait(static_cast<int>(TimerQueue::millisecondsUntil(deadline, now)));
        } else {
            waiter.wait(-1);
        }
        if (waiter.failed()) {
            setErrorCode(waiter.getErrorCode());
            return false;
        }
        if (failed())
            return false;
    }
}

} // namespace ostrel::io
