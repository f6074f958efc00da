#ifndef OSTREL_IO_TCPCLIENTSOCKET_H
#define OSTREL_IO_TCPCLIENTSOCKET_H

/// \file
/// The constructor takes an in_addr by value, so this header includes <winsock2.h> (and with it
/// windows.h): include it before any windows.h, or define WIN32_LEAN_AND_MEAN.
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPConnector.h"
#include "ostrel/io/TCPSocket.h"

#include <winsock2.h>

namespace ostrel::io {

/// The client end of a TCP connection: a TCPSocket over a new socket with the connector that
/// connects it. Constructing it does not connect; call connector.connect() until it returns true.
///
/// Which address to give it:
/// - Dotted IPv4 text that the program itself wrote (a configuration value): str2address. It does
///   no lookup, and its answer for text that is not an address, INADDR_NONE, is also the address
///   of 255.255.255.255, so it cannot tell a mistake.
/// - A host name, or text that may not be an address: resolve(host, address) for IPv4 only, with
///   a failure of its own (11001: no such host).
/// - Both families: SocketAddress::resolve(host, port, addresses) gives IPv4 and IPv6 addresses
///   in the order the system prefers (on current Windows "localhost" is ::1 first); construct a
///   TCPClientSocket for each in turn until one connects:
///
///     std::vector<SocketAddress> addresses;
///     if (SocketAddress::resolve("localhost", port, addresses) == 0)
///         for (const SocketAddress& address : addresses) {
///             auto client = std::make_unique<TCPClientSocket>(address, nullptr, 4096, 4096);
///             if (client->connector.connect())
///                 return client;  // else client->getErrorCode() says why, 10061: refused
///         }
class OSTREL_API TCPClientSocket : public TCPSocket {
public:
    /// address in network byte order (see str2address), port in host byte order; a buffer size of
    /// 0 means no buffer in that direction.
    TCPClientSocket(in_addr address, unsigned short port, Waiter* waiter,
                    unsigned long long readingBufferSize, unsigned long long writingBufferSize);
    /// An IPv4 or IPv6 server address with its port; the socket is made for its family.
    TCPClientSocket(const SocketAddress& address, Waiter* waiter,
                    unsigned long long readingBufferSize, unsigned long long writingBufferSize);
    ~TCPClientSocket() override;

    /// The address of dotted-decimal text (inet_addr); INADDR_NONE, all bits set, when the text is
    /// not one.
    static in_addr str2address(const char* text);
    /// The first IPv4 address of host (UTF-8: a name, a name in the hosts file, or dotted text)
    /// through SocketAddress::resolve, in network byte order as the constructor takes it. Returns
    /// 0, or the Windows Sockets error (11001: no such host; 1113 for a host that is not UTF-8)
    /// with address left as it was.
    static unsigned long resolve(const char* host, in_addr& address);

    /// Connects this socket to the server address it was made for.
    TCPConnector connector;

protected:
    bool endConnect() override;
};

} // namespace ostrel::io

#endif
