// TCP: Windows Sockets start-up, socket streams, servers, acceptors, clients and connectors, over
// real sockets on 127.0.0.1 and ::1 (every test that applies to both families runs over both),
// with a Waiter and without; addresses, name resolution and dual-stack servers.
#include "ostrel/ErrorText.h"
#include "ostrel/Log.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/SocketEventFactory.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// A port held by a socket of the test's own: bound with SO_EXCLUSIVEADDRUSE, which keeps every
// other socket from binding it, and never listening, so that connections are refused. By default
// an ephemeral port of every IPv4 interface.
class HeldPort {
public:
    explicit HeldPort(const SocketAddress& at = SocketAddress::ipv4Any(0)) {
        WSAInterface::get();
        socket = ::socket(at.getFamily(), SOCK_STREAM, 0);
        int one = 1;
        EXPECT_EQ(setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                             reinterpret_cast<const char*>(&one), sizeof one),
                  0)
            << GetLastError();
        if (bind(socket, static_cast<const sockaddr*>(at.getSockaddr()), at.getLength()) != 0) {
            bindError = GetLastError();
            return;
        }
        sockaddr_storage address{};
        int length = sizeof address;
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = SocketAddress::fromSockaddr(&address, length).getPort();
    }
    ~HeldPort() { closesocket(socket); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    SOCKET socket;
    unsigned short port = 0;
    unsigned long bindError = 0;
};

// The line a server's failed set-up step writes: the step, the port, what its code means.
std::string setUpMessage(const std::string& step, unsigned short port, const Failable& server) {
    return "TCPServerSocket: " + step + " failed: port " + std::to_string(port) + ": " +
           ostrel::errorText(server.getErrorCode()) + " (" + std::to_string(server.getErrorCode()) +
           ")\n";
}

// Fills the listen queue of a server made with a backlog of 5 that accepts nothing, so that
// further attempts to connect to it stay under way: Linux (under Wine) queues backlog + 1
// connections and drops the connection requests beyond, which the client sends again a second
// later.
testing::AssertionResult fillListenQueue(int family, TCPServerSocket& server, Waiter& waiter,
                                         std::vector<std::unique_ptr<TCPClientSocket>>& queued) {
    while (queued.size() < 6) {
        queued.push_back(loopbackClient(family, server.getPort(), &waiter, 16, 16));
        testing::AssertionResult connected = connectWithin(*queued.back());
        if (!connected)
            return connected << " (queued client " << queued.size() << ")";
    }
    return testing::AssertionSuccess();
}

// A server on an ephemeral port of the family's loopback address, a client connected to it and
// the server's end of the connection, all with waiter or all without a Waiter.
struct Connection {
    Connection(int family, Waiter* waiter, unsigned long long readingBufferSize = 4096,
               unsigned long long writingBufferSize = 4096)
        : server(loopbackServer(family, waiter)),
          client(loopbackClient(family, server->getPort(), waiter, readingBufferSize,
                                writingBufferSize)) {
        EXPECT_FALSE(server->failed()) << server->getErrorCode();
        if (waiter != nullptr) {
            EXPECT_TRUE(connectWithin(*client));
            EXPECT_TRUE(acceptWithin(*server));
        } else {
            // Without a Waiter accept() blocks until a client has connected.
            Watchdog watchdog(20, "a blocking accept and connect");
            bool accepted = false;
            std::thread acceptor([&] { accepted = server->acceptor.accept(); });
            EXPECT_TRUE(client->connector.connect()) << client->getErrorCode();
            acceptor.join();
            EXPECT_TRUE(accepted) << server->getErrorCode();
        }
        accepted.reset(server->acceptor.getAcceptedBufferedStream(nullptr));
        EXPECT_NE(accepted, nullptr);
    }

    // Over IPv4.
    explicit Connection(Waiter* waiter) : Connection(SocketAddress::ipv4Family, waiter) {}

    std::unique_ptr<TCPServerSocket> server;
    std::unique_ptr<TCPClientSocket> client;
    std::unique_ptr<BufferedStream> accepted;
};

// Counts the WSACleanup calls that succeed until Windows Sockets is no longer started, which is
// the number of start-ups still in force in this process.
int cleanUpAll() {
    int count = 0;
    while (WSACleanup() == 0)
        ++count;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSANOTINITIALISED));
    return count;
}

// A test over one loopback family.
class OverFamily : public testing::TestWithParam<int> {
protected:
    int family() const { return GetParam(); }
};

std::string nameOfFamily(const testing::TestParamInfo<int>& info) {
    return familyName(info.param);
}

// A test over one loopback family, with a Waiter or without.
class OverFamilyAndWaiter : public testing::TestWithParam<std::tuple<int, bool>> {
protected:
    int family() const { return std::get<0>(GetParam()); }
    Waiter* waiter() { return std::get<1>(GetParam()) ? &waiterStorage : nullptr; }
    Waiter waiterStorage;
};

std::string nameOfFamilyAndWaiter(const testing::TestParamInfo<std::tuple<int, bool>>& info) {
    return familyName(std::get<0>(info.param)) +
           (std::get<1>(info.param) ? "WithWaiter" : "WithoutWaiter");
}

} // namespace

#define OVER_BOTH_FAMILIES(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Loopback, suite, testing::ValuesIn(loopbackFamilies), nameOfFamily)
#define OVER_BOTH_FAMILIES_AND_WAITERS(suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Loopback, suite, testing::Combine(testing::ValuesIn(loopbackFamilies), testing::Bool()),   \
        nameOfFamilyAndWaiter)

// ---- Byte streams over TCP, with one Waiter and without

class TCPExchange : public OverFamilyAndWaiter {};
OVER_BOTH_FAMILIES_AND_WAITERS(TCPExchange);

TEST_P(TCPExchange, BytesBothWaysAcrossManyBufferFulls) {
    Connection c(family(), waiter());
    ASSERT_NE(c.accepted, nullptr);
    const std::size_t size = 1 << 20;
    SendBytes up(*c.client, pattern(size, 1), "client to server: sending");
    ReceiveBytes upReceived(*c.accepted, size, "client to server: receiving");
    SendBytes down(*c.accepted, pattern(size, 2), "server to client: sending");
    ReceiveBytes downReceived(*c.client, size, "server to client: receiving");
    if (waiter() != nullptr) {
        ASSERT_TRUE(runTransfers(waiter(), {&up, &upReceived, &down, &downReceived}));
    } else {
        // Blocking transfers need the other end on a thread of its own.
        Watchdog watchdog(20, "the blocking transfers");
        testing::AssertionResult sent = testing::AssertionSuccess();
        std::thread client([&] { sent = runTransfers(nullptr, {&up}); });
        testing::AssertionResult received = runTransfers(nullptr, {&upReceived});
        client.join();
        ASSERT_TRUE(sent);
        ASSERT_TRUE(received);
        std::thread server([&] { sent = runTransfers(nullptr, {&down}); });
        received = runTransfers(nullptr, {&downReceived});
        server.join();
        ASSERT_TRUE(sent);
        ASSERT_TRUE(received);
    }
    EXPECT_TRUE(upReceived.received == up.data);
    EXPECT_TRUE(downReceived.received == down.data);
}

// One write of a buffer far larger than the socket's send buffer: overlapped WriteFile would
// stall here under Wine; the stream sends with WSASend.
TEST_P(TCPExchange, BulkTransferThroughTheWritingBuffer) {
    const std::size_t size = 48u << 20;
    Connection c(family(), waiter(), 4096, size);
    ASSERT_NE(c.accepted, nullptr);
    SendBytes bulk(*c.client, pattern(size, 3), "bulk: sending");
    ReceiveBytes received(*c.accepted, size, "bulk: receiving");
    if (waiter() != nullptr) {
        ASSERT_TRUE(runTransfers(waiter(), {&bulk, &received}));
    } else {
        Watchdog watchdog(40, "the blocking bulk transfer");
        testing::AssertionResult sent = testing::AssertionSuccess();
        std::thread client([&] { sent = runTransfers(nullptr, {&bulk}); });
        testing::AssertionResult got = runTransfers(nullptr, {&received});
        client.join();
        ASSERT_TRUE(sent);
        ASSERT_TRUE(got);
    }
    EXPECT_TRUE(received.received == bulk.data);
}

// ---- Connecting

// Data-stream items across a connection: a thread echoes every string and value back, each
// end waiting on a Waiter of its own.
class TCPDataStream : public OverFamily {};
OVER_BOTH_FAMILIES(TCPDataStream);

TEST_P(TCPDataStream, StringsAndValuesTravelBothWays) {
    Waiter serverWaiter, clientWaiter;
    std::unique_ptr<TCPServerSocket> server = loopbackServer(family(), &serverWaiter);
    auto client = loopbackClient(family(), server->getPort(), &clientWaiter, 4096, 4096);
    ASSERT_TRUE(connectWithin(*client));
    std::unique_ptr<BufferedStream> accepted = takeAccepted(*server);
    ASSERT_NE(accepted, nullptr);

    Watchdog watchdog(30, "the data-stream exchange over TCP");
    unsigned long echoError = 0;
    std::thread echo([&] {
        DataStream d(*accepted);
        for (;;) {
            std::string s = d.readString();
            std::int64_t v = d.readInt64();
            if (!d.isUsable() || !d.writeString(s) || !d.writeInt64(v + 1) || !d.flush())
                break;
        }
        echoError = d.getErrorCode();
    });
    {
        DataStream d(*client);
        for (int i = 0; i < 40; ++i) {
            const std::string s = pattern(static_cast<size_t>(i) * 997, i);
            ASSERT_TRUE(d.writeString(s) && d.writeInt64(-i) && d.flush()) << d.getErrorCode();
            EXPECT_EQ(d.readString(), s) << "string " << i;
            EXPECT_EQ(d.readInt64(), 1 - i);
            ASSERT_TRUE(d.isUsable()) << d.getErrorCode();
        }
    }
    client.reset(); // the echo thread's next read sees the end of the stream
    echo.join();
    EXPECT_EQ(echoError, 0u);
}

TEST(TCPClientSocket, Str2addressGivesTheAddressInNetworkByteOrder) {
    struct Case {
        const char* text;
        unsigned char bytes[4];
    } cases[] = {
        {"127.0.0.1", {127, 0, 0, 1}},
        {"192.168.10.200", {192, 168, 10, 200}},
        {"not an address", {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        in_addr address = TCPClientSocket::str2address(c.text);
        EXPECT_EQ(std::memcmp(&address, c.bytes, 4), 0) << c.text;
    }
}

// ---- Addresses: SocketAddress, name resolution, IPv6 and dual stack

TEST(SocketAddress, EachKindHasItsFamilyLengthAndTextAndCopiesEqual) {
    struct Case {
        const char* what;
        SocketAddress address;
        int family;
        int length;
        const char* text;
    } cases[] = {
        {"ipv4Loopback", SocketAddress::ipv4Loopback(8080), SocketAddress::ipv4Family, 16,
         "127.0.0.1:8080"},
        {"ipv4 of host order", SocketAddress::ipv4(0xC0A80AC8ul, 1), SocketAddress::ipv4Family, 16,
         "192.168.10.200:1"},
        {"ipv4Any", SocketAddress::ipv4Any(0), SocketAddress::ipv4Family, 16, "0.0.0.0:0"},
        {"ipv6Loopback", SocketAddress::ipv6Loopback(65535), SocketAddress::ipv6Family, 28,
         "[::1]:65535"},
        {"ipv6Any", SocketAddress::ipv6Any(80), SocketAddress::ipv6Family, 28, "[::]:80"},
        {"empty", SocketAddress(), 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.address.getFamily(), c.family);
        EXPECT_EQ(c.address.getLength(), c.length);
        EXPECT_EQ(c.address.toText(), c.text);
        EXPECT_EQ(c.address.isEmpty(), c.length == 0);
        SocketAddress copy = SocketAddress::fromSockaddr(c.address.getSockaddr(), c.length);
        EXPECT_EQ(copy, c.address);
    }
    // The port in network byte order, where sockaddr_in and sockaddr_in6 keep it.
    SocketAddress v6 = SocketAddress::ipv6Loopback(8080);
    const auto* bytes = static_cast<const unsigned char*>(v6.getSockaddr());
    EXPECT_EQ(bytes[2], 0x1F);
    EXPECT_EQ(bytes[3], 0x90);
    v6.setPort(443);
    EXPECT_EQ(v6.getPort(), 443);
    EXPECT_NE(v6, SocketAddress::ipv6Loopback(444));
    // Something that is neither family, or too short, gives an empty address.
    sockaddr_in unknown{};
    unknown.sin_family = AF_UNIX;
    EXPECT_TRUE(SocketAddress::fromSockaddr(&unknown, sizeof unknown).isEmpty());
    EXPECT_TRUE(SocketAddress::fromSockaddr(v6.getSockaddr(), 16).isEmpty());
    EXPECT_TRUE(SocketAddress::fromSockaddr(nullptr, 28).isEmpty());
}

TEST(SocketAddress, FromTextTakesNumericAddressesOnly) {
    struct Case {
        const char* text;
        bool parsed;
        const char* expected;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1:7"},
        {"::1", true, "[::1]:7"},
        {"fe80::1%3", true, "[fe80::1%3]:7"},
        {"0:0:0:0:0:0:0:1", true, "[::1]:7"},
        {"localhost", false, ""},
        {"not an address", false, ""},
        {"", false, ""},
        {"1.2.3.4.5", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddress address = SocketAddress::ipv4Any(1);
        EXPECT_EQ(SocketAddress::fromText(c.text, 7, address), c.parsed);
        EXPECT_EQ(address.toText(), c.parsed ? c.expected : "0.0.0.0:1");
    }
}

// Resolution: a name from the hosts file, numeric text of both families, a family the text is
// not of, and a name nobody knows (which fails within milliseconds here, without a network).
TEST(SocketAddress, ResolveGivesTheAddressesOrAnError) {
    struct Case {
        const char* host;
        int family;
        bool found;
        const char* only; // the one address expected, or null for "loopback addresses"
    } cases[] = {
        {"localhost", 0, true, nullptr},
        {"localhost", SocketAddress::ipv4Family, true, "127.0.0.1:99"},
        {"127.0.0.1", 0, true, "127.0.0.1:99"},
        {"::1", 0, true, "[::1]:99"},
        {"::1", SocketAddress::ipv6Family, true, "[::1]:99"},
        {"::1", SocketAddress::ipv4Family, false, nullptr},
        {"no-such-host.invalid", 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ", family " + std::to_string(c.family));
        std::vector<SocketAddress> addresses(3);
        unsigned long error = SocketAddress::resolve(c.host, 99, addresses, c.family);
        if (!c.found) {
            // A Windows Sockets code, also where getaddrinfo answers otherwise (Wine: -9).
            EXPECT_EQ(error, static_cast<unsigned long>(WSAHOST_NOT_FOUND));
            EXPECT_TRUE(addresses.empty());
            continue;
        }
        ASSERT_EQ(error, 0u);
        ASSERT_FALSE(addresses.empty());
        if (c.only != nullptr) {
            ASSERT_EQ(addresses.size(), 1u);
            EXPECT_EQ(addresses[0].toText(), c.only);
        }
        for (const SocketAddress& a : addresses)
            EXPECT_TRUE(a.toText() == "127.0.0.1:99" || a.toText() == "[::1]:99") << a.toText();
    }
    std::vector<SocketAddress> none;
    EXPECT_EQ(SocketAddress::resolve("no-such-host.invalid", 1, none),
              static_cast<unsigned long>(WSAHOST_NOT_FOUND));
}

TEST(TCPClientSocket, ResolveTakesNamesAndDottedTextAndFailsDistinctly) {
    struct Case {
        const char* host;
        unsigned long error; // 0, or the error expected
        unsigned char bytes[4];
    } cases[] = {
        {"localhost", 0, {127, 0, 0, 1}},
        {"127.0.0.1", 0, {127, 0, 0, 1}},
        {"192.168.10.200", 0, {192, 168, 10, 200}},
        {"255.255.255.255", 0, {255, 255, 255, 255}},
        {"::1", WSAHOST_NOT_FOUND, {}},
        {"no-such-host.invalid", WSAHOST_NOT_FOUND, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        in_addr address = TCPClientSocket::str2address("1.2.3.4");
        unsigned long error = TCPClientSocket::resolve(c.host, address);
        if (c.error == 0) {
            EXPECT_EQ(error, 0u);
            EXPECT_EQ(std::memcmp(&address, c.bytes, 4), 0);
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(address.s_addr, TCPClientSocket::str2address("1.2.3.4").s_addr)
                << "the address changed on failure";
        }
    }
}

// A client given several addresses tries them in turn: the first refuses, the second (of the
// other family) takes it.
TEST(TCPClientSocket, ClientTriesTheAddressesInTurn) {
    HeldPort held(SocketAddress::ipv4Loopback(0));
    ASSERT_EQ(held.bindError, 0u);
    Waiter waiter;
    TCPServerSocket server(SocketAddress::ipv6Loopback(0), &waiter);
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    const SocketAddress candidates[] = {SocketAddress::ipv4Loopback(held.port),
                                        SocketAddress::ipv6Loopback(server.getPort())};
    std::unique_ptr<TCPClientSocket> client;
    std::vector<unsigned long> errors;
    for (const SocketAddress& address : candidates) {
        client = std::make_unique<TCPClientSocket>(address, nullptr, 64, 64);
        if (client->connector.connect())
            break;
        errors.push_back(client->getErrorCode());
        client.reset();
    }
    ASSERT_NE(client, nullptr) << "no address took the connection";
    EXPECT_EQ(errors, std::vector<unsigned long>{WSAECONNREFUSED});
    EXPECT_EQ(client->connector.getAddress(), candidates[1]);
    EXPECT_TRUE(acceptWithin(server));
}

// An IPv6 server takes IPv4 clients too only when made dual-stack; getPort() and getAddress()
// answer for IPv6 as for IPv4.
TEST(TCPServerSocket, DualStackTakesBothFamiliesAndIPv6OnlyRefusesIPv4) {
    for (bool dualStack : {true, false}) {
        SCOPED_TRACE(dualStack ? "dual stack" : "IPv6 only");
        Waiter waiter, clients;
        std::unique_ptr<TCPServerSocket> server;
        std::unique_ptr<HeldPort> heldIPv4;
        // IPv6 only: the same IPv4 port must stay free for a socket of the test's own, which
        // holds it so that no other server can answer there. A few tries, in case another
        // process already has that IPv4 port.
        for (int attempt = 0; attempt < 10; ++attempt) {
            server = std::make_unique<TCPServerSocket>(
                SocketAddress::ipv6Any(0), &waiter, TCPServerSocket::maxBacklog,
                dualStack ? TCPServerSocket::Stack::dual : TCPServerSocket::Stack::ipv6Only);
            ASSERT_FALSE(server->failed()) << server->getErrorCode();
            if (dualStack)
                break;
            heldIPv4 = std::make_unique<HeldPort>(SocketAddress::ipv4Any(server->getPort()));
            if (heldIPv4->bindError == 0)
                break;
        }
        ASSERT_TRUE(dualStack || heldIPv4->bindError == 0) << heldIPv4->bindError;
        unsigned short port = server->getPort();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(server->getAddress().isIPv6());
        EXPECT_EQ(server->getAddress().toText(), "[::]:" + std::to_string(port));

        TCPClientSocket v6(SocketAddress::ipv6Loopback(port), &clients, 16, 16);
        ASSERT_TRUE(connectWithin(v6));
        ASSERT_TRUE(acceptWithin(*server));
        std::unique_ptr<BufferedStream> fromV6(server->acceptor.getAcceptedBufferedStream(nullptr));

        TCPClientSocket v4(SocketAddress::ipv4Loopback(port), &clients, 16, 16);
        testing::AssertionResult connected = connectWithin(v4);
        if (!dualStack) {
            EXPECT_FALSE(connected);
            EXPECT_EQ(v4.getErrorCode(), static_cast<unsigned long>(WSAECONNREFUSED));
            continue;
        }
        ASSERT_TRUE(connected);
        ASSERT_TRUE(acceptWithin(*server));
        std::unique_ptr<BufferedStream> fromV4(server->acceptor.getAcceptedBufferedStream(nullptr));
        SendBytes a(v6, "six"), b(v4, "four");
        ReceiveBytes atV6(*fromV6, 3), atV4(*fromV4, 4);
        ASSERT_TRUE(runTransfers(&clients, {&a, &b}));
        ASSERT_TRUE(runTransfers(&waiter, {&atV6, &atV4}));
        EXPECT_EQ(atV6.received, "six");
        EXPECT_EQ(atV4.received, "four");
    }
}

class TCPRefused : public OverFamilyAndWaiter {};
OVER_BOTH_FAMILIES_AND_WAITERS(TCPRefused);

// A refused attempt ends as a failure with 10061 and is never reported as a connection, however
// often connect() is called on the way.
TEST_P(TCPRefused, ConnectionToAPortWithoutListenerFailsWith10061) {
    HeldPort held(anyAddress(family(), 0));
    ASSERT_EQ(held.bindError, 0u) << "the test could not hold a port";
    TCPClientSocket client(loopbackAddress(family(), held.port), waiter(), 4096, 4096);
    for (int waits = 0; !client.failed(); ++waits) {
        ASSERT_FALSE(client.connector.connect()) << "a refused connection was reported as made";
        if (client.failed())
            break;
        ASSERT_NE(waiter(), nullptr) << "a blocking connect came back pending";
        EXPECT_EQ(client.connector.getOverlapped()->getWaiter(), waiter());
        ASSERT_LT(waits, 100);
        ASSERT_TRUE(waiter()->wait(waitLimitMs)) << "the refused attempt did not end in time";
    }
    EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(WSAECONNREFUSED));
    EXPECT_FALSE(client.connector.connect());
    EXPECT_FALSE(client.connector.isConnected());
    EXPECT_EQ(waiterStorage.getNumEvents(), 0u);
}

// An attempt that has not ended stays pending, however often connect() is called, and counts as
// made only once Windows Sockets reports it so.
class TCPConnecting : public OverFamily {};
OVER_BOTH_FAMILIES(TCPConnecting);

TEST_P(TCPConnecting, ConnectBeforeTheAttemptEndsStaysPending) {
    std::unique_ptr<TCPServerSocket> listening = loopbackServer(family(), nullptr, 5);
    TCPServerSocket& server = *listening;
    ASSERT_FALSE(server.failed());
    Waiter waiter;
    std::vector<std::unique_ptr<TCPClientSocket>> queued;
    ASSERT_TRUE(fillListenQueue(family(), server, waiter, queued));
    std::unique_ptr<TCPClientSocket> connecting =
        loopbackClient(family(), server.getPort(), &waiter, 16, 16);
    TCPClientSocket& client = *connecting;
    Overlapped* overlapped = client.connector.getOverlapped();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(client.connector.connect());
        if (client.getErrorCode() == WSAECONNREFUSED)
            GTEST_SKIP() << "this system refuses connections beyond a full listen queue";
        EXPECT_FALSE(client.failed()) << client.getErrorCode();
        EXPECT_EQ(overlapped->getWaiter(), &waiter);
    }
    // Taking one queued connection makes room; the attempt ends when the request comes again.
    ASSERT_TRUE(server.acceptor.accept());
    std::unique_ptr<BufferedStream> first(server.acceptor.getAcceptedBufferedStream(nullptr));
    ASSERT_TRUE(connectWithin(client));
    EXPECT_EQ(overlapped->getWaiter(), nullptr);
    // Once made, the connection stays made, whatever the stream records later.
    client.setErrorCode(ERROR_WRITE_FAULT);
    EXPECT_TRUE(client.connector.connect());
}

// ---- Accepting

class TCPAccepting : public OverFamily {};
OVER_BOTH_FAMILIES(TCPAccepting);

TEST_P(TCPAccepting, WithAWaiterParksUntilAClientComesAndHandsOutInArrivalOrder) {
    Waiter waiter, clients, other;
    std::unique_ptr<TCPServerSocket> listening = loopbackServer(family(), &waiter);
    TCPServerSocket& server = *listening;
    ASSERT_FALSE(server.failed());
    ASSERT_NE(server.getPort(), 0);
    Overlapped* overlapped = server.acceptor.getOverlapped();
    ASSERT_NE(overlapped, nullptr);

    // Idle: nothing to hand out.
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
    // Armed: no client yet, the event parked in the Waiter, again after another call.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(server.acceptor.accept());
        EXPECT_FALSE(server.failed()) << server.getErrorCode();
        EXPECT_EQ(overlapped->getWaiter(), &waiter);
    }
    EXPECT_EQ(waiter.wait(0), false) << "the acceptor's event fired without a client";

    TCPClientSocket first(loopbackAddress(family(), server.getPort()), &clients, 16, 16);
    ASSERT_TRUE(connectWithin(first));
    ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the acceptor's event did not fire for a client";
    // Holding: the connection stays until collected; a second client waits in the queue.
    ASSERT_TRUE(server.acceptor.accept());
    EXPECT_EQ(overlapped->getWaiter(), nullptr);
    EXPECT_FALSE(WSAInterface::get().isInvalidSocket(server.acceptor.getAcceptedSocket()));
    TCPClientSocket second(loopbackAddress(family(), server.getPort()), &clients, 16, 16);
    ASSERT_TRUE(connectWithin(second));
    EXPECT_TRUE(server.acceptor.accept());

    std::unique_ptr<BufferedStream> one(server.acceptor.getAcceptedBufferedStream(nullptr));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
    ASSERT_TRUE(acceptWithin(server));
    std::unique_ptr<BufferedStream> two(server.acceptor.getAcceptedBufferedStream(&other));
    ASSERT_NE(two, nullptr);

    EXPECT_EQ(one->getWaiter(), &waiter);
    EXPECT_EQ(two->getWaiter(), &other);
    for (BufferedStream* stream : {one.get(), two.get()}) {
        EXPECT_EQ(stream->getReadingBuffer()->getCapacity(), 4096u);
        EXPECT_EQ(stream->getWritingBuffer()->getCapacity(), 4096u);
        EXPECT_NE(dynamic_cast<SocketEventFactory*>(stream->getEventFactory()), nullptr);
        EXPECT_NE(stream->getReadingBuffer()->getOverlapped()->getHandle(), nullptr);
    }
    // Connections are handed out in the order the clients came.
    SendBytes fromFirst(first, "1"), fromSecond(second, "2");
    ReceiveBytes atOne(*one, 1), atTwo(*two, 1);
    ASSERT_TRUE(runTransfers(&clients, {&fromFirst, &fromSecond}));
    ASSERT_TRUE(runTransfers(&waiter, {&atOne}));
    ASSERT_TRUE(runTransfers(&other, {&atTwo}));
    EXPECT_EQ(atOne.received, "1");
    EXPECT_EQ(atTwo.received, "2");
}

TEST_P(TCPAccepting, WithoutAWaiterHandsOutStreamsWithoutAWaiter) {
    Connection c(family(), nullptr);
    ASSERT_NE(c.accepted, nullptr);
    EXPECT_EQ(c.server->acceptor.getOverlapped(), nullptr);
    EXPECT_EQ(c.accepted->getWaiter(), nullptr);
    EXPECT_EQ(c.accepted->getReadingBuffer()->getCapacity(), 4096u);
    EXPECT_EQ(c.accepted->getWritingBuffer()->getCapacity(), 4096u);
    EXPECT_EQ(c.server->acceptor.getAcceptedBufferedStream(nullptr), nullptr);
}

// A socket accepted by a server without a Waiter is blocking and unselected; one accepted with a
// Waiter is non-blocking and keeps the FD_ACCEPT selection. Its stream works in every pairing that
// getAcceptedBufferedStream allows: the stream's own Waiter, the server's, or none at all.
TEST_P(TCPAccepting, AcceptedStreamsTransferWithEveryPairingOfWaiters) {
    struct Case {
        const char* what;
        bool serverWaiter, streamWaiter;
    } cases[] = {
        {"server and stream without a Waiter", false, false},
        {"server without a Waiter, stream with one", false, true},
        {"server with a Waiter, stream with the server's", true, false},
        {"server with a Waiter, stream with another", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Watchdog watchdog(20, k.what);
        Waiter serverWaiter, streamWaiter, clientWaiter;
        std::unique_ptr<TCPServerSocket> server =
            loopbackServer(family(), k.serverWaiter ? &serverWaiter : nullptr);
        ASSERT_FALSE(server->failed()) << server->getErrorCode();
        std::unique_ptr<TCPClientSocket> client =
            loopbackClient(family(), server->getPort(), &clientWaiter, 4096, 4096);
        // The listen queue completes the connection before a blocking accept takes it.
        ASSERT_TRUE(connectWithin(*client));
        std::unique_ptr<BufferedStream> stream =
            takeAccepted(*server, k.streamWaiter ? &streamWaiter : nullptr);
        ASSERT_NE(stream, nullptr);
        Waiter* waiter = k.streamWaiter ? &streamWaiter : k.serverWaiter ? &serverWaiter : nullptr;
        ASSERT_EQ(stream->getWaiter(), waiter);

        // Each way less than the socket buffers hold, so that one end at a time can run.
        SendBytes up(*client, pattern(48 << 10, 1), "client to server: sending");
        ReceiveBytes upReceived(*stream, 48 << 10, "client to server: receiving");
        SendBytes down(*stream, pattern(48 << 10, 2), "server to client: sending");
        ReceiveBytes downReceived(*client, 48 << 10, "server to client: receiving");
        ASSERT_TRUE(runTransfers(&clientWaiter, {&up}));
        ASSERT_TRUE(runTransfers(waiter, {&upReceived}));
        ASSERT_TRUE(runTransfers(waiter, {&down}));
        ASSERT_TRUE(runTransfers(&clientWaiter, {&downReceived}));
        EXPECT_TRUE(upReceived.received == up.data);
        EXPECT_TRUE(downReceived.received == down.data);
    }
}

// A stream without a Waiter transfers synchronously: its socket is blocking and unselected. (One
// with a Waiter keeps the listening socket's non-blocking mode and selection, which its overlapped
// transfers do not mind.) No socket of the library is inherited by children.
TEST(TCPAcceptor, HandedOutSocketsAreBlockingUnselectedAndNotInherited) {
    Connection c(nullptr);
    ASSERT_NE(c.accepted, nullptr);
    SOCKET accepted = raw(c.accepted->getHandle());

    // Blocking: a read with nothing to read waits for its time-out instead of failing at once.
    DWORD timeout = 50;
    ASSERT_EQ(setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                         sizeof timeout),
              0);
    char byte;
    EXPECT_EQ(recv(accepted, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAETIMEDOUT));
    // Not selected: ioctlsocket refuses FIONBIO while an event selection is active.
    u_long nonBlocking = 0;
    EXPECT_EQ(ioctlsocket(accepted, FIONBIO, &nonBlocking), 0) << GetLastError();

    struct Case {
        const char* what;
        void* socket;
    } cases[] = {
        {"listening", c.server->getHandle()},
        {"client", c.client->getHandle()},
        {"accepted", c.accepted->getHandle()},
    };
    for (const Case& s : cases) {
        DWORD flags = ~0u;
        ASSERT_TRUE(GetHandleInformation(s.socket, &flags)) << s.what << ": " << GetLastError();
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << s.what;
    }
}

// ---- Listening: backlog and bind address

// Every constructor is reachable with literal arguments, none ambiguous.
static_assert(std::is_constructible<TCPServerSocket, int, std::nullptr_t>::value, "(0, nullptr)");
static_assert(std::is_constructible<TCPServerSocket, int, Waiter*>::value, "(0, &waiter)");
static_assert(std::is_constructible<TCPServerSocket, int, std::nullptr_t, int>::value,
              "(0, nullptr, 5)");
static_assert(std::is_constructible<TCPServerSocket, unsigned long, int, std::nullptr_t>::value,
              "(INADDR_LOOPBACK, 0, nullptr)");
static_assert(std::is_constructible<TCPServerSocket, unsigned long, int, Waiter*, int>::value,
              "(INADDR_LOOPBACK, 0, &waiter, 5)");
static_assert(std::is_constructible<TCPServerSocket, int, int, std::nullptr_t>::value,
              "(0, 0, nullptr)");
static_assert(!std::is_convertible<int, SocketAddress>::value, "no address from a number");
static_assert(!std::is_convertible<bool, TCPServerSocket::Stack>::value, "no stack from a bool");
static_assert(!std::is_constructible<TCPServerSocket, SocketAddress, Waiter*, int, bool>::value,
              "(address, waiter, backlog, true)");

TEST(TCPServerSocket, ConstructorsBindTheAddressAsked) {
    Waiter waiter;
    struct Case {
        const char* what;
        std::unique_ptr<TCPServerSocket> server;
        const char* host; // the address bound, as toText() gives it without the port
        int family;       // of the client
    };
    const int v4 = SocketAddress::ipv4Family, v6 = SocketAddress::ipv6Family;
    Case cases[] = {
        {"(port, waiter)", std::make_unique<TCPServerSocket>(0, &waiter), "0.0.0.0", v4},
        {"(port, waiter, backlog)", std::make_unique<TCPServerSocket>(0, &waiter, 1), "0.0.0.0",
         v4},
        {"(INADDR_LOOPBACK, port, waiter)",
         std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, 0, &waiter), "127.0.0.1", v4},
        {"(INADDR_ANY, port, nullptr, backlog)",
         std::make_unique<TCPServerSocket>(INADDR_ANY, 0, nullptr, 5), "0.0.0.0", v4},
        {"(0, 0, nullptr)", std::make_unique<TCPServerSocket>(0, 0, nullptr), "0.0.0.0", v4},
        {"(::1, waiter)",
         std::make_unique<TCPServerSocket>(SocketAddress::ipv6Loopback(0), &waiter), "[::1]", v6},
        {"(::, nullptr, backlog, dual stack)",
         std::make_unique<TCPServerSocket>(SocketAddress::ipv6Any(0), nullptr, 5,
                                           TCPServerSocket::Stack::dual),
         "[::]", v4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.server->failed()) << c.server->getErrorCode();
        unsigned short port = c.server->getPort();
        ASSERT_NE(port, 0);
        EXPECT_EQ(c.server->getAddress().toText(),
                  std::string(c.host) + ":" + std::to_string(port));
        TCPClientSocket client(loopbackAddress(c.family, port), nullptr, 16, 16);
        EXPECT_TRUE(client.connector.connect()) << client.getErrorCode();
    }
}

// More clients than a short listen queue holds connect at once, before the server accepts any:
// every one of them is accepted.
class TCPBurst : public OverFamily {};
OVER_BOTH_FAMILIES(TCPBurst);

TEST_P(TCPBurst, BurstOfClientsIsAllAccepted) {
    const int count = 64;
    struct Case {
        const char* what;
        int family;
        std::function<std::unique_ptr<TCPServerSocket>(Waiter*)> make;
    } all[] = {
        {"default backlog", SocketAddress::ipv4Family,
         [](Waiter* w) { return std::make_unique<TCPServerSocket>(0, w); }},
        {"loopback, default backlog", SocketAddress::ipv4Family,
         [](Waiter* w) { return std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, 0, w); }},
        {"backlog 128", SocketAddress::ipv4Family,
         [](Waiter* w) { return std::make_unique<TCPServerSocket>(0, w, 128); }},
        {"::1, default backlog", SocketAddress::ipv6Family,
         [](Waiter* w) {
             return std::make_unique<TCPServerSocket>(SocketAddress::ipv6Loopback(0), w);
         }},
        {"::, dual stack, backlog 128", SocketAddress::ipv6Family,
         [](Waiter* w) {
             return std::make_unique<TCPServerSocket>(SocketAddress::ipv6Any(0), w, 128,
                                                      TCPServerSocket::Stack::dual);
         }},
    };
    for (const Case& c : all) {
        if (c.family != family())
            continue;
        SCOPED_TRACE(c.what);
        Waiter serving, connecting;
        std::unique_ptr<TCPServerSocket> server = c.make(&serving);
        ASSERT_FALSE(server->failed()) << server->getErrorCode();
        std::vector<std::unique_ptr<TCPClientSocket>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(loopbackClient(family(), server->getPort(), &connecting, 16, 16));
            clients.back()->connector.connect();
            ASSERT_FALSE(clients.back()->failed())
                << "client " << i << ": " << clients.back()->getErrorCode();
        }
        std::vector<std::unique_ptr<BufferedStream>> accepted;
        while (static_cast<int>(accepted.size()) < count) {
            testing::AssertionResult one = acceptWithin(*server);
            ASSERT_TRUE(one) << "accepted " << accepted.size() << " of " << count;
            accepted.emplace_back(server->acceptor.getAcceptedBufferedStream(nullptr));
        }
    }
}

// With a function registered, the set-up messages reach it instead of standard output, as they
// are written there.
class TCPSetUpLog : public OverFamily {};
OVER_BOTH_FAMILIES(TCPSetUpLog);

TEST_P(TCPSetUpLog, SetUpMessagesGoToTheRegisteredLogFunction) {
    HeldPort held(anyAddress(family(), 0));
    ASSERT_EQ(held.bindError, 0u) << "the test could not hold a port";
    std::vector<std::string> messages;
    ostrel::Log::registerFunction([&messages](const char* text) { messages.push_back(text); });
    testing::internal::CaptureStdout();
    TCPServerSocket server(anyAddress(family(), held.port), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    ostrel::Log::registerFunction(nullptr);
    EXPECT_EQ(messages, std::vector<std::string>{setUpMessage("bind", held.port, server)});
    EXPECT_EQ(out, "");
    EXPECT_TRUE(server.failed());
}

// ---- Set-up failures

class TCPPortInUse : public OverFamilyAndWaiter {};
OVER_BOTH_FAMILIES_AND_WAITERS(TCPPortInUse);

TEST_P(TCPPortInUse, BindFailureIsReportedAndEveryAcceptFails) {
    HeldPort held(anyAddress(family(), 0));
    ASSERT_EQ(held.bindError, 0u) << "the test could not hold a port";
    testing::internal::CaptureStdout();
    TCPServerSocket server(anyAddress(family(), held.port), waiter());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, setUpMessage("bind", held.port, server));
    EXPECT_NE(out.find("already in use"), std::string::npos) << out;
    // Windows refuses the port with WSAEACCES to a socket that asks for SO_REUSEADDR while an
    // exclusive one holds it; WSAEADDRINUSE is the other answer a system may give.
    EXPECT_TRUE(server.getErrorCode() == WSAEACCES || server.getErrorCode() == WSAEADDRINUSE)
        << server.getErrorCode();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(server.acceptor.accept());
    EXPECT_EQ(waiterStorage.getNumEvents(), 0u);
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
}

// A port a server listens on is its own: a second listener fails to bind it, whether it is
// another server of the library or a raw socket that asks to share the port (SO_REUSEADDR) or
// asks nothing, and the first server goes on taking every client.
class TCPPortNotShared : public OverFamily {};
OVER_BOTH_FAMILIES(TCPPortNotShared);

TEST_P(TCPPortNotShared, SecondListenerOnAPortInUseFailsAndTheFirstServesOn) {
    Watchdog dog(20, "a second listener on a port in use");
    Waiter waiter;
    std::unique_ptr<TCPServerSocket> first = loopbackServer(family(), &waiter);
    ASSERT_FALSE(first->failed()) << first->getErrorCode();
    const SocketAddress at = first->getAddress();
    int exclusive = 0, size = sizeof exclusive;
    ASSERT_EQ(getsockopt(raw(first->getHandle()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size),
              0)
        << GetLastError();
    EXPECT_NE(exclusive, 0) << "the listening socket does not hold its port exclusively";
    enum class Second { server, reuseAddress, plain };
    for (Second second : {Second::server, Second::reuseAddress, Second::plain}) {
        SCOPED_TRACE(second == Second::server         ? "a second TCPServerSocket"
                     : second == Second::reuseAddress ? "a raw socket with SO_REUSEADDR"
                                                      : "a raw socket");
        unsigned long error = 0;
        if (second == Second::server) {
            testing::internal::CaptureStdout();
            TCPServerSocket other(at, nullptr);
            std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(other.failed()) << "the port was shared";
            error = other.getErrorCode();
            EXPECT_EQ(out, setUpMessage("bind", at.getPort(), other));
            EXPECT_NE(out.find("port " + std::to_string(at.getPort()) + ": "), std::string::npos);
            EXPECT_NE(out.find("already in use"), std::string::npos) << out;
        } else {
            SOCKET s = ::socket(family(), SOCK_STREAM, 0);
            ASSERT_NE(s, INVALID_SOCKET);
            int one = 1;
            if (second == Second::reuseAddress) {
                ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR,
                                     reinterpret_cast<const char*>(&one), sizeof one),
                          0);
            }
            int bound = bind(s, static_cast<const sockaddr*>(at.getSockaddr()), at.getLength());
            error = bound == 0 ? 0 : GetLastError();
            closesocket(s);
            ASSERT_NE(bound, 0) << "the port was shared";
        }
        EXPECT_TRUE(error == WSAEACCES || error == WSAEADDRINUSE) << error;
        EXPECT_NE(ostrel::errorText(error).find("already in use"), std::string::npos);
    }
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<TCPClientSocket> client =
            loopbackClient(family(), at.getPort(), &waiter, 64, 64);
        ASSERT_TRUE(connectWithin(*client)) << "client " << i;
        EXPECT_TRUE(takeAccepted(*first)) << "client " << i;
    }
}

// Exclusive use ends with the listener and its connections: a service restarted on its port
// binds it again, also when the server's end closed first (its connection then waits out
// TIME_WAIT on this side).
TEST_P(TCPPortNotShared, RestartedServerBindsItsPortAgainAfterItsConnectionsClosed) {
    Watchdog dog(20, "a server restarted on its port");
    Waiter waiter;
    std::unique_ptr<TCPServerSocket> first = loopbackServer(family(), &waiter);
    ASSERT_FALSE(first->failed()) << first->getErrorCode();
    const SocketAddress at = first->getAddress();
    {
        std::unique_ptr<TCPClientSocket> client =
            loopbackClient(family(), at.getPort(), &waiter, 64, 64);
        ASSERT_TRUE(connectWithin(*client));
        std::unique_ptr<BufferedStream> accepted = takeAccepted(*first);
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(sendThrough(*accepted, &waiter, "bye"));
        accepted.reset();
        EXPECT_EQ(receiveThrough(*client, &waiter, 4), "bye");
    }
    first.reset();
    TCPServerSocket again(at, &waiter);
    EXPECT_FALSE(again.failed()) << again.getErrorCode();
    EXPECT_EQ(again.getPort(), at.getPort());
}

// With Windows Sockets shut down again (the start-up count back to zero), objects still construct
// and their first socket call fails with the error recorded.
TEST(WSAInterface, WithoutStartUpServersAndClientsFail) {
    WSAInterface::get();
    ASSERT_EQ(cleanUpAll(), 1);
    Waiter waiter;

    testing::internal::CaptureStdout();
    TCPServerSocket server(0, &waiter);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, setUpMessage("setsockopt(SO_EXCLUSIVEADDRUSE)", 0, server) +
                       setUpMessage("bind", 0, server));
    EXPECT_TRUE(server.failed());
    EXPECT_FALSE(server.acceptor.accept());
    EXPECT_EQ(server.getPort(), 0);

    TCPClientSocket client(loopback(), 80, &waiter, 4096, 4096);
    EXPECT_TRUE(WSAInterface::get().isInvalidSocket(client.getHandle()));
    EXPECT_FALSE(client.connector.connect());
    EXPECT_TRUE(client.failed());
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    // The invalid socket is all bits set, never null; destroying the client closes nothing.
    EXPECT_FALSE(WSAInterface::get().isInvalidSocket(nullptr));

    // The same for IPv6 servers, dual-stack or not, and clients.
    for (TCPServerSocket::Stack stack :
         {TCPServerSocket::Stack::ipv6Only, TCPServerSocket::Stack::dual}) {
        testing::internal::CaptureStdout();
        TCPServerSocket v6(SocketAddress::ipv6Loopback(0), &waiter, TCPServerSocket::maxBacklog,
                           stack);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, setUpMessage("setsockopt(SO_EXCLUSIVEADDRUSE)", 0, v6) +
                           setUpMessage("bind", 0, v6));
        EXPECT_TRUE(v6.failed());
        EXPECT_FALSE(v6.acceptor.accept());
        EXPECT_EQ(v6.getPort(), 0);
    }
    TCPClientSocket v6Client(SocketAddress::ipv6Loopback(80), &waiter, 4096, 4096);
    EXPECT_TRUE(WSAInterface::get().isInvalidSocket(v6Client.getHandle()));
    EXPECT_FALSE(v6Client.connector.connect());
    EXPECT_TRUE(v6Client.failed());
    EXPECT_EQ(waiter.getNumEvents(), 0u);
}

TEST(WSAInterface, ThreadsCreatingSocketsAtOnceStartWindowsSocketsOnce) {
    ASSERT_EQ(cleanUpAll(), 0) << "Windows Sockets was started before the library was used";
    const int threads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::string> problems(threads);
    std::vector<std::thread> workers;
    {
        Watchdog watchdog(20, "the threads' socket creation");
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                ++ready;
                while (!go)
                    std::this_thread::yield();
                Waiter waiter;
                TCPServerSocket server(0, i % 2 == 0 ? &waiter : nullptr);
                TCPClientSocket client(loopback(), server.getPort(), &waiter, 16, 16);
                if (server.failed() || server.getPort() == 0)
                    problems[i] = "server failed with " + std::to_string(server.getErrorCode());
                else if (WSAInterface::get().isInvalidSocket(client.getHandle()))
                    problems[i] = "the client has no socket";
            });
        while (ready < threads)
            std::this_thread::yield();
        go = true;
        for (std::thread& worker : workers)
            worker.join();
    }
    for (int i = 0; i < threads; ++i)
        EXPECT_EQ(problems[i], "") << "thread " << i;
    EXPECT_EQ(cleanUpAll(), 1);
}

// ---- Teardown

// A connection accepted and never collected is closed with the server: its client reads the end
// of the stream. The listening port is free again.
class TCPServerTeardown : public OverFamily {};
OVER_BOTH_FAMILIES(TCPServerTeardown);

TEST_P(TCPServerTeardown, DestroyingTheServerClosesAConnectionNotCollected) {
    Waiter waiter;
    std::unique_ptr<TCPServerSocket> server = loopbackServer(family(), &waiter);
    unsigned short port = server->getPort();
    SocketAddress address = server->getAddress();
    TCPClientSocket client(loopbackAddress(family(), port), &waiter, 4096, 4096);
    ASSERT_TRUE(connectWithin(client));
    ASSERT_TRUE(acceptWithin(*server));
    server.reset();

    ReceiveBytes end(client, 1, "reading from a closed connection");
    testing::AssertionResult r = runTransfers(&waiter, {&end});
    EXPECT_EQ(end.problem, "the stream ended after 0 bytes") << r.message();

    TCPServerSocket again(address, &waiter);
    EXPECT_FALSE(again.failed()) << again.getErrorCode();
    EXPECT_EQ(again.getPort(), port);
}

// Destroying a server with its accept parked or a connection held, many times: the Waiter is
// left clean.
class TCPInFlight : public OverFamily {};
OVER_BOTH_FAMILIES(TCPInFlight);

TEST_P(TCPInFlight, DestroyingServersWithAcceptParkedOrAConnectionHeld) {
    Waiter waiter, clients;
    for (int i = 0; i < 40; ++i) {
        std::unique_ptr<TCPServerSocket> server = loopbackServer(family(), &waiter);
        ASSERT_FALSE(server->acceptor.accept());
        ASSERT_EQ(waiter.getNumEvents(), 1u);
        std::unique_ptr<TCPClientSocket> client;
        if (i % 2 == 1) {
            client = loopbackClient(family(), server->getPort(), &clients, 16, 16);
            ASSERT_TRUE(connectWithin(*client));
            ASSERT_TRUE(acceptWithin(*server));
        }
        server.reset();
        ASSERT_EQ(waiter.getNumEvents(), 0u) << "round " << i;
    }
}

// Destroying clients with the connect parked, many times: after the attempt has ended and
// before it can end (the listen queue full).
TEST_P(TCPInFlight, DestroyingClientsWithTheConnectParked) {
    Waiter waiter, serving;
    std::unique_ptr<TCPServerSocket> listening = loopbackServer(family(), &serving);
    TCPServerSocket& server = *listening;
    for (int round = 0; round < 20; ++round) {
        auto client = loopbackClient(family(), server.getPort(), &waiter, 4096, 4096);
        ASSERT_FALSE(client->connector.connect());
        ASSERT_FALSE(client->failed()) << client->getErrorCode();
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the attempt did not end";
        client.reset();
        ASSERT_EQ(waiter.getNumEvents(), 0u) << "round " << round;
        ASSERT_TRUE(acceptWithin(server));
        delete server.acceptor.getAcceptedBufferedStream(nullptr);
    }

    std::unique_ptr<TCPServerSocket> full = loopbackServer(family(), nullptr, 5);
    std::vector<std::unique_ptr<TCPClientSocket>> queued;
    ASSERT_TRUE(fillListenQueue(family(), *full, waiter, queued));
    for (int round = 0; round < 20; ++round) {
        auto client = loopbackClient(family(), full->getPort(), &waiter, 4096, 4096);
        ASSERT_FALSE(client->connector.connect());
        ASSERT_FALSE(client->failed()) << client->getErrorCode();
        client.reset();
        ASSERT_EQ(waiter.getNumEvents(), 0u) << "round " << round;
    }
}
