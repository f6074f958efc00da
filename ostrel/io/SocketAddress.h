#ifndef OSTREL_IO_SOCKETADDRESS_H
#define OSTREL_IO_SOCKETADDRESS_H

#include "ostrel/Export.h"

#include <string>
#include <vector>

namespace ostrel::io {

/// One IPv4 or IPv6 socket address with its port: a sockaddr_in or sockaddr_in6 kept as bytes, so
/// that this header needs no Windows Sockets header. A default-constructed address is empty
/// (family 0) and no socket call accepts it.
class OSTREL_API SocketAddress {
public:
    /// The address families, as AF_INET and AF_INET6 have them on Windows (enumerators, so that
    /// binding one to a reference imports nothing from the library).
    enum : int { ipv4Family = 2, ipv6Family = 23 };

    /// An empty address.
    SocketAddress() = default;

    /// address in host byte order (INADDR_LOOPBACK, INADDR_ANY), port in host byte order.
    static SocketAddress ipv4(unsigned long address, unsigned short port);
    /// The 16 address bytes in network order ({0, ..., 0, 1} is ::1).
    static SocketAddress ipv6(const unsigned char (&address)[16], unsigned short port,
                              unsigned long scopeId = 0);
    static SocketAddress ipv4Loopback(unsigned short port); ///< 127.0.0.1
    static SocketAddress ipv6Loopback(unsigned short port); ///< ::1
    static SocketAddress ipv4Any(unsigned short port);      ///< 0.0.0.0
    static SocketAddress ipv6Any(unsigned short port);      ///< ::
    /// A copy of a sockaddr_in or sockaddr_in6 of length bytes; empty for anything else.
    static SocketAddress fromSockaddr(const void* sockaddr, int length);
    /// Numeric text only ("127.0.0.1", "::1", "fe80::1%3"); false, address left as it was, for
    /// anything else (text that is not UTF-8 included). Names are resolved with resolve().
    static bool fromText(const char* text, unsigned short port, SocketAddress& address);

    /// Every address of host (UTF-8: a name, one from the hosts file, or numeric text of either
    /// family) for port, through GetAddrInfoW, in the order the system prefers; family 0 asks for
    /// both, ipv4Family or ipv6Family for one. Returns 0 and fills addresses (replacing what they
    /// held), or returns the Windows Sockets error (11001: no such host, also for numeric text of
    /// the other family) and leaves them empty. The code is always a Windows Sockets one (or 8,
    /// out of memory), also where the system answers otherwise, as under Wine; a host that is not
    /// UTF-8 is refused with ERROR_NO_UNICODE_TRANSLATION (1113) before any lookup.
    static unsigned long resolve(const char* host, unsigned short port,
                                 std::vector<SocketAddress>& addresses, int family = 0);

    /// ipv4Family, ipv6Family, or 0 for an empty address.
    int getFamily() const;
    /// No address: default-made, or from input that was none.
    bool isEmpty() const { return length == 0; }
    ///@{
    /// Of that family.
    bool isIPv4() const { return getFamily() == ipv4Family; }
    bool isIPv6() const { return getFamily() == ipv6Family; }
    ///@}
    /// In host byte order; 0 for an empty address.
    unsigned short getPort() const;
    /// port in host byte order; nothing for an empty address.
    void setPort(unsigned short port);
    ///@{
    /// The sockaddr the socket calls take, and its length in bytes (16, 28, or 0 when empty).
    const void* getSockaddr() const { return storage; }
    int getLength() const { return length; }
    ///@}
    /// "127.0.0.1:8080", "[::1]:8080"; empty text for an empty address.
    std::string toText() const;

    ///@{
    /// The same sockaddr bytes: family, address and port (for IPv6 also flow information and
    /// scope).
    bool operator==(const SocketAddress& other) const;
    bool operator!=(const SocketAddress& other) const { return !(*this == other); }
    ///@}

private:
    // Large and aligned enough for a sockaddr_in6 (28 bytes).
    alignas(8) unsigned char storage[28] = {};
    int length = 0;
};

} // namespace ostrel::io

#endif
