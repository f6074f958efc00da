#include "ostrel/io/TCPAcceptor.h"

#include "ostrel/io/TCPServerSocketBase.h"
#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <winsock2.h>

namespace ostrel::io {

TCPAcceptor::TCPAcceptor(TCPServerSocketBase* server)
    : Completer(server), acceptedSocket(WSAInterface::get().getInvalidSocket()),
      retry(server->getWaiter(), server) {}

TCPAcceptor::~TCPAcceptor() {
    if (!WSAInterface::get().isInvalidSocket(acceptedSocket))
        WSAInterface::get().closesocket(acceptedSocket);
}

bool TCPAcceptor::accept() {
    if (failed())
        return false;
    if (!WSAInterface::get().isInvalidSocket(acceptedSocket))
        return true;
    if (retry.passFull())
        return false;
    // The record is never handed to the system, so a parked accept would be collected at once;
    // it stays parked instead until its event says that a client has come.
    if (isWaited()) {
        if (!retry.due() && !clientAnnounced())
            return false;
        announced = true; // the attempt need not ask again
        if (!checkWaitedResult()) {
            announced = false;
            return false;
        }
    } else {
        handleWaitedResult(0);
    }
    return !WSAInterface::get().isInvalidSocket(acceptedSocket);
}

bool TCPAcceptor::clientAnnounced() {
    DWORD r = WaitForSingleObject(getOverlapped()->getHandle(), 0);
    if (r == WAIT_FAILED)
        setErrorCode(GetLastError());
    return r == WAIT_OBJECT_0;
}

void TCPAcceptor::handleWaitedResult(unsigned long) {
    void* listening = getOverlappable()->getHandle();
    if (Overlapped* overlapped = getOverlapped()) {
        if (!selected) {
            // The reset comes before the selection, which signals the event at once when a
            // client is already queued.
            overlapped->reset();
            if (WSAInterface::get().eventSelect(listening, overlapped->getHandle(), FD_ACCEPT) !=
                0) {
                setErrorCode(GetLastError());
                return;
            }
            selected = true;
        }
        // An accept call is made only once the event is signalled. Under Wine, an accept call
        // that takes a client before the wineserver has handled the listening socket's readiness
        // for it leaves FD_ACCEPT recorded and signalled for a client that is gone; Windows
        // re-enables the event with every accept call, also a failed one, but Wine only with one
        // that takes a connection (selecting again or enumerating the network events does not),
        // so after that the next client never signals the event. Once the event is signalled the
        // wineserver has handled that readiness, and no such record can follow.
        const bool seen = announced;
        announced = false;
        if (!seen && !retry.due()) {
            // While the delay after a shortage runs, only its Timer is parked: the queued clients
            // that could not be taken keep the event signalled on Windows.
            if (retry.isDelaying())
                return;
            if (!clientAnnounced()) {
                addToWaiter();
                return;
            }
        }
        // The reset comes before the accept call, which signals the event again when more
        // clients are queued.
        overlapped->reset();
    }
    for (;;) {
        void* socket = WSAInterface::get().accept(listening, nullptr, nullptr);
        DWORD e = 0;
        if (!WSAInterface::get().isInvalidSocket(socket)) {
            retry.taken();
            retry.countInPass();
            e = prepareAccepted(socket);
            if (e == 0) {
                acceptedSocket = socket;
                return;
            }
            // The connection is lost either way; only a shortage leaves the server working.
            WSAInterface::get().closesocket(socket);
            if (!AcceptRetry::isShortage(e)) {
                setErrorCode(e);
                return;
            }
        } else {
            e = GetLastError();
            // A connection that ended before it was taken is the peer's business, not the
            // server's: the next one queued is tried at once, unless the pass is full. Under
            // Wine a failed accept call does not re-enable the event, so the next pass goes
            // straight to the attempt.
            if (e == WSAECONNRESET || e == WSAECONNABORTED) {
                retry.countInPass();
                if (!retry.passFull())
                    continue;
                announced = true;
                return;
            }
            if (!isShortage(e)) {
                if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS)
                    retry.nothingTaken();
                else
                    setErrorCode(e);
                addToWaiter();
                return;
            }
        }
        if (!retry.shortage(e)) {
            setErrorCode(e);
            return;
        }
        if (getOverlapped() != nullptr)
            return;
        retry.sleep();
    }
}

bool TCPAcceptor::isShortage(unsigned long e) {
    if (AcceptRetry::isShortage(e))
        return true;
    if (e != WSAEINVAL)
        return false;
    // Windows answers WSAEINVAL for a socket that does not listen, which is the listener's fault;
    // Wine answers it too when its server has no descriptor left for the connection.
    BOOL listening = FALSE;
    int length = sizeof listening;
    return WSAInterface::get().getsockopt(getOverlappable()->getHandle(), SOL_SOCKET, SO_ACCEPTCONN,
                                          reinterpret_cast<char*>(&listening), &length) == 0 &&
           listening != FALSE;
}

unsigned long TCPAcceptor::prepareAccepted(void* socket) {
    // Windows does not say that an accepted socket takes over the listening socket's
    // WSA_FLAG_NO_HANDLE_INHERIT, so it is made non-inheritable here.
    if (!SetHandleInformation(socket, HANDLE_FLAG_INHERIT, 0))
        return GetLastError();
    // The streams buffer and flush explicitly; Nagle's algorithm would only hold back the last
    // segment of a message for the peer's delayed acknowledgement. A failure here leaves a
    // working connection, so it is not recorded.
    int noDelay = 1;
    WSAInterface::get().setsockopt(socket, IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    // Blocking mode and no event selection come from the listening socket when the server has
    // no Waiter, the only case in which the stream can lack one.
    return 0;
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
