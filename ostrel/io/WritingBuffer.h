#ifndef OSTREL_IO_WRITINGBUFFER_H
#define OSTREL_IO_WRITINGBUFFER_H

#include "ostrel/io/StreamBuffer.h"

namespace ostrel::io {

// Holds bytes waiting to be sent: a writer appends at getData() + getLength().
//
// Bytes may be appended while a transfer is pending: the system only reads the bytes it was
// handed, so the completion removes just the bytes it sent, and the rest stays for the next
// write(). A short completion keeps the unsent bytes at the front in the same way.
class OSTREL_API WritingBuffer : public StreamBuffer {
public:
    WritingBuffer(BufferedStream* stream, unsigned long long capacity);
    ~WritingBuffer() override;

    // Sends everything held. True when all of it has been sent (or nothing was held); false when
    // the stream has failed or a transfer is pending.
    bool write();
    void handleWaitedResult(unsigned long bytes) override;

private:
    void consume(unsigned long long sent);

    // Its close sends the buffer's bytes itself when it has no Waiter.
    friend class BufferedStream;
};

} // namespace ostrel::io

#endif
