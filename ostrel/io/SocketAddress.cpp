/*
 * Builds, parses, resolves and prints IPv4 and IPv6 socket addresses. Whether the input is raw
 * address bytes, numeric text or a host name, it ends up as a sockaddr handed to fromSockaddr(),
 * the one place that sets length, so an address is either empty or one complete sockaddr_in or
 * sockaddr_in6. Port and address stay in network byte order inside storage and are converted on
 * the way in and out. Text and names both go through GetAddrInfoW, which is given no service, so
 * the port is put in afterwards with setPort().
 */
#include "ostrel/io/SocketAddress.h"

#include "ostrel/io/WSAInterface.h"

#include "ostrel/internal/Utf8.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace ostrel::io {

// The header spells these numbers out, while getFamily() returns the stored AF_ value: isIPv4()
// and isIPv6() are right only as long as the two agree.
static_assert(SocketAddress::ipv4Family == AF_INET, "AF_INET");
static_assert(SocketAddress::ipv6Family == AF_INET6, "AF_INET6");
// 28 and 8 repeat the size and alignment of storage in the header; fromSockaddr() copies up to a
// whole sockaddr_in6 into it, so they must change together.
static_assert(sizeof(sockaddr_in6) <= 28 && alignof(sockaddr_in6) <= 8, "sockaddr_in6 fits");

namespace {

// The list GetAddrInfoW made, freed once.
class AddressInfoList {
public:
    AddressInfoList() = default;
    ~AddressInfoList() {
        if (list != nullptr)
            WSAInterface::get().freeAddrInfoW(list);
    }
    // A copy would hold the same list and free it a second time.
    AddressInfoList(const AddressInfoList&) = delete;
    AddressInfoList& operator=(const AddressInfoList&) = delete;

    ADDRINFOW* list = nullptr;
};

// GetAddrInfoW's answer as a Windows Sockets code. Windows answers one (or 8, out of memory), but
// Wine passes the host's own codes through, which are negative (-9: no address of the asked
// family): those are mapped to the code Windows documents for the same case, and anything else
// outside the Windows Sockets range to WSAHOST_NOT_FOUND.
unsigned long addressInfoError(int error) {
    // WSABASEERR is 10000, so 10000 to 11999 pass unchanged, 11001 among them; -9 goes on to the
    // switch and becomes WSAHOST_NOT_FOUND.
    if (error == WSA_NOT_ENOUGH_MEMORY || (error >= WSABASEERR && error < WSABASEERR + 2000))
        return static_cast<unsigned long>(error);
    switch (error) {
    case -1: // bad flags
        return WSAEINVAL;
    case -3: // try again
        return WSATRY_AGAIN;
    case -4: // non-recoverable failure
        return WSANO_RECOVERY;
    case -6: // family not supported
        return WSAEAFNOSUPPORT;
    case -7: // socket type not supported
        return WSAESOCKTNOSUPPORT;
    case -8: // service not known
        return WSATYPE_NOT_FOUND;
    case -10: // out of memory
        return WSA_NOT_ENOUGH_MEMORY;
    default: // -2 no such name, -5 no data, -9 no address of the family, and the rest
        return WSAHOST_NOT_FOUND;
    }
}

} // namespace

SocketAddress SocketAddress::ipv4(unsigned long address, unsigned short port) {
    // Zeroed because operator== compares the raw bytes, the unused sin_zero included.
    sockaddr_in value{};
    value.sin_family = AF_INET;
    value.sin_port = htons(port);
    // INADDR_LOOPBACK arrives as 0x7F000001 and is stored as the bytes 7F 00 00 01.
    value.sin_addr.s_addr = htonl(address);
    return fromSockaddr(&value, sizeof value);
}

SocketAddress SocketAddress::ipv6(const unsigned char (&address)[16], unsigned short port,
                                  unsigned long scopeId) {
    sockaddr_in6 value{};
    value.sin6_family = AF_INET6;
    value.sin6_port = htons(port);
    // address is a reference to an array, so sizeof gives 16; for a plain pointer parameter it
    // would give the pointer's size.
    std::memcpy(&value.sin6_addr, address, sizeof address);
    value.sin6_scope_id = scopeId;
    return fromSockaddr(&value, sizeof value);
}

SocketAddress SocketAddress::ipv4Loopback(unsigned short port) {
    return ipv4(INADDR_LOOPBACK, port);
}

SocketAddress SocketAddress::ipv6Loopback(unsigned short port) {
    const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ipv6(loopback, port);
}

SocketAddress SocketAddress::ipv4Any(unsigned short port) {
    return ipv4(INADDR_ANY, port);
}

SocketAddress SocketAddress::ipv6Any(unsigned short port) {
    const unsigned char any[16] = {};
    return ipv6(any, port);
}

SocketAddress SocketAddress::fromSockaddr(const void* sockaddr, int length) {
    SocketAddress address;
    // Checked before the family is read, so that read stays within the caller's bytes.
    if (sockaddr == nullptr || length < static_cast<int>(sizeof(sockaddr_in)))
        return address;
    ADDRESS_FAMILY family;
    std::memcpy(&family, sockaddr, sizeof family);
    // An AF_INET6 family with a length of 16 needs 28 and gives an empty address; AF_INET in a
    // 128-byte sockaddr_storage passes, and just its first 16 bytes are copied.
    int needed = family == AF_INET    ? static_cast<int>(sizeof(sockaddr_in))
                 : family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                      : 0;
    if (needed == 0 || length < needed)
        return address;
    std::memcpy(address.storage, sockaddr, static_cast<size_t>(needed));
    address.length = needed;
    return address;
}

bool SocketAddress::fromText(const char* text, unsigned short port, SocketAddress& address) {
    std::wstring wide;
    if (text == nullptr || utf8::toWide(text, wide) != 0)
        return false;
    ADDRINFOW hints{};
    // Numeric text is only parsed: a name fails here instead of starting a lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    AddressInfoList found;
    if (WSAInterface::get().getAddrInfoW(wide.c_str(), nullptr, &hints, &found.list) != 0 ||
        found.list == nullptr)
        return false;
    // Numeric text stands for one address, so the first entry is enough. It is kept in a local
    // until nothing can fail any more, which leaves the caller's address untouched on false.
    SocketAddress parsed =
        fromSockaddr(found.list->ai_addr, static_cast<int>(found.list->ai_addrlen));
    if (parsed.isEmpty())
        return false;
    parsed.setPort(port);
    address = parsed;
    return true;
}

unsigned long SocketAddress::resolve(const char* host, unsigned short port,
                                     std::vector<SocketAddress>& addresses, int family) {
    // Cleared before the first return, so that every error leaves the list empty.
    addresses.clear();
    std::wstring wide;
    if (host == nullptr)
        return WSAHOST_NOT_FOUND;
    if (unsigned long e = utf8::toWide(host, wide))
        return e;
    ADDRINFOW hints{};
    hints.ai_family = family;
    // Without a socket type the system may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddressInfoList found;
    // GetAddrInfoW returns its error itself (on Windows also the thread's last error).
    int error = WSAInterface::get().getAddrInfoW(wide.c_str(), nullptr, &hints, &found.list);
    if (error != 0)
        return addressInfoError(error);
    for (const ADDRINFOW* entry = found.list; entry != nullptr; entry = entry->ai_next) {
        SocketAddress address = fromSockaddr(entry->ai_addr, static_cast<int>(entry->ai_addrlen));
        if (address.isEmpty() || (family != 0 && address.getFamily() != family))
            continue;
        // Must come before the comparison: the addresses already kept carry the port, so for port
        // 80 a repeated entry still at port 0 would match none of them.
        address.setPort(port);
        // The first occurrence stays and later ones are dropped, which keeps the system's order:
        // A, B, A becomes A, B.
        bool seen = false;
        for (const SocketAddress& earlier : addresses)
            seen = seen || earlier == address;
        if (!seen)
            addresses.push_back(address);
    }
    // The lookup may succeed and still leave nothing after the filter; 0 therefore means at least
    // one address.
    return addresses.empty() ? static_cast<unsigned long>(WSANO_DATA) : 0;
}

int SocketAddress::getFamily() const {
    if (length == 0)
        return 0;
    ADDRESS_FAMILY family;
    std::memcpy(&family, storage, sizeof family);
    return family;
}

unsigned short SocketAddress::getPort() const {
    if (length == 0)
        return 0;
    // sin_port and sin6_port share their place, right after the family.
    u_short port;
    std::memcpy(&port, storage + offsetof(sockaddr_in, sin_port), sizeof port);
    return ntohs(port);
}

void SocketAddress::setPort(unsigned short port) {
    if (length == 0)
        return;
    u_short value = htons(port);
    std::memcpy(storage + offsetof(sockaddr_in, sin_port), &value, sizeof value);
}

std::string SocketAddress::toText() const {
    if (length == 0)
        return std::string();
    char host[INET6_ADDRSTRLEN + 16] = {};
    // The address bytes lie at different offsets, 4 in a sockaddr_in and 8 in a sockaddr_in6,
    // where the flow information comes first.
    const void* bytes = isIPv4()
                            ? static_cast<const void*>(storage + offsetof(sockaddr_in, sin_addr))
                            : static_cast<const void*>(storage + offsetof(sockaddr_in6, sin6_addr));
    // Some MinGW headers declare the address bytes non-const.
    if (inet_ntop(getFamily(), const_cast<void*>(bytes), host, sizeof host) == nullptr)
        return std::string();
    // Beyond host and its terminator, the longest text adds two brackets, a percent sign with a
    // 10-digit scope and a colon with a 5-digit port: 19 characters, within the 24.
    char text[sizeof host + 24];
    if (isIPv4()) {
        std::snprintf(text, sizeof text, "%s:%u", host, getPort());
    } else {
        sockaddr_in6 value;
        std::memcpy(&value, storage, sizeof value);
        // inet_ntop gets the address bytes alone, so the scope is added here: fe80::1 with scope 3
        // and port 80 gives [fe80::1%3]:80.
        if (value.sin6_scope_id != 0)
            std::snprintf(text, sizeof text, "[%s%%%lu]:%u", host, value.sin6_scope_id, getPort());
        else
            std::snprintf(text, sizeof text, "[%s]:%u", host, getPort());
    }
    return text;
}

// Equal lengths are required first, so memcmp covers the same extent in both; two empty addresses
// compare 0 bytes and are equal.
bool SocketAddress::operator==(const SocketAddress& other) const {
    return length == other.length &&
           std::memcmp(storage, other.storage, static_cast<size_t>(length)) == 0;
}

} // namespace ostrel::io
