#include "ostrel/io/TCPAcceptor.h"

#include "ostrel/io/TCPServerSocketBase.h"
#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <winsock2.h>

namespace ostrel::io {

TCPAcceptor::TCPAcceptor(TCPServerSocketBase* server)
    : Completer(server), acceptedSocket(WSAInterface::get().getInvalidSocket()) {}

TCPAcceptor::~TCPAcceptor() {
    if (!WSAInterface::get().isInvalidSocket(acceptedSocket))
        WSAInterface::get().closesocket(acceptedSocket);
}

bool TCPAcceptor::accept() {
    if (failed())
        return false;
    if (!WSAInterface::get().isInvalidSocket(acceptedSocket))
        return true;
    // The record is never handed to the system, so a parked accept is collected at once and the
    // attempt is made again; with no client yet it parks once more.
    if (isWaited()) {
        if (!checkWaitedResult())
            return false;
    } else {
        handleWaitedResult(0);
    }
    return !WSAInterface::get().isInvalidSocket(acceptedSocket);
}

void TCPAcceptor::handleWaitedResult(unsigned long) {
    void* listening = getOverlappable()->getHandle();
    Overlapped* overlapped = getOverlapped();
    // The reset comes before the selection and the accept call, which both signal the event
    // again when more clients are queued.
    if (overlapped != nullptr)
        overlapped->reset();
    for (;;) {
        if (overlapped != nullptr && !armed) {
            if (WSAInterface::get().eventSelect(listening, overlapped->getHandle(), FD_ACCEPT) !=
                0) {
                setErrorCode(GetLastError());
                return;
            }
            armed = true;
        }
        void* socket = WSAInterface::get().accept(listening, nullptr, nullptr);
        if (!WSAInterface::get().isInvalidSocket(socket)) {
            // Under Wine the listening socket's readiness for the connection just taken may be
            // handled after this call: FD_ACCEPT is then recorded and signalled for a client
            // that is gone, and a failed accept call does not re-enable it as it does on
            // Windows, so the next client would not signal the event. Selecting again before
            // the next attempt re-enables it.
            armed = false;
            if (prepareAccepted(socket))
                acceptedSocket = socket;
            else
                WSAInterface::get().closesocket(socket);
            return;
        }
        DWORD e = GetLastError();
        // A connection that ended before it was taken is the peer's business, not the server's:
        // the next one queued is tried at once, after the event is re-enabled as for a taken one.
        if (e == WSAECONNRESET || e == WSAECONNABORTED) {
            armed = false;
            continue;
        }
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS)
            setErrorCode(e);
        addToWaiter();
        return;
    }
}

bool TCPAcceptor::prepareAccepted(void* socket) {
    // Windows does not say that an accepted socket takes over the listening socket's
    // WSA_FLAG_NO_HANDLE_INHERIT, so it is made non-inheritable here.
    if (!SetHandleInformation(socket, HANDLE_FLAG_INHERIT, 0)) {
        setErrorCode(GetLastError());
        return false;
    }
    // The streams buffer and flush explicitly; Nagle's algorithm would only hold back the last
    // segment of a message for the peer's delayed acknowledgement. A failure here leaves a
    // working connection, so it is not recorded.
    int noDelay = 1;
    WSAInterface::get().setsockopt(socket, IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    // Blocking mode and no event selection come from the listening socket when the server has
    // no Waiter, the only case in which the stream can lack one.
    return true;
}

BufferedStream* TCPAcceptor::getAcceptedBufferedStream(Waiter* waiter) {
    if (waiter == nullptr)
        waiter = getOverlappable()->getWaiter();
    if (WSAInterface::get().isInvalidSocket(acceptedSocket))
        return nullptr;
    auto* stream = new TCPSocket(waiter, acceptedSocket, 4096, 4096);
    acceptedSocket = WSAInterface::get().getInvalidSocket();
    return stream;
}

} // namespace ostrel::io
