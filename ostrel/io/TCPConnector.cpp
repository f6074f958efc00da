#include "ostrel/io/TCPConnector.h"

#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "ostrel/io/_win32/internal/ConnectHandling.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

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

void TCPConnector::connect(unsigned long timeoutMs, std::function<void(unsigned long)> handler) {
    if (tcpSocket->getWaiter() == nullptr) {
        if (!failed())
            setErrorCode(ERROR_INVALID_PARAMETER);
        return;
    }
    handling = std::make_unique<ConnectHandling>(
        *tcpSocket, *tcpSocket->getWaiter(), [this, timeoutMs] { return connect(timeoutMs); },
        std::move(handler));
}

bool TCPConnector::cancel() {
    bool completed = false;
    unsigned long bytes = 0, error = 0;
    if (connected || !cancelInFlight(completed, bytes, error))
        return false;
    deadline.clear();
    // An attempt that ended before the cancel took is kept as it ended.
    if (completed) {
        made();
        return false;
    }
    if (!failed())
        setErrorCode(error != 0 ? error : ERROR_OPERATION_ABORTED);
    return error == ERROR_OPERATION_ABORTED;
}

void TCPConnector::cancelAfter(unsigned long ms) {
    deadline.start(tcpSocket->getWaiter(), tcpSocket, ms);
}

bool TCPConnector::connect(unsigned long timeoutMs) {
    if (connected)
        return true;
    if (failed())
        return false;
    if (getOverlapped() == nullptr)
        return connectBlocking(timeoutMs);
    if (!isWaited() && !deadline.isArmed())
        cancelAfter(timeoutMs);
    return connect();
}

bool TCPConnector::connect() {
    if (deadline.isArmed() && !connected && !failed() && isWaited() && deadline.passed() &&
        cancel())
        setErrorCode(ERROR_TIMEOUT);
    const bool done = connectOnce();
    if (done || failed())
        deadline.clear();
    return done;
}

// Without a Waiter the attempt runs as with one, on an event of its own that it waits on until
// the deadline, and the socket is given back its blocking mode once connected.
bool TCPConnector::connectBlocking(unsigned long timeoutMs) {
    const long long until = TimerQueue::now() + static_cast<long long>(timeoutMs) * 10000;
    void* socket = tcpSocket->getHandle();
    EventFactory& factory = *tcpSocket->getEventFactory();
    void* event = factory.createEvent();
    if (event == nullptr) {
        setErrorCode(GetLastError());
        return false;
    }
    WSAInterface& wsa = WSAInterface::get();
    int noDelay = 1;
    wsa.setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                   sizeof noDelay);
    DWORD e = 0;
    if (wsa.eventSelect(socket, event, FD_CONNECT) != 0) {
        e = GetLastError();
    } else if (wsa.connect(socket, static_cast<const sockaddr*>(address.getSockaddr()),
                           address.getLength()) != SOCKET_ERROR) {
        connected = true;
    } else if ((e = GetLastError()) == WSAEWOULDBLOCK || e == WSAEINPROGRESS) {
        e = 0;
        for (;;) {
            const DWORD ms = TimerQueue::millisecondsUntil(until, TimerQueue::now());
            const DWORD r = WaitForSingleObject(event, ms);
            if (r == WAIT_FAILED) {
                e = GetLastError();
                break;
            }
            if (r == WAIT_OBJECT_0) {
                long events = 0;
                int errors[FD_MAX_EVENTS] = {};
                if (wsa.enumNetworkEvents(socket, event, &events, errors) != 0)
                    e = GetLastError();
                else if ((events & FD_CONNECT) == 0)
                    continue;
                else if (errors[FD_CONNECT_BIT] != 0)
                    e = static_cast<DWORD>(errors[FD_CONNECT_BIT]);
                else
                    connected = true;
                break;
            }
            // A wait may end up to a clock tick early: the clock decides.
            if (ms == 0 && TimerQueue::now() >= until) {
                e = ERROR_TIMEOUT;
                break;
            }
        }
    }
    if (connected) {
        unsigned long blocking = 0;
        if (wsa.eventSelect(socket, nullptr, 0) != 0 ||
            wsa.ioctlsocket(socket, FIONBIO, &blocking) != 0)
            e = GetLastError();
        connected = e == 0;
    }
    factory.destroyEvent(event);
    if (e != 0)
        setErrorCode(e);
    return connected;
}

bool TCPConnector::connectOnce() {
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
