#ifndef OSTREL_IO_READINGBUFFER_H
#define OSTREL_IO_READINGBUFFER_H

#include "ostrel/io/Deadline.h"
#include "ostrel/io/StreamBuffer.h"

namespace ostrel::io {

/// Receives bytes from its stream's handle. length counts the bytes received and not yet
/// discarded; its reader keeps its own position and sets length to 0 to ask for more.
class OSTREL_API ReadingBuffer : public StreamBuffer {
public:
    /// A buffer of capacity bytes for stream, which owns it.
    ReadingBuffer(BufferedStream* stream, unsigned long long capacity);
    ~ReadingBuffer() override;

    /// True when bytes are held (no read is started then) or a read completed, possibly with 0
    /// bytes at the end of the stream (the stream's isPeerClosed() then answers true); false when
    /// the stream has failed or the read is pending.
    bool read();
    /// Starts a read whose result only a later read() collects, after a wait: it is parked in
    /// the Waiter also when it completes at once (the wait that follows then ends at once). For
    /// a loop that must not go on reading while a peer keeps sending. Nothing when bytes are held,
    /// a read is parked already, the stream has failed or has no Waiter.
    void readAfterWait();
    void handleWaitedResult(unsigned long bytes) override;
    /// Cancels a read in flight and collects it before returning (CancelIoEx, then its
    /// completion), so the buffer is the caller's again. Bytes that had arrived are kept: the
    /// next read() returns true with them; otherwise it starts a new read, which gets the next
    /// bytes. The stream stays usable (nothing recorded) unless the read had failed. True when a
    /// read was in flight; after a completion, or without a Waiter, it changes nothing.
    bool cancel();
    /// A time limit on the read in progress, or on the next one: ms milliseconds from now. When
    /// it passes before the read completes, the read is cancelled as cancel() does; bytes that
    /// had arrived are still delivered (read() true), otherwise the stream fails with
    /// ERROR_TIMEOUT (1460). With a Waiter the deadline is a Timer in its heap, reported with the
    /// stream's context (call read() again then); without one the blocking read waits until it.
    /// A read that completes first clears it, at no system call.
    void cancelAfter(unsigned long ms);

    /// On a stream in message read mode: the bytes held are not the end of their message (the
    /// read ended inside it, ERROR_MORE_DATA), the next read brings more of it. Otherwise false.
    bool isMessagePart() const { return messagePart; }

private:
    bool readOnce();
    // The deadline has passed with a read in flight: cancels it, delivering what had arrived.
    bool timeOut();

    Deadline deadline;
    bool messagePart = false;
};

} // namespace ostrel::io

#endif
