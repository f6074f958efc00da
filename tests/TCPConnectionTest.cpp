// TCP connection sockets as the acceptor and the connector set them up, and an acceptor that
// meets a connection its peer reset before it was taken. Real sockets on 127.0.0.1, with a
// Waiter and without.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPConnector.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// A raw blocking client socket connected to port; the listen queue completes the connection.
SOCKET rawClient(unsigned short port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET) << GetLastError();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = loopback();
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << GetLastError();
    return s;
}

class TCPConnectionSockets : public testing::TestWithParam<bool> {
protected:
    Waiter* waiter() { return GetParam() ? &waiterStorage : nullptr; }
    Waiter waiterStorage;
};
INSTANTIATE_TEST_SUITE_P(TCP, TCPConnectionSockets, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithWaiter" : "WithoutWaiter";
                         });

} // namespace

// Both ends of a library connection send at once (no delayed-acknowledgement stall) and stay
// with this process when it starts children.
TEST_P(TCPConnectionSockets, AcceptedAndConnectedSocketsHaveNoDelayAndAreNotInherited) {
    TCPServerSocket server(0, waiter());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    TCPClientSocket client(loopback(), server.getPort(), waiter(), 64, 64);
    Watchdog watchdog(20, "the connection's set-up");
    bool accepted = false;
    std::thread acceptor;
    if (waiter() == nullptr)
        acceptor = std::thread([&] { accepted = server.acceptor.accept(); });
    ASSERT_TRUE(connectWithin(client));
    if (acceptor.joinable())
        acceptor.join();
    else
        accepted = acceptWithin(server);
    ASSERT_TRUE(accepted) << server.getErrorCode();
    std::unique_ptr<BufferedStream> stream(server.acceptor.getAcceptedBufferedStream(nullptr));
    ASSERT_NE(stream, nullptr);

    for (void* socket : {stream->getHandle(), client.getHandle()}) {
        const char* what = socket == client.getHandle() ? "connected" : "accepted";
        int noDelay = 0;
        int length = sizeof noDelay;
        ASSERT_EQ(getsockopt(raw(socket), IPPROTO_TCP, TCP_NODELAY,
                             reinterpret_cast<char*>(&noDelay), &length),
                  0)
            << what << ": " << GetLastError();
        EXPECT_NE(noDelay, 0) << what << " socket: Nagle's algorithm is on";
        DWORD flags = ~0u;
        ASSERT_TRUE(GetHandleInformation(socket, &flags)) << what << ": " << GetLastError();
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << what << " socket is inheritable";
    }
}

// The server asks for TCP_NODELAY on its listening socket, which Wine passes on to the sockets it
// accepts; where the listening socket does not have it, every accepted socket gets it all the
// same, the first as well as the ones after it.
TEST_P(TCPConnectionSockets, AcceptedSocketsHaveNoDelayAlsoWhenTheListenerHasNot) {
    for (bool listenerNoDelay : {true, false}) {
        SCOPED_TRACE(listenerNoDelay ? "listener with TCP_NODELAY" : "listener without");
        TCPServerSocket server(0, waiter());
        ASSERT_FALSE(server.failed()) << server.getErrorCode();
        int value = listenerNoDelay ? 1 : 0;
        ASSERT_EQ(setsockopt(raw(server.getHandle()), IPPROTO_TCP, TCP_NODELAY,
                             reinterpret_cast<const char*>(&value), sizeof value),
                  0)
            << GetLastError();
        Watchdog watchdog(20, "the clients' connections");
        for (int i = 0; i < 3; ++i) {
            SOCKET client = rawClient(server.getPort());
            ASSERT_TRUE(acceptWithin(server));
            std::unique_ptr<BufferedStream> stream(
                server.acceptor.getAcceptedBufferedStream(nullptr));
            ASSERT_NE(stream, nullptr);
            int noDelay = 0;
            int length = sizeof noDelay;
            ASSERT_EQ(getsockopt(raw(stream->getHandle()), IPPROTO_TCP, TCP_NODELAY,
                                 reinterpret_cast<char*>(&noDelay), &length),
                      0)
                << GetLastError();
            EXPECT_NE(noDelay, 0) << "accepted socket " << i << ": Nagle's algorithm is on";
            closesocket(client);
        }
    }
}

// Clients that are queued before the first accept() are taken without a wait: the first accept()
// answers true at once, and every later one is taken within the bound.
TEST_P(TCPConnectionSockets, AcceptIsTrueAtOnceWhenAClientIsQueued) {
    TCPServerSocket server(0, waiter());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    Watchdog watchdog(20, "the queued clients' connections");
    SOCKET first = rawClient(server.getPort());
    SOCKET second = rawClient(server.getPort());
    EXPECT_TRUE(server.acceptor.accept()) << "a client is queued; error " << server.getErrorCode();
    std::unique_ptr<BufferedStream> one(server.acceptor.getAcceptedBufferedStream(nullptr));
    EXPECT_NE(one, nullptr);
    ASSERT_TRUE(acceptWithin(server));
    std::unique_ptr<BufferedStream> two(server.acceptor.getAcceptedBufferedStream(nullptr));
    EXPECT_NE(two, nullptr);
    EXPECT_FALSE(server.failed()) << server.getErrorCode();
    closesocket(first);
    closesocket(second);
}

// A client socket that the application bound itself connects as one the library made: with a
// Waiter the connector binds only a socket that is not bound yet. The connection it makes can be
// shut down for sending (the peer reads the end of the stream), which on Windows a ConnectEx
// connection allows only once its connect context is updated.
TEST_P(TCPConnectionSockets, ConnectorTakesABoundSocketAndItsConnectionShutsDown) {
    TCPServerSocket server(0, waiter());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    void* socket = WSAInterface::get().socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_FALSE(WSAInterface::get().isInvalidSocket(socket)) << GetLastError();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = loopback();
    ASSERT_EQ(bind(raw(socket), reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
        << GetLastError();
    TCPSocket stream(waiter(), socket, 64, 64);
    TCPConnector connector(&stream, loopback(), server.getPort());
    Watchdog watchdog(20, "the connection of a bound socket");
    bool accepted = false;
    std::thread acceptor;
    if (waiter() == nullptr)
        acceptor = std::thread([&] { accepted = server.acceptor.accept(); });
    ASSERT_TRUE(retryWithin("the connection made", stream, [&] { return connector.connect(); }));
    if (acceptor.joinable())
        acceptor.join();
    else
        accepted = acceptWithin(server);
    ASSERT_TRUE(accepted) << server.getErrorCode();
    std::unique_ptr<BufferedStream> peer(server.acceptor.getAcceptedBufferedStream(nullptr));
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(sendThrough(stream, waiter(), "end"));
    ASSERT_TRUE(retryWithin("the sending side shut down", stream,
                            [&] { return stream.shutdownSending(); }));
    EXPECT_EQ(receiveThrough(*peer, waiter(), 4), "end");
    EXPECT_FALSE(peer->failed()) << "the peer saw a reset: " << peer->getErrorCode();
    EXPECT_TRUE(peer->isPeerClosed()) << "the peer did not read the end of the stream";
}

// A client that connects and resets the connection (SO_LINGER 0) before the server takes it must
// not cost the server its life: the connection is skipped, or handed out and found reset, and
// the next, well-behaved client is accepted and heard.
TEST_P(TCPConnectionSockets, AConnectionResetBeforeItIsTakenLeavesTheServerAccepting) {
    TCPServerSocket server(0, waiter());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    Watchdog watchdog(20, "the accept after a reset connection");

    SOCKET rude = rawClient(server.getPort());
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(rude, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                         sizeof abort),
              0)
        << GetLastError();
    ASSERT_EQ(closesocket(rude), 0) << GetLastError();

    SOCKET polite = rawClient(server.getPort());
    const std::string hello = "hello after a reset";
    ASSERT_EQ(send(polite, hello.data(), static_cast<int>(hello.size()), 0),
              static_cast<int>(hello.size()))
        << GetLastError();

    std::string heard;
    for (int taken = 0; taken < 2 && heard.empty(); ++taken) {
        ASSERT_TRUE(acceptWithin(server)) << "connection " << taken;
        std::unique_ptr<BufferedStream> stream(server.acceptor.getAcceptedBufferedStream(nullptr));
        ASSERT_NE(stream, nullptr);
        heard = receiveThrough(*stream, stream->getWaiter(), hello.size());
        if (heard.empty()) {
            // The reset connection, handed out: its first read ends or fails, nothing else.
            EXPECT_TRUE(!stream->failed() || stream->getErrorCode() == WSAECONNRESET ||
                        stream->getErrorCode() == ERROR_NETNAME_DELETED)
                << "the reset connection failed with " << stream->getErrorCode();
        }
    }
    EXPECT_EQ(heard, hello);
    EXPECT_FALSE(server.failed()) << server.getErrorCode();
    closesocket(polite);
}
