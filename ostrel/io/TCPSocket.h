#ifndef OSTREL_IO_TCPSOCKET_H
#define OSTREL_IO_TCPSOCKET_H

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/SocketMixin.h"

namespace ostrel::io {

// The stream of one TCP connection. It owns its socket and closes it with closesocket when
// destroyed, after ending its buffers' transfers; it writes with WSASend.
//
// Nagle's algorithm stays on: a request-response protocol whose messages span more than one
// writing buffer waits for the peer's delayed acknowledgement (tens of milliseconds) on each
// message unless the application sets TCP_NODELAY on getHandle().
class OSTREL_API TCPSocket : public SocketMixin<BufferedStream> {
public:
    // socket may be the invalid socket (all bits set); it is used as given, unchecked.
    TCPSocket(Waiter* waiter, void* socket, unsigned long long readingBufferSize,
              unsigned long long writingBufferSize);
    ~TCPSocket() override;

protected:
    bool startWrite(const void* buffer, unsigned long size, void* record,
                    unsigned long* sent) override;
};

} // namespace ostrel::io

#endif
