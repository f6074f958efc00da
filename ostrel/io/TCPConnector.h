#ifndef OSTREL_IO_TCPCONNECTOR_H
#define OSTREL_IO_TCPCONNECTOR_H

#include "ostrel/io/Completer.h"
#include "ostrel/io/Deadline.h"
#include "ostrel/io/SocketAddress.h"

#include <functional>
#include <memory>

struct in_addr;

namespace ostrel::io {

class ConnectHandling;
class TCPSocket;

/// Connects a TCPSocket to one server address and port. With a Waiter it never blocks: it binds
/// the socket to an ephemeral local port, starts an overlapped ConnectEx on its record and parks
/// it in the Waiter until the attempt has ended; the socket gets no event selection. Without one,
/// connect() blocks. Destroying the socket while the attempt is under way cancels it first.
class OSTREL_API TCPConnector : public Completer {
public:
    /// address in network byte order, port in host byte order. Nothing is attempted yet.
    TCPConnector(TCPSocket* tcpSocket, const in_addr& address, unsigned short port);
    /// An IPv4 or IPv6 server address with its port; the socket must be of the same family.
    TCPConnector(TCPSocket* tcpSocket, const SocketAddress& address);
    ~TCPConnector() override;

    /// True once connected, also after the stream has failed since. False while the attempt is
    /// under way (the socket not failed; the Overlapped parked in the Waiter) or when it failed,
    /// with the error in the socket (10061: refused). A graceful close of the stream ends the
    /// attempt; connect() after it fails with WSAENOTSOCK (10038).
    bool connect();
    /// connect() with a time limit: when timeoutMs milliseconds pass from the first call before
    /// the connection is made, the attempt is abandoned and the socket fails with ERROR_TIMEOUT
    /// (1460); never earlier. With a Waiter it parks as connect() does (a Timer in the Waiter's
    /// heap bounds the waits; call it again after them); without one it blocks until connected,
    /// refused or timed out, and a connected socket is put back into blocking mode.
    bool connect(unsigned long timeoutMs);
    /// connect(timeoutMs) run by Waiter::run()/runOnce(): handler gets 0 once connected, or the
    /// socket's error (10061 refused, 1460 timed out, 995 cancelled), once, never inside this
    /// call. Needs a Waiter: without one the socket fails with ERROR_INVALID_PARAMETER (87) and
    /// handler is never called.
    void connect(unsigned long timeoutMs, std::function<void(unsigned long error)> handler);
    /// Cancels the ConnectEx under way and collects it before returning (CancelIoEx, then its
    /// completion): the socket fails with ERROR_OPERATION_ABORTED (995) and is of no further use
    /// (Windows Sockets cannot take a socket back from a connect). True when it was cancelled;
    /// an attempt that had ended first is kept as it ended (connected, or failed with its error).
    bool cancel();
    /// A time limit on the attempt under way or the next one, as connect(timeoutMs) has.
    void cancelAfter(unsigned long ms);
    /// Counts the connection as made; the byte count is not used.
    void handleWaitedResult(unsigned long bytes) override;

    /// The connection is made.
    bool isConnected() const { return connected; }
    /// The server address and port it connects to.
    const SocketAddress& getAddress() const { return address; }

private:
    bool startAttempt(Overlapped& overlapped);
    // Reads from the record whether the parked attempt has ended, and how.
    bool collectAttempt();
    // The attempt has made the connection.
    bool made();
    bool connectOnce();
    bool connectBlocking(unsigned long timeoutMs);

    TCPSocket* tcpSocket;
    // The server's sockaddr_in or sockaddr_in6.
    SocketAddress address;
    bool connected = false;
    Deadline deadline;
    std::unique_ptr<ConnectHandling> handling;
};

} // namespace ostrel::io

#endif
