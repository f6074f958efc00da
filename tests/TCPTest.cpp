// TCP: Windows Sockets start-up, socket streams, servers, acceptors, clients and connectors, over
// real sockets on 127.0.0.1, with a Waiter and without.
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
using ostrel::test::pattern;
using ostrel::test::Watchdog;

namespace {

constexpr int waitMs = 5000;

in_addr loopback() {
    return TCPClientSocket::str2address("127.0.0.1");
}

SOCKET raw(void* socket) {
    return reinterpret_cast<SOCKET>(socket);
}

// A loopback port held by a socket of the test's own: bound with SO_EXCLUSIVEADDRUSE, which keeps
// every other socket from binding it, and never listening, so that connections are refused.
class HeldPort {
public:
    HeldPort() {
        WSAInterface::get();
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        EXPECT_EQ(setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                             reinterpret_cast<const char*>(&one), sizeof one),
                  0)
            << GetLastError();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << GetLastError();
        int length = sizeof address;
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { closesocket(socket); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    SOCKET socket;
    unsigned short port = 0;
};

// One direction of a transfer through a stream's buffers, run step by step: step() makes what
// progress it can without blocking (with a Waiter) and tells whether the transfer is complete.
class Transfer {
public:
    Transfer(BufferedStream& stream, const char* what) : stream(stream), what(what) {}
    virtual ~Transfer() = default;
    virtual bool step() = 0;

    BufferedStream& stream;
    const char* what;
    std::string problem;
    bool done = false;
};

// Sends data through the writing buffer, a buffer-full at a time.
class Sender : public Transfer {
public:
    Sender(BufferedStream& stream, std::string data, const char* what = "sending")
        : Transfer(stream, what), data(std::move(data)) {}

    bool step() override {
        WritingBuffer& buffer = *stream.getWritingBuffer();
        for (;;) {
            // While a transfer is pending the buffer still holds what it sends.
            if (buffer.getLength() == 0 && offset < data.size()) {
                std::size_t n = std::min<std::size_t>(buffer.getCapacity(), data.size() - offset);
                std::memcpy(buffer.getData(), data.data() + offset, n);
                buffer.setLength(n);
                offset += n;
            }
            if (!buffer.write())
                return false;
            if (offset == data.size())
                return true;
        }
    }

    std::string data;
    std::size_t offset = 0;
};

// Receives expected bytes through the reading buffer.
class Receiver : public Transfer {
public:
    Receiver(BufferedStream& stream, std::size_t expected, const char* what = "receiving")
        : Transfer(stream, what), expected(expected) {}

    bool step() override {
        ReadingBuffer& buffer = *stream.getReadingBuffer();
        while (received.size() < expected) {
            if (!buffer.read())
                return false;
            if (buffer.getLength() == 0) {
                problem = "the stream ended after " + std::to_string(received.size()) + " bytes";
                return false;
            }
            received.append(buffer.getData(), buffer.getLength());
            buffer.setLength(0);
        }
        return true;
    }

    std::size_t expected;
    std::string received;
};

// Runs the transfers until all are complete. With a Waiter they run together, waiting whenever
// none can go on; without one each step blocks until its transfer is complete or failed.
testing::AssertionResult run(Waiter* waiter, std::vector<Transfer*> transfers) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
        bool all = true;
        for (Transfer* t : transfers) {
            if (!t->done)
                t->done = t->step();
            if (t->stream.failed())
                return testing::AssertionFailure()
                       << t->what << ": the stream failed with error " << t->stream.getErrorCode();
            if (!t->problem.empty())
                return testing::AssertionFailure() << t->what << ": " << t->problem;
            all = all && t->done;
        }
        if (all)
            return testing::AssertionSuccess();
        if (waiter == nullptr)
            return testing::AssertionFailure() << "a transfer went pending without a Waiter";
        if (!waiter->wait(waitMs))
            return testing::AssertionFailure()
                   << "no transfer made progress within " << waitMs << " ms (Waiter error "
                   << waiter->getErrorCode() << ")";
        if (std::chrono::steady_clock::now() > deadline)
            return testing::AssertionFailure() << "the transfers did not end within 40 s";
    }
}

// Connects the client through its Waiter: connect() until true, waiting meanwhile.
testing::AssertionResult connectThroughWaiter(TCPClientSocket& client) {
    for (int waits = 0; !client.connector.connect(); ++waits) {
        if (client.failed())
            return testing::AssertionFailure() << "connect failed with " << client.getErrorCode();
        if (waits == 100 || !client.getWaiter()->wait(waitMs))
            return testing::AssertionFailure() << "the connection was not made in time";
    }
    return testing::AssertionSuccess();
}

// Fills the listen queue of a server made with a backlog of 5 that accepts nothing, so that
// to it stay under way: Linux (under Wine) queues backlog + 1 connections and drops the
// connection requests beyond, which the client sends again a second later.
testing::AssertionResult fillListenQueue(TCPServerSocket& server, Waiter& waiter,
                                         std::vector<std::unique_ptr<TCPClientSocket>>& queued) {
    while (queued.size() < 6) {
        queued.push_back(
            std::make_unique<TCPClientSocket>(loopback(), server.getPort(), &waiter, 16, 16));
        testing::AssertionResult connected = connectThroughWaiter(*queued.back());
        if (!connected)
            return connected << " (queued client " << queued.size() << ")";
    }
    return testing::AssertionSuccess();
}

// Accepts through the server's Waiter: accept() until true, waiting meanwhile.
testing::AssertionResult acceptThroughWaiter(TCPServerSocket& server) {
    for (int waits = 0; !server.acceptor.accept(); ++waits) {
        if (server.failed())
            return testing::AssertionFailure() << "accept failed with " << server.getErrorCode();
        if (waits == 100 || !server.getWaiter()->wait(waitMs))
            return testing::AssertionFailure() << "no connection was accepted in time";
    }
    return testing::AssertionSuccess();
}

// A server on an ephemeral port, a client connected to it and the server's end of the
// connection, all with waiter or all without a Waiter.
struct Connection {
    Connection(Waiter* waiter, unsigned long long readingBufferSize = 4096,
               unsigned long long writingBufferSize = 4096)
        : server(std::make_unique<TCPServerSocket>(0, waiter)),
          client(std::make_unique<TCPClientSocket>(loopback(), server->getPort(), waiter,
                                                   readingBufferSize, writingBufferSize)) {
        EXPECT_FALSE(server->failed()) << server->getErrorCode();
        if (waiter != nullptr) {
            EXPECT_TRUE(connectThroughWaiter(*client));
            EXPECT_TRUE(acceptThroughWaiter(*server));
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

} // namespace

// ---- Byte streams over TCP, with one Waiter and without

class TCPExchange : public testing::TestWithParam<bool> {
protected:
    Waiter waiterStorage;
    Waiter* waiter() { return GetParam() ? &waiterStorage : nullptr; }
};

INSTANTIATE_TEST_SUITE_P(TCP, TCPExchange, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithWaiter" : "WithoutWaiter";
                         });

TEST_P(TCPExchange, BytesBothWaysAcrossManyBufferFulls) {
    Connection c(waiter());
    ASSERT_NE(c.accepted, nullptr);
    const std::size_t size = 1 << 20;
    Sender up(*c.client, pattern(size, 1), "client to server: sending");
    Receiver upReceived(*c.accepted, size, "client to server: receiving");
    Sender down(*c.accepted, pattern(size, 2), "server to client: sending");
    Receiver downReceived(*c.client, size, "server to client: receiving");
    if (waiter() != nullptr) {
        ASSERT_TRUE(run(waiter(), {&up, &upReceived, &down, &downReceived}));
    } else {
        // Blocking transfers need the other end on a thread of its own.
        Watchdog watchdog(20, "the blocking transfers");
        testing::AssertionResult sent = testing::AssertionSuccess();
        std::thread client([&] { sent = run(nullptr, {&up}); });
        testing::AssertionResult received = run(nullptr, {&upReceived});
        client.join();
        ASSERT_TRUE(sent);
        ASSERT_TRUE(received);
        std::thread server([&] { sent = run(nullptr, {&down}); });
        received = run(nullptr, {&downReceived});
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
    Connection c(waiter(), 4096, size);
    ASSERT_NE(c.accepted, nullptr);
    Sender bulk(*c.client, pattern(size, 3), "bulk: sending");
    Receiver received(*c.accepted, size, "bulk: receiving");
    if (waiter() != nullptr) {
        ASSERT_TRUE(run(waiter(), {&bulk, &received}));
    } else {
        Watchdog watchdog(40, "the blocking bulk transfer");
        testing::AssertionResult sent = testing::AssertionSuccess();
        std::thread client([&] { sent = run(nullptr, {&bulk}); });
        testing::AssertionResult got = run(nullptr, {&received});
        client.join();
        ASSERT_TRUE(sent);
        ASSERT_TRUE(got);
    }
    EXPECT_TRUE(received.received == bulk.data);
}

// ---- Connecting

// Data-stream items across a connection: a thread echoes every string and value back, each
// end waiting on a Waiter of its own.
TEST(TCPDataStream, StringsAndValuesTravelBothWays) {
    Waiter serverWaiter, clientWaiter;
    TCPServerSocket server(0, &serverWaiter);
    auto client =
        std::make_unique<TCPClientSocket>(loopback(), server.getPort(), &clientWaiter, 4096, 4096);
    ASSERT_TRUE(connectThroughWaiter(*client));
    ASSERT_TRUE(acceptThroughWaiter(server));
    std::unique_ptr<BufferedStream> accepted(server.acceptor.getAcceptedBufferedStream(nullptr));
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

class TCPRefused : public TCPExchange {};
INSTANTIATE_TEST_SUITE_P(TCP, TCPRefused, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithWaiter" : "WithoutWaiter";
                         });

// A refused attempt ends as a failure with 10061 and is never reported as a connection, however
// often connect() is called on the way.
TEST_P(TCPRefused, ConnectionToAPortWithoutListenerFailsWith10061) {
    HeldPort held;
    TCPClientSocket client(loopback(), held.port, waiter(), 4096, 4096);
    for (int waits = 0; !client.failed(); ++waits) {
        ASSERT_FALSE(client.connector.connect()) << "a refused connection was reported as made";
        if (client.failed())
            break;
        ASSERT_NE(waiter(), nullptr) << "a blocking connect came back pending";
        EXPECT_EQ(client.connector.getOverlapped()->getWaiter(), waiter());
        ASSERT_LT(waits, 100);
        ASSERT_TRUE(waiter()->wait(waitMs)) << "the refused attempt did not end in time";
    }
    EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(WSAECONNREFUSED));
    EXPECT_FALSE(client.connector.connect());
    EXPECT_FALSE(client.connector.isConnected());
    EXPECT_EQ(waiterStorage.getNumEvents(), 0u);
}

// An attempt that has not ended stays pending, however often connect() is called, and counts as
// made only once Windows Sockets reports it so.
TEST(TCPConnector, ConnectBeforeTheAttemptEndsStaysPending) {
    TCPServerSocket server(0, nullptr, 5);
    ASSERT_FALSE(server.failed());
    Waiter waiter;
    std::vector<std::unique_ptr<TCPClientSocket>> queued;
    ASSERT_TRUE(fillListenQueue(server, waiter, queued));
    TCPClientSocket client(loopback(), server.getPort(), &waiter, 16, 16);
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
    ASSERT_TRUE(connectThroughWaiter(client));
    EXPECT_EQ(overlapped->getWaiter(), nullptr);
    // Once made, the connection stays made, whatever the stream records later.
    client.setErrorCode(ERROR_WRITE_FAULT);
    EXPECT_TRUE(client.connector.connect());
}

// ---- Accepting

TEST(TCPAcceptor, StatesAndHandOutWithAWaiter) {
    Waiter waiter, clients, other;
    TCPServerSocket server(0, &waiter);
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

    TCPClientSocket first(loopback(), server.getPort(), &clients, 16, 16);
    ASSERT_TRUE(connectThroughWaiter(first));
    ASSERT_TRUE(waiter.wait(waitMs)) << "the acceptor's event did not fire for a client";
    // Holding: the connection stays until collected; a second client waits in the queue.
    ASSERT_TRUE(server.acceptor.accept());
    EXPECT_EQ(overlapped->getWaiter(), nullptr);
    EXPECT_FALSE(WSAInterface::get().isInvalidSocket(server.acceptor.getAcceptedSocket()));
    TCPClientSocket second(loopback(), server.getPort(), &clients, 16, 16);
    ASSERT_TRUE(connectThroughWaiter(second));
    EXPECT_TRUE(server.acceptor.accept());

    std::unique_ptr<BufferedStream> one(server.acceptor.getAcceptedBufferedStream(nullptr));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
    ASSERT_TRUE(acceptThroughWaiter(server));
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
    Sender fromFirst(first, "1"), fromSecond(second, "2");
    Receiver atOne(*one, 1), atTwo(*two, 1);
    ASSERT_TRUE(run(&clients, {&fromFirst, &fromSecond}));
    ASSERT_TRUE(run(&waiter, {&atOne}));
    ASSERT_TRUE(run(&other, {&atTwo}));
    EXPECT_EQ(atOne.received, "1");
    EXPECT_EQ(atTwo.received, "2");
}

TEST(TCPAcceptor, WithoutAWaiterHandsOutStreamsWithoutAWaiter) {
    Connection c(nullptr);
    ASSERT_NE(c.accepted, nullptr);
    EXPECT_EQ(c.server->acceptor.getOverlapped(), nullptr);
    EXPECT_EQ(c.accepted->getWaiter(), nullptr);
    EXPECT_EQ(c.accepted->getReadingBuffer()->getCapacity(), 4096u);
    EXPECT_EQ(c.accepted->getWritingBuffer()->getCapacity(), 4096u);
    EXPECT_EQ(c.server->acceptor.getAcceptedBufferedStream(nullptr), nullptr);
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

TEST(TCPServerSocket, ConstructorsBindTheAddressAsked) {
    Waiter waiter;
    struct Case {
        const char* what;
        std::unique_ptr<TCPServerSocket> server;
        const char* host;
    };
    Case cases[] = {
        {"(port, waiter)", std::make_unique<TCPServerSocket>(0, &waiter), "0.0.0.0"},
        {"(port, waiter, backlog)", std::make_unique<TCPServerSocket>(0, &waiter, 1), "0.0.0.0"},
        {"(INADDR_LOOPBACK, port, waiter)",
         std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, 0, &waiter), "127.0.0.1"},
        {"(INADDR_ANY, port, nullptr, backlog)",
         std::make_unique<TCPServerSocket>(INADDR_ANY, 0, nullptr, 5), "0.0.0.0"},
        {"(0, 0, nullptr)", std::make_unique<TCPServerSocket>(0, 0, nullptr), "0.0.0.0"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.server->failed()) << c.server->getErrorCode();
        unsigned short port = c.server->getPort();
        ASSERT_NE(port, 0);
        EXPECT_EQ(c.server->getAddress().toText(),
                  std::string(c.host) + ":" + std::to_string(port));
        TCPClientSocket client(loopback(), port, nullptr, 16, 16);
        EXPECT_TRUE(client.connector.connect()) << client.getErrorCode();
    }
}

// More clients than a short listen queue holds connect at once, before the server accepts any:
// every one of them is accepted.
TEST(TCPServerSocket, BurstOfClientsIsAllAccepted) {
    const int count = 64;
    struct Case {
        const char* what;
        std::function<std::unique_ptr<TCPServerSocket>(Waiter*)> make;
    } cases[] = {
        {"default backlog", [](Waiter* w) { return std::make_unique<TCPServerSocket>(0, w); }},
        {"loopback, default backlog",
         [](Waiter* w) { return std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, 0, w); }},
        {"backlog 128", [](Waiter* w) { return std::make_unique<TCPServerSocket>(0, w, 128); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiter serving, connecting;
        std::unique_ptr<TCPServerSocket> server = c.make(&serving);
        ASSERT_FALSE(server->failed()) << server->getErrorCode();
        std::vector<std::unique_ptr<TCPClientSocket>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<TCPClientSocket>(loopback(), server->getPort(),
                                                                &connecting, 16, 16));
            clients.back()->connector.connect();
            ASSERT_FALSE(clients.back()->failed())
                << "client " << i << ": " << clients.back()->getErrorCode();
        }
        std::vector<std::unique_ptr<BufferedStream>> accepted;
        while (static_cast<int>(accepted.size()) < count) {
            testing::AssertionResult one = acceptThroughWaiter(*server);
            ASSERT_TRUE(one) << "accepted " << accepted.size() << " of " << count;
            accepted.emplace_back(server->acceptor.getAcceptedBufferedStream(nullptr));
        }
    }
}

// With a function registered, the set-up messages reach it instead of standard output, as they
// are written there.
TEST(TCPServerSocket, SetUpMessagesGoToTheRegisteredLogFunction) {
    HeldPort held;
    std::vector<std::string> messages;
    ostrel::Log::registerFunction([&messages](const char* text) { messages.push_back(text); });
    testing::internal::CaptureStdout();
    TCPServerSocket server(held.port, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    ostrel::Log::registerFunction(nullptr);
    EXPECT_EQ(messages, std::vector<std::string>{"TCPServerSocket: bind failed\n"});
    EXPECT_EQ(out, "");
    EXPECT_TRUE(server.failed());
}

// ---- Set-up failures

class TCPPortInUse : public TCPExchange {};
INSTANTIATE_TEST_SUITE_P(TCP, TCPPortInUse, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithWaiter" : "WithoutWaiter";
                         });

TEST_P(TCPPortInUse, BindFailsIsReportedAndEveryAcceptFails) {
    HeldPort held;
    testing::internal::CaptureStdout();
    TCPServerSocket server(held.port, waiter());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "TCPServerSocket: bind failed\n");
    // Windows refuses the port with WSAEACCES to a socket that asks for SO_REUSEADDR while an
    // exclusive one holds it; WSAEADDRINUSE is the other answer a system may give.
    EXPECT_TRUE(server.getErrorCode() == WSAEACCES || server.getErrorCode() == WSAEADDRINUSE)
        << server.getErrorCode();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(server.acceptor.accept());
    EXPECT_EQ(waiterStorage.getNumEvents(), 0u);
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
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
    EXPECT_EQ(out, "TCPServerSocket: setsockopt(SO_REUSEADDR) failed\n"
                   "TCPServerSocket: bind failed\n");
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
TEST(TCPServerSocket, DestroyingTheServerClosesAConnectionNotCollected) {
    Waiter waiter;
    auto server = std::make_unique<TCPServerSocket>(0, &waiter);
    unsigned short port = server->getPort();
    TCPClientSocket client(loopback(), port, &waiter, 4096, 4096);
    ASSERT_TRUE(connectThroughWaiter(client));
    ASSERT_TRUE(acceptThroughWaiter(*server));
    server.reset();

    Receiver end(client, 1, "reading from a closed connection");
    testing::AssertionResult r = run(&waiter, {&end});
    EXPECT_EQ(end.problem, "the stream ended after 0 bytes") << r.message();

    TCPServerSocket again(port, &waiter);
    EXPECT_FALSE(again.failed()) << again.getErrorCode();
}

// Destroying a server with its accept parked or a connection held, many times: the Waiter is
// left clean.
TEST(TCPInFlight, DestroyingServersWithAcceptParkedOrAConnectionHeld) {
    Waiter waiter, clients;
    for (int i = 0; i < 40; ++i) {
        auto server = std::make_unique<TCPServerSocket>(0, &waiter);
        ASSERT_FALSE(server->acceptor.accept());
        ASSERT_EQ(waiter.getNumEvents(), 1u);
        std::unique_ptr<TCPClientSocket> client;
        if (i % 2 == 1) {
            client =
                std::make_unique<TCPClientSocket>(loopback(), server->getPort(), &clients, 16, 16);
            ASSERT_TRUE(connectThroughWaiter(*client));
            ASSERT_TRUE(acceptThroughWaiter(*server));
        }
        server.reset();
        ASSERT_EQ(waiter.getNumEvents(), 0u) << "round " << i;
    }
}

// Destroying clients with the connect parked, many times: after the attempt has ended and
// before it can end (the listen queue full).
TEST(TCPInFlight, DestroyingClientsWithTheConnectParked) {
    Waiter waiter, serving;
    TCPServerSocket server(0, &serving);
    for (int round = 0; round < 20; ++round) {
        auto client =
            std::make_unique<TCPClientSocket>(loopback(), server.getPort(), &waiter, 4096, 4096);
        ASSERT_FALSE(client->connector.connect());
        ASSERT_FALSE(client->failed()) << client->getErrorCode();
        ASSERT_TRUE(waiter.wait(waitMs)) << "the attempt did not end";
        client.reset();
        ASSERT_EQ(waiter.getNumEvents(), 0u) << "round " << round;
        ASSERT_TRUE(acceptThroughWaiter(server));
        delete server.acceptor.getAcceptedBufferedStream(nullptr);
    }

    TCPServerSocket full(0, nullptr, 5);
    std::vector<std::unique_ptr<TCPClientSocket>> queued;
    ASSERT_TRUE(fillListenQueue(full, waiter, queued));
    for (int round = 0; round < 20; ++round) {
        auto client =
            std::make_unique<TCPClientSocket>(loopback(), full.getPort(), &waiter, 4096, 4096);
        ASSERT_FALSE(client->connector.connect());
        ASSERT_FALSE(client->failed()) << client->getErrorCode();
        client.reset();
        ASSERT_EQ(waiter.getNumEvents(), 0u) << "round " << round;
    }
}

// Fills the stream's writing buffer and writes until a write stays in flight, the peer reading
// nothing.
testing::AssertionResult writeUntilInFlight(BufferedStream& stream, const std::string& data) {
    WritingBuffer& writing = *stream.getWritingBuffer();
    for (int i = 0; i < 100000; ++i) {
        std::size_t n = std::min<std::size_t>(writing.getCapacity(), data.size());
        std::memcpy(writing.getData(), data.data(), n);
        writing.setLength(n);
        if (!writing.write())
            break;
    }
    if (stream.failed())
        return testing::AssertionFailure() << "writing failed with " << stream.getErrorCode();
    if (!writing.getOverlapped()->isInFlight())
        return testing::AssertionFailure() << "no write stayed in flight";
    return testing::AssertionSuccess();
}

// Destroying a stream with a read and a write in flight, many times, either end first: the
// transfers are ended before their memory is released (the heap-checking run reports any write
// into freed memory).
TEST(TCPInFlight, DestroyingStreamsWithTransfersInFlight) {
    // Far more than the sockets' buffers hold while the peer reads nothing.
    const std::size_t size = 32u << 20;
    std::string data = pattern(size, 4);
    for (int round = 0; round < 10; ++round) {
        Waiter waiter;
        Connection c(&waiter, 4096, size);
        ASSERT_NE(c.accepted, nullptr);
        bool clientFirst = round % 2 == 0;
        BufferedStream& victim = clientFirst ? static_cast<BufferedStream&>(*c.client)
                                             : static_cast<BufferedStream&>(*c.accepted);
        ASSERT_TRUE(writeUntilInFlight(victim, data));
        ASSERT_FALSE(victim.getReadingBuffer()->read());
        ASSERT_FALSE(victim.failed()) << victim.getErrorCode();
        ASSERT_TRUE(victim.getReadingBuffer()->getOverlapped()->isInFlight());
        if (clientFirst) {
            c.client.reset();
            c.accepted.reset();
        } else {
            c.accepted.reset();
            c.client.reset();
        }
        ASSERT_EQ(waiter.getNumEvents(), 0u) << "round " << round;
    }
}
