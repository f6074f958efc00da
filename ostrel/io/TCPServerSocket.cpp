#include "ostrel/io/TCPServerSocket.h"

#include "ostrel/io/WSAInterface.h"

#include <cstdio>
#include <winsock2.h>

namespace ostrel::io {

TCPServerSocket::TCPServerSocket(unsigned short port, Waiter* waiter)
    : TCPServerSocketBase(waiter, WSAInterface::get().socket(AF_INET, SOCK_STREAM, 0)),
      acceptor(this) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);

    // A failed socket creation shows here first, and is recorded by the bind that follows.
    int reuse = 1;
    if (WSAInterface::get().setsockopt(getHandle(), SOL_SOCKET, SO_REUSEADDR,
                                       reinterpret_cast<const char*>(&reuse), sizeof reuse) < 0)
        std::printf("TCPServerSocket: setsockopt(SO_REUSEADDR) failed\n");

    if (WSAInterface::get().bind(getHandle(), reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address) < 0) {
        DWORD e = GetLastError();
        std::printf("TCPServerSocket: bind failed\n");
        setErrorCode(e);
        return;
    }
    if (WSAInterface::get().listen(getHandle(), 5) < 0) {
        DWORD e = GetLastError();
        std::printf("TCPServerSocket: listen failed\n");
        setErrorCode(e);
    }
}

TCPServerSocket::~TCPServerSocket() = default;

unsigned short TCPServerSocket::getPort() const {
    sockaddr_in address{};
    int length = sizeof address;
    // A socket that is not bound (or not a socket) has no port: a question, not a failure.
    if (WSAInterface::get().getsockname(getHandle(), reinterpret_cast<sockaddr*>(&address),
                                        &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace ostrel::io
