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
    if (Overlapped* overlapped = getOverlapped()) {
        overlapped->reset();
        // Selecting again re-arms the event: it is signalled at once when a client is queued.
        if (WSAInterface::get().eventSelect(listening, overlapped->getHandle(), FD_ACCEPT) != 0) {
            setErrorCode(GetLastError());
            return;
        }
    }
    void* socket = WSAInterface::get().accept(listening, nullptr, nullptr);
    if (WSAInterface::get().isInvalidSocket(socket)) {
        DWORD e = GetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS)
            setErrorCode(e);
        addToWaiter();
        return;
    }
    if (!prepareAccepted(socket)) {
        WSAInterface::get().closesocket(socket);
        return;
    }
    acceptedSocket = socket;
}

bool TCPAcceptor::prepareAccepted(void* socket) {
    // An accepted socket inherits the listening socket's event selection and non-blocking mode;
    // the selection must go first, since ioctlsocket refuses FIONBIO while one is active.
    if (WSAInterface::get().eventSelect(socket, nullptr, 0) != 0) {
        setErrorCode(GetLastError());
        return false;
    }
    unsigned long nonBlocking = 0;
    if (WSAInterface::get().ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
        setErrorCode(GetLastError());
        return false;
    }
    if (!SetHandleInformation(socket, HANDLE_FLAG_INHERIT, 0)) {
        setErrorCode(GetLastError());
        return false;
    }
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
