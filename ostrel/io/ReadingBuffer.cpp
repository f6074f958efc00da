#include "ostrel/io/ReadingBuffer.h"

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <algorithm>

namespace ostrel::io {

ReadingBuffer::ReadingBuffer(BufferedStream* stream, unsigned long long capacity)
    : StreamBuffer(stream, capacity) {}

ReadingBuffer::~ReadingBuffer() = default;

bool ReadingBuffer::read() {
    if (!deadline.isArmed())
        return readOnce();
    bool done = false;
    if (!failed() && getLength() == 0 && getOverlapped() == nullptr) {
        // Without a Waiter the read blocks, until the deadline at most.
        const long long n = stream().transferBlocking(
            getData(),
            static_cast<unsigned long>(std::min<unsigned long long>(getCapacity(), ~0ul)), true,
            deadline.getTime());
        if (n == BufferedStream::timedOut)
            setErrorCode(ERROR_TIMEOUT);
        else if (n >= 0)
            handleWaitedResult(static_cast<unsigned long>(n));
        done = n >= 0;
    } else {
        done = readOnce() || (!failed() && isWaited() && deadline.passed() && timeOut());
    }
    if (done || failed())
        deadline.clear();
    return done;
}

void ReadingBuffer::cancelAfter(unsigned long ms) {
    deadline.start(getOverlappable()->getWaiter(), getOverlappable(), ms);
}

bool ReadingBuffer::timeOut() {
    // A read that completed as the time ran out is collected, not timed out.
    if (!cancel())
        return readOnce();
    if (getLength() != 0 || stream().peerEnded)
        return !failed();
    if (!failed())
        setErrorCode(ERROR_TIMEOUT);
    return false;
}

bool ReadingBuffer::readOnce() {
    if (failed())
        return false;
    if (getLength() != 0)
        return true;
    if (isWaited())
        return checkWaitedResult();
    long long n = stream().read(getData(), getCapacity(), getOverlapped());
    if (n >= 0) {
        handleWaitedResult(static_cast<unsigned long>(n));
        return true;
    }
    addInFlightToWaiter();
    return false;
}

void ReadingBuffer::readAfterWait() {
    if (failed() || getLength() != 0 || isWaited() || getOverlapped() == nullptr)
        return;
    stream().read(getData(), getCapacity(), getOverlapped());
    // A read that completed at once has signalled its event and left its result in the record.
    addInFlightToWaiter();
}

void ReadingBuffer::handleWaitedResult(unsigned long bytes) {
    BufferedStream& owner = stream();
    // In message read mode no bytes is an empty message; the end shows as ERROR_BROKEN_PIPE.
    if (bytes == 0 && !owner.messageReadMode)
        owner.peerEnded = true;
    messagePart = getOverlapped() != nullptr ? getOverlapped()->endedInsideMessage()
                                             : owner.blockingReadInsideMessage;
    setLength(getLength() + std::min<unsigned long long>(bytes, getCapacity() - getLength()));
}

bool ReadingBuffer::cancel() {
    bool completed = false;
    unsigned long bytes = 0, error = 0;
    if (!cancelInFlight(completed, bytes, error))
        return false;
    if (completed)
        handleWaitedResult(bytes);
    else if (error != ERROR_OPERATION_ABORTED)
        setErrorCode(error);
    return true;
}

} // namespace ostrel::io
