#include "ostrel/io/TCPSocket.h"

#include "ostrel/io/WSAInterface.h"

namespace ostrel::io {

TCPSocket::TCPSocket(Waiter* waiter, void* socket, unsigned long long readingBufferSize,
                     unsigned long long writingBufferSize)
    : SocketMixin<BufferedStream>(waiter, socket, readingBufferSize, writingBufferSize) {}

TCPSocket::~TCPSocket() {
    // Cancelling a transfer needs the socket still open.
    endTransfers();
    if (!WSAInterface::get().isInvalidSocket(getHandle()))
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

} // namespace ostrel::io
