// A TCP acceptor in a busy service loop, which calls accept() at every pass and waits only when
// nothing else is to be done: every client that arrives once the acceptor has parked wakes the
// loop's Waiter, whenever the loop took the client before it. Real sockets on the loopback
// addresses of both families.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// A raw blocking client socket connected to address; the listen queue completes the connection.
SOCKET connectRaw(const SocketAddress& address) {
    SOCKET s = ::socket(address.getFamily(), SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET) << GetLastError();
    EXPECT_EQ(
        ::connect(s, static_cast<const sockaddr*>(address.getSockaddr()), address.getLength()), 0)
        << GetLastError();
    return s;
}

class TCPAcceptorWakeUp : public testing::TestWithParam<int> {
protected:
    int family() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Loopback, TCPAcceptorWakeUp, testing::ValuesIn(loopbackFamilies),
                         [](const testing::TestParamInfo<int>& info) {
                             return familyName(info.param);
                         });

} // namespace

// Under Wine an accept call can take a client before the wineserver has handled the readiness of
// the listening socket that announced it: the server then records FD_ACCEPT and signals the event
// for a client that is gone. Windows re-enables the event with every accept call, also one that
// fails; Wine only with one that takes a connection (not with a new selection, nor by enumerating
// the network events), so after "signalled, reset, accept fails with WSAEWOULDBLOCK" the next
// client never signals the event. An acceptor that calls accept while a client connects from
// another thread, as a busy loop does at every pass, met it within the first 30 of these rounds
// in every run measured. The client is queued before the loop waits, whoever wins the race, and
// the wait must end.
TEST_P(TCPAcceptorWakeUp, EveryClientAfterOneTakenByABusyLoopWakesTheWaiter) {
    Waiter waiter;
    std::unique_ptr<TCPServerSocket> server = loopbackServer(family(), &waiter);
    ASSERT_FALSE(server->failed()) << server->getErrorCode();
    const SocketAddress address = loopbackAddress(family(), server->getPort());
    Watchdog watchdog(60, "the clients after a busy loop's accepts");
    std::vector<SOCKET> clients;
    std::vector<std::unique_ptr<BufferedStream>> streams;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        // A client connects while the loop passes through accept() without waiting.
        std::thread racing([&] { clients.push_back(connectRaw(address)); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool taken = false;
        while (!(taken = server->acceptor.accept()) && !server->failed() &&
               std::chrono::steady_clock::now() < deadline) {
        }
        racing.join();
        ASSERT_TRUE(taken) << "the racing client was not accepted within 5 s; error "
                           << server->getErrorCode();
        streams.emplace_back(server->acceptor.getAcceptedBufferedStream(nullptr));
        // The loop's next pass finds nobody and parks the acceptor.
        ASSERT_FALSE(server->acceptor.accept()) << "a client nobody sent";
        ASSERT_FALSE(server->failed()) << server->getErrorCode();

        clients.push_back(connectRaw(address));
        ASSERT_TRUE(waiter.wait(5000))
            << "a client is queued, but the acceptor's event was not signalled within 5 s";
        ASSERT_TRUE(server->acceptor.accept()) << "woken, but no client to take";
        streams.emplace_back(server->acceptor.getAcceptedBufferedStream(nullptr));
    }
    EXPECT_FALSE(server->failed()) << server->getErrorCode();
    for (SOCKET s : clients)
        closesocket(s);
}
