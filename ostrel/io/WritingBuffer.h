#ifndef OSTREL_IO_WRITINGBUFFER_H
#define OSTREL_IO_WRITINGBUFFER_H

#include "ostrel/io/Deadline.h"
#include "ostrel/io/StreamBuffer.h"

namespace ostrel::io {

/// Holds bytes waiting to be sent: a writer appends at getData() + getLength().
///
/// Bytes may be appended while a transfer is pending: the system only reads the bytes it was
/// handed, so the completion removes just the bytes it sent, and the rest stays for the next
/// write(). A short completion keeps the unsent bytes at the front in the same way.
class OSTREL_API WritingBuffer : public StreamBuffer {
public:
    /// A buffer of capacity bytes for stream, which owns it.
    WritingBuffer(BufferedStream* stream, unsigned long long capacity);
    ~WritingBuffer() override;

    /// Sends everything held. True when all of it has been sent (or nothing was held); false when
    /// the stream has failed or a transfer is pending.
    bool write();
    void handleWaitedResult(unsigned long bytes) override;
    /// Cancels a transfer in flight and collects it before returning. One that completed before
    /// the cancel took is applied as write() would; one that was cancelled may have sent part of
    /// its bytes, which the system does not say reliably, so the stream fails with
    /// ERROR_OPERATION_ABORTED (995): what the peer reads next would be unknowable. True when a
    /// transfer was in flight; otherwise nothing changes.
    bool cancel();
    /// A time limit on sending what is held: ms milliseconds from now. When it passes with a
    /// transfer in flight, the transfer is cancelled as cancel() does, and the stream fails with
    /// ERROR_TIMEOUT (1460) instead of 995 (unless the transfer had completed). With a Waiter a
    /// Timer in its heap, reported with the stream's context; without one the blocking write
    /// waits until it. A write() that sends everything first clears it.
    void cancelAfter(unsigned long ms);

private:
    bool writeOnce();
    void consume(unsigned long long sent);

    Deadline deadline;

    // Its close sends the buffer's bytes itself when it has no Waiter.
    friend class BufferedStream;
};

} // namespace ostrel::io

#endif
