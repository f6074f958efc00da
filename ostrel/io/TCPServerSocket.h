#ifndef OSTREL_IO_TCPSERVERSOCKET_H
#define OSTREL_IO_TCPSERVERSOCKET_H

#include "ostrel/io/TCPAcceptor.h"
#include "ostrel/io/TCPServerSocketBase.h"

namespace ostrel::io {

// A TCP server listening on one port of every local IPv4 interface (SO_REUSEADDR, backlog 5),
// with its acceptor. With a Waiter, accepting never blocks. A set-up failure is recorded in the
// error code and reported in one line on standard output.
class OSTREL_API TCPServerSocket : public TCPServerSocketBase {
public:
    // port in host byte order; 0 binds an ephemeral port, which getPort() tells.
    TCPServerSocket(unsigned short port, Waiter* waiter);
    ~TCPServerSocket() override;

    // The port the listening socket is bound to, in host byte order; 0 when it is not bound.
    unsigned short getPort() const;

    TCPAcceptor acceptor;
};

} // namespace ostrel::io

#endif
