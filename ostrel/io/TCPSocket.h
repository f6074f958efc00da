#ifndef OSTREL_IO_TCPSOCKET_H
#define OSTREL_IO_TCPSOCKET_H

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/SocketMixin.h"

namespace ostrel::io {

/// The stream of one TCP connection. It owns its socket and closes it with closesocket when
/// destroyed, after ending its buffers' transfers; it writes with WSASend.
///
/// The library's connection sockets (accepted and connected) have TCP_NODELAY set: the stream
/// sends only when its writing buffer is flushed or full, so Nagle's algorithm would only make a
/// request-response protocol wait for the peer's delayed acknowledgement (tens of milliseconds)
/// on each message. A TCPSocket made over a socket of the application's own keeps that socket's
/// setting.
///
/// shutdownSending() ends the sending side with shutdown(SD_SEND); closeGracefully() then reads
/// until the peer closes, so that the socket is never closed over unread bytes, which would reset
/// the connection.
class OSTREL_API TCPSocket : public SocketMixin<BufferedStream> {
public:
    /// socket may be the invalid socket (all bits set); it is used as given, unchecked.
    TCPSocket(Waiter* waiter, void* socket, unsigned long long readingBufferSize,
              unsigned long long writingBufferSize);
    ~TCPSocket() override;

protected:
    bool startWrite(const void* buffer, unsigned long size, void* record,
                    unsigned long* sent) override;
    bool endSending() override;
    /// closesocket; the handle is null after it.
    void closeHandle() override;
};

} // namespace ostrel::io

#endif
