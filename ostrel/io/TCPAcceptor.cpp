#include "ostrel/io/TCPAcceptor.h"

#include "ostrel/io/TCPServerSocketBase.h"
#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/internal/AcceptHandling.h"

#include <winsock2.h>

namespace ostrel::io {

TCPAcceptor::TCPAcceptor(TCPServerSocketBase* server)
    : Completer(server), acceptedSocket(WSAInterface::get().getInvalidSocket()),
      retry(server->getWaiter(), server) {
    // An auto-reset event: the wait that reports a client takes the signal with it, so neither a
    // reset nor a second look is needed before the accept call. A Windows Sockets event is a
    // kernel event object, closed by WSACloseEvent like the factory's own.
    if (Overlapped* overlapped = getOverlapped()) {
        if (overlapped->getHandle() == nullptr)
            return;
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr)
            setErrorCode(GetLastError());
        overlapped->replaceEvent(event);
    }
}

TCPAcceptor::~TCPAcceptor() {
    if (!WSAInterface::get().isInvalidSocket(acceptedSocket))
        WSAInterface::get().closesocket(acceptedSocket);
}

bool TCPAcceptor::accept() {
    if (deadline.isArmed() && !failed() && isWaited() && deadline.passed()) {
        cancel();
        setErrorCode(ERROR_TIMEOUT);
    }
    const bool done = acceptOnce();
    if (done || failed())
        deadline.clear();
    return done;
}

bool TCPAcceptor::cancel() {
    if (!isWaited())
        return false;
    // A wait that reported the event took its signal: the next accept() must still make its
    // attempt, or that client would never be announced again.
    announced = getOverlapped()->takeSignalSeen() || announced;
    getOverlapped()->removeFromWaiter();
    return true;
}

void TCPAcceptor::cancelAfter(unsigned long ms) {
    if (getOverlappable()->getWaiter() != nullptr)
        deadline.start(getOverlappable()->getWaiter(), getOverlappable(), ms);
}

bool TCPAcceptor::acceptOnce() {
    if (failed())
        return false;
    if (!WSAInterface::get().isInvalidSocket(acceptedSocket))
        return true;
    if (retry.passFull())
        return false;
    // The record is never handed to the system, so a parked accept would be collected at once;
    // it stays parked instead until its event is signalled. When a wait has found it so, the
    // wait has taken the signal and the attempt follows at once; a loop that calls accept()
    // without a wait, or after a wait that found another Event, has the event looked at.
    if (isWaited()) {
        const bool seen = getOverlapped()->takeSignalSeen();
        if (!seen && !retry.due() && !clientAnnounced())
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
            // The event is new and unsignalled; the selection signals it at once when a client is
            // already queued.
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
        // wineserver has handled that readiness, and no such record can follow. The wait or the
        // look below has taken the signal; the accept call signals the event again when more
        // clients are queued.
        const bool seen = announced;
        announced = false;
        if (!seen && !retry.due()) {
            // While the delay after a shortage runs, only its Timer is parked; the attempt follows
            // once it has passed.
            if (retry.isDelaying())
                return;
            if (!clientAnnounced()) {
                addToWaiter();
                return;
            }
        }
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

void TCPAcceptor::setStreamBufferSizes(unsigned long long reading, unsigned long long writing) {
    readingBufferSize = reading;
    writingBufferSize = writing;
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
    // segment of a message for the peer's delayed acknowledgement. The server sets TCP_NODELAY
    // on its listening socket; an accepted socket takes it over under Wine, which the first one
    // shows, and otherwise every accepted socket gets it here. A failure leaves a working
    // connection, so it is not recorded.
    if (noDelay == NoDelay::unknown) {
        int value = 0;
        int length = sizeof value;
        const bool taken =
            WSAInterface::get().getsockopt(socket, IPPROTO_TCP, TCP_NODELAY,
                                           reinterpret_cast<char*>(&value), &length) == 0 &&
            value != 0;
        noDelay = taken ? NoDelay::takenOver : NoDelay::setEach;
    }
    if (noDelay == NoDelay::setEach) {
        int value = 1;
        WSAInterface::get().setsockopt(socket, IPPROTO_TCP, TCP_NODELAY,
                                       reinterpret_cast<const char*>(&value), sizeof value);
    }
    // Blocking mode and no event selection come from the listening socket when the server has
    // no Waiter, the only case in which the stream can lack one.
    return 0;
}

BufferedStream* TCPAcceptor::getAcceptedBufferedStream(Waiter* waiter) {
    if (waiter == nullptr)
        waiter = getOverlappable()->getWaiter();
    if (WSAInterface::get().isInvalidSocket(acceptedSocket))
        return nullptr;
    auto* stream = new TCPSocket(waiter, acceptedSocket, readingBufferSize, writingBufferSize);
    acceptedSocket = WSAInterface::get().getInvalidSocket();
    return stream;
}

void TCPAcceptor::startAccepting(std::function<void(std::unique_ptr<BufferedStream>)> handler) {
    AcceptHandling::start(
        handling, *getOverlappable(), *this, [this] { return accept(); }, std::move(handler));
}

void TCPAcceptor::stopAccepting() {
    if (handling)
        handling->stop();
}

} // namespace ostrel::io
