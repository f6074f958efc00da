#ifndef OSTREL_IO_BUFFEREDSTREAM_H
#define OSTREL_IO_BUFFEREDSTREAM_H

#include "ostrel/io/Overlappable.h"

#include <memory>

namespace ostrel::io {

class Overlapped;
class ReadingBuffer;
class WritingBuffer;

// A handle read with ReadFile and written with WriteFile (a pipe end or a socket), with an
// optional reading buffer and an optional writing buffer (a size of 0 means none). With a Waiter
// the buffers' transfers are overlapped and park in it while pending; without one they block
// (also on a handle opened for overlapped I/O: each waits for a record of its own).
// A single transfer moves at most 2^32 - 1 bytes; a larger buffer is received or sent in parts.
class OSTREL_API BufferedStream : public Overlappable {
public:
    BufferedStream(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter, void* handle,
                   unsigned long long readingBufferSize, unsigned long long writingBufferSize);
    // Ends transfers still in flight, destroys the writing and then the reading buffer, then
    // closes the handle.
    ~BufferedStream() override;

    // The bytes the system delivered at once, or -1: failed (error recorded) or pending on
    // overlapped (nothing recorded). A null overlapped reads synchronously.
    long long read(void* buffer, unsigned long long size, Overlapped* overlapped);
    // True when the system took the bytes at once; false when failed or pending, as for read.
    bool write(const void* buffer, unsigned long long size, Overlapped* overlapped);

    ReadingBuffer* getReadingBuffer() const { return readingBuffer.get(); }
    WritingBuffer* getWritingBuffer() const { return writingBuffer.get(); }

protected:
    // Ends the buffers' transfers still in flight; for subclasses that release the handle first.
    void endTransfers();
    // Issues one write: WriteFile, overlapped on record when it is not null. Socket streams
    // override it; the caller reads GetLastError() right after a false result.
    virtual bool startWrite(const void* buffer, unsigned long size, void* record,
                            unsigned long* sent);

private:
    // write() returning the count the system took at once, or -1.
    long long send(const void* buffer, unsigned long long size, Overlapped* overlapped);
    // One transfer without an Overlapped, waited for; the count, or -1 with the error recorded.
    long long transferBlocking(void* buffer, unsigned long size, bool reading);

    std::unique_ptr<ReadingBuffer> readingBuffer;
    std::unique_ptr<WritingBuffer> writingBuffer;
    // The events of transfers without an Overlapped, reading and writing; made on first use.
    void* transferEvents[2] = {nullptr, nullptr};

    friend class WritingBuffer;
};

} // namespace ostrel::io

#endif
