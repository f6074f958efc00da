/*
 * Sends the bytes at the front of a buffer and moves the unsent rest down to getData(). write()
 * uses writeOnce(), or a blocking loop when a deadline is armed and there is no OVERLAPPED record.
 * Direct sends, late completions and cancels that came too late all drop their bytes through
 * consume().
 */
#include "ostrel/io/WritingBuffer.h"

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <algorithm>
#include <cstring>
#include <windows.h>

namespace ostrel::io {

WritingBuffer::WritingBuffer(BufferedStream* stream, unsigned long long capacity)
    : StreamBuffer(stream, capacity) {}

WritingBuffer::~WritingBuffer() = default;

bool WritingBuffer::write() {
    if (!deadline.isArmed())
        return writeOnce();
    bool done = false;
    if (getOverlapped() == nullptr) {
        // Without a Waiter each transfer blocks, until the deadline at most.
        while (!failed() && getLength() != 0) {
            const long long n = stream().transferBlocking(
                getData(),
                static_cast<unsigned long>(std::min<unsigned long long>(getLength(), ~0ul)), false,
                deadline.getTime());
            if (n == BufferedStream::timedOut)
                setErrorCode(ERROR_TIMEOUT);
            else if (n == 0)
                setErrorCode(ERROR_WRITE_FAULT);
            else if (n > 0)
                consume(static_cast<unsigned long long>(n));
        }
        done = !failed();
    } else {
        done = writeOnce();
        // The failed() after cancel() tells a real cancel from a transfer that completed first,
        // which must not count as a time-out.
        if (!done && !failed() && isWaited() && deadline.passed() && cancel() && failed())
            setErrorCode(ERROR_TIMEOUT);
        // That completed transfer may have emptied the buffer after writeOnce() answered false.
        done = done || (!failed() && getLength() == 0);
    }
    if (done || failed())
        deadline.clear();
    return done;
}

// Only arms the limit; a later write() checks it and cancels.
void WritingBuffer::cancelAfter(unsigned long ms) {
    deadline.start(getOverlappable()->getWaiter(), getOverlappable(), ms);
}

bool WritingBuffer::writeOnce() {
    if (failed())
        return false;
    stream().refill();
    if (getLength() == 0)
        return true;
    // A pending transfer is collected first, since its record and the front bytes are still in
    // use.
    if (isWaited() && !checkWaitedResult())
        return false;
    for (stream().refill(); getLength() != 0; stream().refill()) {
        long long n = stream().send(getData(), getLength(), getOverlapped());
        if (n < 0) {
            addInFlightToWaiter();
            return false;
        }
        if (n == 0) {
            // A completed write that took nothing would be retried forever.
            setErrorCode(ERROR_WRITE_FAULT);
            return false;
        }
        consume(static_cast<unsigned long long>(n));
    }
    return true;
}

bool WritingBuffer::cancel() {
    bool completed = false;
    unsigned long bytes = 0, error = 0;
    if (!cancelInFlight(completed, bytes, error))
        return false;
    if (completed)
        handleWaitedResult(bytes);
    else
        setErrorCode(error != 0 ? error : ERROR_OPERATION_ABORTED);
    return true;
}

void WritingBuffer::handleWaitedResult(unsigned long bytes) {
    consume(bytes);
}

// With 10 bytes held and 4 sent, the last 6 move to the front, overlapping their old place, hence
// memmove. A count above 10 is cut to 10 and leaves 0.
void WritingBuffer::consume(unsigned long long sent) {
    unsigned long long rest = getLength() - std::min(sent, getLength());
    std::memmove(getData(), getData() + (getLength() - rest), rest);
    setLength(rest);
}

} // namespace ostrel::io
