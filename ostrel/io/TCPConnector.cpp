#include "ostrel/io/TCPConnector.h"

#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <winsock2.h>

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
    void* socket = tcpSocket->getHandle();
    if (Overlapped* overlapped = getOverlapped()) {
        if (isWaited())
            return collectAttempt();
        overlapped->reset();
        if (WSAInterface::get().eventSelect(socket, overlapped->getHandle(),
                                            FD_CONNECT | FD_CLOSE) != 0) {
            setErrorCode(GetLastError());
            return false;
        }
    }
    // The streams buffer and flush explicitly, so Nagle's algorithm would only hold back a
    // message's last segment for the peer's delayed acknowledgement. Set before the attempt, it
    // holds for the connection; a failure leaves a working socket and is not recorded (a socket
    // that is not one fails in the connect call).
    int noDelay = 1;
    WSAInterface::get().setsockopt(socket, IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (WSAInterface::get().connect(socket, static_cast<const sockaddr*>(address.getSockaddr()),
                                    address.getLength()) != SOCKET_ERROR) {
        connected = true;
        return true;
    }
    DWORD e = GetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS)
        setErrorCode(e);
    addToWaiter();
    return false;
}

bool TCPConnector::collectAttempt() {
    Overlapped* overlapped = getOverlapped();
    long events = 0;
    int errors[FD_MAX_EVENTS] = {};
    if (WSAInterface::get().enumNetworkEvents(tcpSocket->getHandle(), overlapped->getHandle(),
                                              &events, errors) != 0) {
        setErrorCode(GetLastError());
        overlapped->removeFromWaiter();
        return false;
    }
    // The wait may have ended for another Event of the Waiter.
    if ((events & FD_CONNECT) == 0)
        return false;
    overlapped->removeFromWaiter();
    if (errors[FD_CONNECT_BIT] != 0) {
        setErrorCode(static_cast<unsigned long>(errors[FD_CONNECT_BIT]));
        return false;
    }
    handleWaitedResult(0);
    return true;
}

void TCPConnector::handleWaitedResult(unsigned long) {
    connected = true;
}

} // namespace ostrel::io
