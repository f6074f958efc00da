#ifndef OSTREL_IO_TCPCONNECTOR_H
#define OSTREL_IO_TCPCONNECTOR_H

#include "ostrel/io/Completer.h"
#include "ostrel/io/SocketAddress.h"

struct in_addr;

namespace ostrel::io {

class TCPSocket;

// Connects a TCPSocket to one server address and port. With a Waiter it never blocks: it binds
// the socket to an ephemeral local port, starts an overlapped ConnectEx on its record and parks
// it in the Waiter until the attempt has ended; the socket gets no event selection. Without one,
// connect() blocks. Destroying the socket while the attempt is under way cancels it first.
class OSTREL_API TCPConnector : public Completer {
public:
    // address in network byte order, port in host byte order. Nothing is attempted yet.
    TCPConnector(TCPSocket* tcpSocket, const in_addr& address, unsigned short port);
    // An IPv4 or IPv6 server address with its port; the socket must be of the same family.
    TCPConnector(TCPSocket* tcpSocket, const SocketAddress& address);
    ~TCPConnector() override;

    // True once connected, also after the stream has failed since. False while the attempt is
    // under way (the socket not failed; the Overlapped parked in the Waiter) or when it failed,
    // with the error in the socket (10061: refused). A graceful close of the stream ends the
    // attempt; connect() after it fails with WSAENOTSOCK (10038).
    bool connect();
    // Counts the connection as made; the byte count is not used.
    void handleWaitedResult(unsigned long bytes) override;

    bool isConnected() const { return connected; }
    const SocketAddress& getAddress() const { return address; }

private:
    bool startAttempt(Overlapped& overlapped);
    // Reads from the record whether the parked attempt has ended, and how.
    bool collectAttempt();
    // The attempt has made the connection.
    bool made();

    TCPSocket* tcpSocket;
    // The server's sockaddr_in or sockaddr_in6.
    SocketAddress address;
    bool connected = false;
};

} // namespace ostrel::io

#endif
