/*
 * Makes the socket of an outgoing TCP connection and pairs it with the connector that later
 * connects it. The base class takes the new socket first, so the connector is built on a finished
 * TCPSocket. An unfinished attempt is ended through endConnect(), and two static helpers turn text
 * into an IPv4 address.
 */
#include "ostrel/io/TCPClientSocket.h"

#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <cstring>
#include <vector>

namespace ostrel::io {

TCPClientSocket::TCPClientSocket(in_addr address, unsigned short port, Waiter* waiter,
                                 unsigned long long readingBufferSize,
                                 unsigned long long writingBufferSize)
    : TCPSocket(waiter, WSAInterface::get().socket(AF_INET, SOCK_STREAM, 0), readingBufferSize,
                writingBufferSize),
      connector(this, address, port) {}

TCPClientSocket::TCPClientSocket(const SocketAddress& address, Waiter* waiter,
                                 unsigned long long readingBufferSize,
                                 unsigned long long writingBufferSize)
    : TCPSocket(waiter, WSAInterface::get().socket(address.getFamily(), SOCK_STREAM, 0),
                readingBufferSize, writingBufferSize),
      connector(this, address) {}

TCPClientSocket::~TCPClientSocket() = default;

bool TCPClientSocket::endConnect() {
    if (connector.isConnected())
        return false;
    // The attempt ends before the socket: a ConnectEx still in flight is cancelled and collected
    // while the socket is open, and nothing of it stays parked.
    connector.endOperation();
    // Null when there is no Waiter: the blocking connect parks nothing, so nothing has to be taken
    // out.
    if (Overlapped* overlapped = connector.getOverlapped())
        overlapped->removeFromWaiter();
    return true;
}

in_addr TCPClientSocket::str2address(const char* text) {
    in_addr address{};
    // Already in network byte order; shortened text passes too, so "10.1" gives 10.0.0.1.
    address.s_addr = inet_addr(text);
    return address;
}

unsigned long TCPClientSocket::resolve(const char* host, in_addr& address) {
    std::vector<SocketAddress> found;
    unsigned long error = SocketAddress::resolve(host, 0, found, SocketAddress::ipv4Family);
    if (error != 0)
        return error;
    sockaddr_in first;
    // front() needs a non-empty list, so a result of 0 must come with at least one address.
    // Copying avoids reading the bytes through a cast pointer.
    std::memcpy(&first, found.front().getSockaddr(), sizeof first);
    address = first.sin_addr;
    return 0;
}

} // namespace ostrel::io
