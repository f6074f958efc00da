#include "ostrel/io/BufferedStream.h"

#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <utility>

namespace ostrel::io {

namespace {
// The system takes 32-bit counts; a larger request is a shorter transfer, never a wrapped one.
DWORD count32(unsigned long long size) {
    return size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
}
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
    writingBuffer.reset();
    readingBuffer.reset();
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
// gets a private event from the factory, and the call waits for it.
long long BufferedStream::transferBlocking(void* buffer, unsigned long size, bool reading) {
    void* event = getEventFactory()->createEvent();
    if (event == nullptr) {
        setErrorCode(GetLastError());
        return -1;
    }
    OVERLAPPED record{};
    record.hEvent = event;
    BOOL ok = reading ? ReadFile(getHandle(), buffer, size, nullptr, &record)
                      : startWrite(buffer, size, &record, nullptr);
    DWORD e = ok ? 0 : GetLastError();
    DWORD bytes = 0;
    if (e == 0 || e == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(getHandle(), &record, &bytes, TRUE);
        e = ok ? 0 : GetLastError();
    }
    getEventFactory()->destroyEvent(event);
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

} // namespace ostrel::io
