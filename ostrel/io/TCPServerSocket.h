#ifndef OSTREL_IO_TCPSERVERSOCKET_H
#define OSTREL_IO_TCPSERVERSOCKET_H

#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPAcceptor.h"
#include "ostrel/io/TCPServerSocketBase.h"

namespace ostrel::io {

/// A TCP server listening on one port, with its acceptor. With a Waiter, accepting never blocks.
///
/// The port is this server's alone: the socket is bound with SO_EXCLUSIVEADDRUSE (not
/// SO_REUSEADDR, which on Windows lets a second socket of the same user bind the port while this
/// one listens and take some of its connections), so a second listener on a port in use fails
/// instead of sharing it, with 10048 or 10013 (Windows answers 10013 to a socket that asks for
/// SO_REUSEADDR, as does Wine to any second bind). Both Windows and Wine enforce this.
///
/// A failed bind or listen is recorded in the error code and reported in one line through
/// Log::log (standard output unless the application registered a function), which names the port
/// and says what the code means: "TCPServerSocket: bind failed: port 8080: The address is already
/// in use: another socket is bound to it. (10048)". A failed SO_EXCLUSIVEADDRUSE is reported
/// the same way and recorded (the server then does not listen); a failed IPV6_V6ONLY is recorded
/// only. errorText() turns a code into words.
///
/// The listen queue holds backlog connections that have not been accepted yet; by default the
/// system's largest (SOMAXCONN), since a short queue loses connections whenever many clients
/// connect at once (under Wine their connect even succeeds and they are never accepted).
class OSTREL_API TCPServerSocket : public TCPServerSocketBase {
public:
    /// SOMAXCONN, spelt out so that this header needs no Windows Sockets header (an enumerator,
    /// which a caller may bind to a reference without importing a variable from the library).
    enum : int { maxBacklog = 0x7fffffff };

    /// Which clients an IPv6 server takes: IPv6 ones only, or IPv4 ones too (IPV6_V6ONLY off). A
    /// type of its own, so that it cannot be taken for a backlog.
    enum class Stack { ipv6Only, dual };

    /// Every local IPv4 interface. port in host byte order; 0 binds an ephemeral port, which
    /// getPort() tells.
    TCPServerSocket(unsigned short port, Waiter* waiter);
    /// Every local IPv4 interface, with a listen queue of backlog connections.
    TCPServerSocket(unsigned short port, Waiter* waiter, int backlog);
    /// One IPv4 address in host byte order: INADDR_LOOPBACK keeps a local service off the
    /// network, INADDR_ANY is every interface.
    TCPServerSocket(unsigned long address, unsigned short port, Waiter* waiter,
                    int backlog = maxBacklog);
    /// An IPv4 or IPv6 address and its port (SocketAddress::ipv6Loopback(0), ipv6Any(port)). An
    /// IPv6 server takes IPv6 clients only, unless stack is Stack::dual: then it takes IPv4
    /// clients too, which reach it through the IPv4 address that corresponds to the IPv6 one it
    /// listens on (:: takes every IPv4 address; ::1 takes none, so listen on :: for a dual-stack
    /// loopback service and keep it local by other means). stack means nothing for an IPv4
    /// address.
    TCPServerSocket(const SocketAddress& address, Waiter* waiter, int backlog = maxBacklog,
                    Stack stack = Stack::ipv6Only);
    ~TCPServerSocket() override;

    /// The port the listening socket is bound to, in host byte order; 0 when it is not bound.
    unsigned short getPort() const;
    /// The local address it is bound to, with the port; empty when it is not bound.
    SocketAddress getAddress() const;

    /// Accepts the connections and hands them out.
    TCPAcceptor acceptor;

private:
    void listenOn(const SocketAddress& address, int backlog, Stack stack);
};

} // namespace ostrel::io

#endif
