#include "ostrel/io/TCPServerSocket.h"

#include "ostrel/ErrorText.h"
#include "ostrel/Log.h"
#include "ostrel/io/WSAInterface.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace ostrel::io {

static_assert(TCPServerSocket::maxBacklog == SOMAXCONN, "SOMAXCONN");

TCPServerSocket::TCPServerSocket(unsigned short port, Waiter* waiter)
    : TCPServerSocket(SocketAddress::ipv4Any(port), waiter, maxBacklog) {}

TCPServerSocket::TCPServerSocket(unsigned short port, Waiter* waiter, int backlog)
    : TCPServerSocket(SocketAddress::ipv4Any(port), waiter, backlog) {}

TCPServerSocket::TCPServerSocket(unsigned long address, unsigned short port, Waiter* waiter,
                                 int backlog)
    : TCPServerSocket(SocketAddress::ipv4(address, port), waiter, backlog) {}

TCPServerSocket::TCPServerSocket(const SocketAddress& address, Waiter* waiter, int backlog,
                                 Stack stack)
    : TCPServerSocketBase(waiter, WSAInterface::get().socket(address.getFamily(), SOCK_STREAM, 0)),
      acceptor(this) {
    listenOn(address, backlog, stack);
}

namespace {
// "TCPServerSocket: <step> failed", then the port and what the code means.
void report(const char* step, unsigned short port, unsigned long error) {
    Log::log("TCPServerSocket: %s failed: port %u: %s (%lu)\n", step, port,
             errorText(error).c_str(), error);
}
} // namespace

void TCPServerSocket::listenOn(const SocketAddress& address, int backlog, Stack stack) {
    // Exclusive use, not SO_REUSEADDR: on Windows SO_REUSEADDR lets a second socket bind the port
    // while this one listens and take some of its connections; with SO_EXCLUSIVEADDRUSE that
    // bind fails instead (10013 or 10048), here and under Wine.
    int exclusive = 1;
    if (WSAInterface::get().setsockopt(getHandle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                       reinterpret_cast<const char*>(&exclusive),
                                       sizeof exclusive) < 0) {
        DWORD e = GetLastError();
        report("setsockopt(SO_EXCLUSIVEADDRUSE)", address.getPort(), e);
        // A failed socket creation shows here first, and is recorded by the bind that follows;
        // a socket that exists but cannot be made exclusive does not listen.
        if (!WSAInterface::get().isInvalidSocket(getHandle())) {
            setErrorCode(e);
            return;
        }
    }

    // Set either way rather than trust the system's default (IPv6-only on Windows and under Wine,
    // a setting of its own on other stacks). Without a socket the bind below reports the failure,
    // as for IPv4.
    if (address.isIPv6() && !WSAInterface::get().isInvalidSocket(getHandle())) {
        int only = stack == Stack::dual ? 0 : 1;
        if (WSAInterface::get().setsockopt(getHandle(), IPPROTO_IPV6, IPV6_V6ONLY,
                                           reinterpret_cast<const char*>(&only), sizeof only) < 0) {
            setErrorCode(GetLastError());
            return;
        }
    }

    // Accepted sockets take TCP_NODELAY over from the listening socket where the system passes it
    // on (Wine does), which saves a call per connection; the acceptor checks the first one and
    // sets it on each otherwise. A failure here only costs that call, so it is not recorded.
    int noDelay = 1;
    WSAInterface::get().setsockopt(getHandle(), IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&noDelay), sizeof noDelay);

    if (WSAInterface::get().bind(getHandle(), static_cast<const sockaddr*>(address.getSockaddr()),
                                 address.getLength()) < 0) {
        DWORD e = GetLastError();
        report("bind", address.getPort(), e);
        setErrorCode(e);
        return;
    }
    if (WSAInterface::get().listen(getHandle(), backlog) < 0) {
        DWORD e = GetLastError();
        report("listen", address.getPort(), e);
        setErrorCode(e);
    }
}

TCPServerSocket::~TCPServerSocket() = default;

unsigned short TCPServerSocket::getPort() const {
    return getAddress().getPort();
}

SocketAddress TCPServerSocket::getAddress() const {
    sockaddr_storage address{};
    int length = sizeof address;
    // A socket that is not bound (or not a socket) has no address: a question, not a failure.
    if (WSAInterface::get().getsockname(getHandle(), reinterpret_cast<sockaddr*>(&address),
                                        &length) != 0)
        return SocketAddress();
    return SocketAddress::fromSockaddr(&address, length);
}

} // namespace ostrel::io
