#include "ostrel/io/TCPClientSocket.h"

#include "ostrel/io/WSAInterface.h"

namespace ostrel::io {

TCPClientSocket::TCPClientSocket(in_addr address, unsigned short port, Waiter* waiter,
                                 unsigned long long readingBufferSize,
                                 unsigned long long writingBufferSize)
    : TCPSocket(waiter, WSAInterface::get().socket(AF_INET, SOCK_STREAM, 0), readingBufferSize,
                writingBufferSize),
      connector(this, address, port) {}

TCPClientSocket::~TCPClientSocket() = default;

in_addr TCPClientSocket::str2address(const char* text) {
    in_addr address{};
    address.s_addr = inet_addr(text);
    return address;
}

} // namespace ostrel::io
