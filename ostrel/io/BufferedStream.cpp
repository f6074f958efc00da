#include "ostrel/io/BufferedStream.h"

#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/internal/StreamHandlers.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

#include <initializer_list>
#include <utility>

namespace ostrel::io {

namespace {
// The system takes 32-bit counts; a larger request is a shorter transfer, never a wrapped one.
DWORD count32(unsigned long long size) {
    return size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
}

// The clock of every deadline, Timer's: the performance counter in 100 ns units.
long long clockNow() {
    return TimerQueue::now();
}

// Milliseconds from now until time, rounded up, for a wait that must not end before it.
DWORD millisecondsUntil(long long time) {
    return TimerQueue::millisecondsUntil(time, clockNow());
}

// Waits until event is signalled (true) or the clock has reached deadline (false). A system wait
// may end up to a clock tick before its time-out, so the clock decides. WAIT_FAILED is given
// back as the last error with false.
bool waitUntil(HANDLE event, long long deadline, DWORD& error) {
    error = 0;
    for (;;) {
        DWORD ms = millisecondsUntil(deadline);
        DWORD r = WaitForSingleObject(event, ms);
        if (r == WAIT_OBJECT_0)
            return true;
        if (r == WAIT_FAILED) {
            error = GetLastError();
            return false;
        }
        if (ms == 0)
            return false;
    }
}

// The reading buffer a stream without one gets for the drain of a close.
constexpr unsigned long long drainBufferSize = 4096;
} // namespace

BufferedStream::BufferedStream(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter,
                               void* handle, unsigned long long readingBufferSize,
                               unsigned long long writingBufferSize)
    : Overlappable(std::move(eventFactory), waiter, handle),
      readingBuffer(readingBufferSize != 0
                        ? std::make_unique<ReadingBuffer>(this, readingBufferSize)
                        : nullptr),
      writingBuffer(writingBufferSize != 0
                        ? std::make_unique<WritingBuffer>(this, writingBufferSize)
                        : nullptr) {}

BufferedStream::~BufferedStream() {
    closeTimer.reset();
    writingBuffer.reset();
    readingBuffer.reset();
    for (void* event : transferEvents)
        if (event != nullptr)
            getEventFactory()->destroyEvent(event);
}

void BufferedStream::endTransfers() {
    if (writingBuffer)
        writingBuffer->endOperation();
    if (readingBuffer)
        readingBuffer->endOperation();
}

long long BufferedStream::read(void* buffer, unsigned long long size, Overlapped* overlapped) {
    if (overlapped != nullptr) {
        overlapped->prepare();
        BOOL ok = ReadFile(getHandle(), buffer, count32(size), nullptr, overlapped->getRecord());
        DWORD e = GetLastError();
        unsigned long bytes = 0;
        if (!overlapped->started(ok != FALSE, e, bytes, getHandle()))
            return -1;
        return bytes;
    }
    return transferBlocking(buffer, count32(size), true);
}

bool BufferedStream::write(const void* buffer, unsigned long long size, Overlapped* overlapped) {
    return send(buffer, size, overlapped) >= 0;
}

long long BufferedStream::send(const void* buffer, unsigned long long size,
                               Overlapped* overlapped) {
    unsigned long bytes = 0;
    if (overlapped != nullptr) {
        overlapped->prepare();
        bool ok = startWrite(buffer, count32(size), overlapped->getRecord(), nullptr);
        DWORD e = GetLastError();
        if (!overlapped->started(ok, e, bytes, getHandle()))
            return -1;
        return bytes;
    }
    return transferBlocking(const_cast<void*>(buffer), count32(size), false);
}

// A transfer without an Overlapped still hands the system a record of its own: the handle may be
// open for overlapped I/O (every pipe end this library opens is), and on such a handle a call
// without a record may report completion before the system has let go of the buffer. The record
// gets an event of the stream's, one for each direction, made by the factory on first use; the
// call resets it as it starts, and then waits for it.
long long BufferedStream::transferBlocking(void* buffer, unsigned long size, bool reading,
                                           long long deadline) {
    void*& event = transferEvents[reading ? 0 : 1];
    if (event == nullptr) {
        event = getEventFactory()->createEvent();
        if (event == nullptr) {
            setErrorCode(GetLastError());
            return -1;
        }
    }
    OVERLAPPED record{};
    record.hEvent = event;
    BOOL ok = reading ? ReadFile(getHandle(), buffer, size, nullptr, &record)
                      : startWrite(buffer, size, &record, nullptr);
    DWORD e = ok ? 0 : GetLastError();
    DWORD bytes = 0;
    if (e == 0 || e == ERROR_IO_PENDING || e == ERROR_MORE_DATA) {
        DWORD waitError = 0;
        const bool cancelled =
            e == ERROR_IO_PENDING && deadline >= 0 && !waitUntil(event, deadline, waitError);
        // Until the cancelled transfer has completed the system may still use the record and the
        // buffer, so the wait below still blocks; the transfer may also have completed meanwhile.
        if (cancelled)
            CancelIoEx(getHandle(), &record);
        unsigned long count = 0;
        ok = Overlapped::awaitRecord(getHandle(), &record, count);
        bytes = count;
        e = ok ? 0 : GetLastError();
        if (cancelled && !ok) {
            if (waitError == 0 && e == ERROR_OPERATION_ABORTED)
                return timedOut;
            if (waitError != 0)
                e = waitError;
        }
    }
    // A read of a pipe in message read mode that ended inside a message brought its bytes.
    if (reading) {
        blockingReadInsideMessage = e == ERROR_MORE_DATA;
        if (blockingReadInsideMessage)
            e = 0;
    }
    if (e != 0) {
        setErrorCode(e);
        return -1;
    }
    return bytes;
}

bool BufferedStream::startWrite(const void* buffer, unsigned long size, void* record,
                                unsigned long* sent) {
    return WriteFile(getHandle(), buffer, size, sent, static_cast<OVERLAPPED*>(record)) != FALSE;
}

bool BufferedStream::endSending() {
    return false;
}

bool BufferedStream::endConnect() {
    return false;
}

void BufferedStream::closeHandle() {
    if (getHandle() != nullptr)
        CloseHandle(takeHandle());
}

bool BufferedStream::isPeerClosed() const {
    return peerEnded || getErrorCode() == ERROR_BROKEN_PIPE;
}

bool BufferedStream::shutdownSending() {
    if (failed())
        return false;
    if (sendingShutDown)
        return true;
    if (writingBuffer && !writingBuffer->write())
        return false;
    halfClosed = endSending();
    if (failed())
        return false;
    sendingShutDown = true;
    return true;
}

bool BufferedStream::closeGracefully(unsigned long timeoutMs) {
    if (closeState == CloseState::closed)
        return true;
    if (failed()) {
        // A pipe's peer that closed fails the read with ERROR_BROKEN_PIPE: with nothing owed,
        // that is the clean end the close waits for, and only the handle is left to close.
        if (getErrorCode() != ERROR_BROKEN_PIPE ||
            (writingBuffer && writingBuffer->getLength() != 0))
            return false;
        finishClose();
        return true;
    }
    if (closeState == CloseState::open && endConnect()) {
        finishClose();
        return true;
    }
    return getWaiter() != nullptr ? closeWaited(timeoutMs) : closeBlocking(timeoutMs);
}

// The steps run again on every call until they are done: send what is owed while dropping what
// arrives, shut down sending, and over TCP drop what arrives until the peer's end. The Timer is
// made only for a close that parks, so that one that ends at once costs no timer call.
bool BufferedStream::closeWaited(unsigned long timeoutMs) {
    if (closeState == CloseState::open) {
        closeState = CloseState::closing;
        closeDeadline = clockNow() + static_cast<long long>(timeoutMs) * 10000;
    }
    const bool sent = shutdownSending();
    if (failed())
        return abandonClose();
    const bool ended = (sent && !halfClosed) || drain();
    if (failed())
        return abandonClose();
    if (sent && ended) {
        finishClose();
        return true;
    }
    if (closeDeadlinePassed()) {
        if (sent) {
            finishClose();
            return true;
        }
        setErrorCode(ERROR_TIMEOUT);
        return abandonClose();
    }
    if (!closeTimer) {
        closeTimer = std::make_unique<Timer>(*getWaiter());
        closeTimer->setContextOwner(this);
        closeTimer->start(millisecondsUntil(closeDeadline));
        if (closeTimer->failed()) {
            setErrorCode(closeTimer->getErrorCode());
            return abandonClose();
        }
    }
    return false;
}

// Without a Waiter, every transfer is waited for until the deadline. A peer that only reads once
// its own sending has gone through may then keep the bytes owed from going: the Waiter's close
// reads meanwhile, this one cannot.
bool BufferedStream::closeBlocking(unsigned long timeoutMs) {
    closeState = CloseState::closing;
    const long long deadline = clockNow() + static_cast<long long>(timeoutMs) * 10000;
    while (writingBuffer && writingBuffer->getLength() != 0) {
        long long n = transferBlocking(writingBuffer->getData(),
                                       count32(writingBuffer->getLength()), false, deadline);
        if (n == timedOut)
            setErrorCode(ERROR_TIMEOUT);
        else if (n == 0)
            setErrorCode(ERROR_WRITE_FAULT);
        if (n <= 0)
            return false;
        writingBuffer->consume(static_cast<unsigned long long>(n));
    }
    if (!shutdownSending())
        return false;
    char scratch[256];
    void* into = readingBuffer ? readingBuffer->getData() : scratch;
    const unsigned long size =
        readingBuffer ? count32(readingBuffer->getCapacity()) : static_cast<DWORD>(sizeof scratch);
    if (readingBuffer)
        readingBuffer->setLength(0);
    while (halfClosed && !peerEnded) {
        long long n = transferBlocking(into, size, true, deadline);
        if (n == timedOut)
            break;
        if (n < 0)
            return false;
        peerEnded = n == 0;
    }
    closeHandle();
    closeState = CloseState::closed;
    return true;
}

bool BufferedStream::drain() {
    if (!readingBuffer) {
        readingBuffer = std::make_unique<ReadingBuffer>(this, drainBufferSize);
        if (failed())
            return false;
    }
    // A read collected or completed at once is dropped; the first read of a call may complete at
    // once (a peer that has closed ends the close without a wait), the second is parked either
    // way, so that a peer sending as fast as it is read gets one buffer-full per wait.
    for (int reads = 0; !peerEnded; ++reads) {
        readingBuffer->setLength(0);
        if (reads == 1) {
            readingBuffer->readAfterWait();
            return false;
        }
        if (!readingBuffer->read())
            return peerEnded;
    }
    return true;
}

bool BufferedStream::closeDeadlinePassed() {
    if (!closeExpired)
        closeExpired = closeTimer ? closeTimer->expired() : clockNow() >= closeDeadline;
    return closeExpired;
}

void BufferedStream::stopTransfers() {
    endTransfers();
    for (Completer* buffer : {static_cast<Completer*>(writingBuffer.get()),
                              static_cast<Completer*>(readingBuffer.get())})
        if (buffer != nullptr && buffer->getOverlapped() != nullptr)
            buffer->getOverlapped()->removeFromWaiter();
    closeTimer.reset();
}

void BufferedStream::finishClose() {
    stopTransfers();
    closeHandle();
    closeState = CloseState::closed;
}

// A close that cannot end well leaves nothing parked, so that the failed stream keeps no wait
// awake; its handle is closed by the destructor.
bool BufferedStream::abandonClose() {
    stopTransfers();
    return false;
}

} // namespace ostrel::io
