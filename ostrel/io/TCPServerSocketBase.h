#ifndef OSTREL_IO_TCPSERVERSOCKETBASE_H
#define OSTREL_IO_TCPSERVERSOCKETBASE_H

#include "ostrel/io/Overlappable.h"
#include "ostrel/io/SocketMixin.h"

namespace ostrel::io {

/// The owner of a listening socket, with Windows Sockets events for its acceptor. The socket is
/// closed with closesocket, never with CloseHandle.
class OSTREL_API TCPServerSocketBase : public SocketMixin<Overlappable> {
public:
    /// Owns the listening socket (the invalid socket: none).
    TCPServerSocketBase(Waiter* waiter, void* socket);
    ~TCPServerSocketBase() override;
};

} // namespace ostrel::io

#endif
