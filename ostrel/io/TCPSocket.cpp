#include "ostrel/io/TCPSocket.h"

#include "ostrel/io/WSAInterface.h"

#include <winsock2.h>

namespace ostrel::io {

TCPSocket::TCPSocket(Waiter* waiter, void* socket, unsigned long long readingBufferSize,
                     unsigned long long writingBufferSize)
    : SocketMixin<BufferedStream>(waiter, socket, readingBufferSize, writingBufferSize) {}

TCPSocket::~TCPSocket() {
    // Cancelling a transfer needs the socket still open.
    endTransfers();
    // After a graceful close the handle is null and the socket already closed.
    if (!isClosed() && !WSAInterface::get().isInvalidSocket(getHandle()))
        WSAInterface::get().closesocket(getHandle());
    // A socket must never reach the CloseHandle of the Overlappable part.
    setHandle(nullptr);
}

bool TCPSocket::startWrite(const void* buffer, unsigned long size, void* record,
                           unsigned long* sent) {
    // Overlapped WriteFile on a socket stalls under Wine once the send buffer is full; WSASend
    // with the same record and event does not.
    return WSAInterface::get().send(getHandle(), buffer, size, sent, record) == 0;
}

bool TCPSocket::endSending() {
    if (WSAInterface::get().shutdown(getHandle(), SD_SEND) == 0)
        return true;
    setErrorCode(GetLastError());
    return false;
}

void TCPSocket::closeHandle() {
    if (!WSAInterface::get().isInvalidSocket(getHandle()))
        WSAInterface::get().closesocket(getHandle());
    setHandle(nullptr);
}

} // namespace ostrel::io
