#include "ostrel/io/TCPConnector.h"

#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <winsock2.h>

#include <mswsock.h>

namespace ostrel::io {

TCPConnector::TCPConnector(TCPSocket* tcpSocket, const in_addr& server, unsigned short port)
    : Completer(tcpSocket), tcpSocket(tcpSocket) {
    sockaddr_in value{};
    value.sin_family = AF_INET;
    value.sin_port = htons(port);
    value.sin_addr = server;
    address = SocketAddress::fromSockaddr(&value, sizeof value);
}

TCPConnector::TCPConnector(TCPSocket* tcpSocket, const SocketAddress& server)
    : Completer(tcpSocket), tcpSocket(tcpSocket), address(server) {}

TCPConnector::~TCPConnector() = default;

bool TCPConnector::connect() {
    if (connected)
        return true;
    if (failed())
        return false;
    // The close ended the attempt with the socket.
    if (tcpSocket->isCloseStarted()) {
        setErrorCode(WSAENOTSOCK);
        return false;
    }
    Overlapped* overlapped = getOverlapped();
    if (overlapped != nullptr && isWaited())
        return collectAttempt();
    void* socket = tcpSocket->getHandle();
    // The streams buffer and flush explicitly, so Nagle's algorithm would only hold back a
    // message's last segment for the peer's delayed acknowledgement. Set before the attempt, it
    // holds for the connection; a failure leaves a working socket and is not recorded (a socket
    // that is not one fails in the connect call).
    int noDelay = 1;
    WSAInterface::get().setsockopt(socket, IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (overlapped != nullptr)
        return startAttempt(*overlapped);
    if (WSAInterface::get().connect(socket, static_cast<const sockaddr*>(address.getSockaddr()),
                                    address.getLength()) != SOCKET_ERROR) {
        connected = true;
        return true;
    }
    DWORD e = GetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS)
        setErrorCode(e);
    return false;
}

// An overlapped ConnectEx on the record: the attempt is collected from the record, and the
// socket gets no event selection (it stays in blocking mode; its streams transfer overlapped).
bool TCPConnector::startAttempt(Overlapped& overlapped) {
    void* socket = tcpSocket->getHandle();
    // ConnectEx wants a bound socket: any local address of the server's family, an ephemeral
    // port. A socket of the application's own may be bound already (WSAEINVAL).
    const SocketAddress local =
        address.isIPv6() ? SocketAddress::ipv6Any(0) : SocketAddress::ipv4Any(0);
    if (WSAInterface::get().bind(socket, static_cast<const sockaddr*>(local.getSockaddr()),
                                 local.getLength()) != 0) {
        DWORD e = GetLastError();
        if (e != WSAEINVAL) {
            setErrorCode(e);
            return false;
        }
    }
    overlapped.prepare();
    if (WSAInterface::get().connectEx(socket, static_cast<const sockaddr*>(address.getSockaddr()),
                                      address.getLength(), overlapped.getRecord()))
        return made();
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) {
        overlapped.markIdle();
        setErrorCode(e);
        return false;
    }
    addInFlightToWaiter();
    return false;
}

bool TCPConnector::collectAttempt() {
    Overlapped* overlapped = getOverlapped();
    unsigned long bytes = 0;
    // WSAGetOverlappedResult gives the Windows Sockets code (10061: refused) where
    // GetOverlappedResult would give the system's (1225).
    if (!WSAInterface::get().getOverlappedResult(tcpSocket->getHandle(), overlapped->getRecord(),
                                                 &bytes)) {
        DWORD e = GetLastError();
        // The wait may have ended for another Event of the Waiter.
        if (e == WSA_IO_INCOMPLETE || e == WSA_IO_PENDING)
            return false;
        overlapped->removeFromWaiter();
        setErrorCode(e);
        return false;
    }
    overlapped->removeFromWaiter();
    return made();
}

bool TCPConnector::made() {
    // Without the connect context Windows refuses shutdown and getpeername on a socket that
    // ConnectEx connected. A failure leaves a working connection, so it is not recorded.
    WSAInterface::get().setsockopt(tcpSocket->getHandle(), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT,
                                   nullptr, 0);
    handleWaitedResult(0);
    return true;
}

void TCPConnector::handleWaitedResult(unsigned long) {
    connected = true;
}

} // namespace ostrel::io
