// How an acceptor waits out a shortage of resources: which codes count as one, and the delay
// before the next attempt, a Timer in the loop's Waiter. The acceptors' own path through a real
// shortage (Wine's server out of descriptors) is run by tests/descriptor-limit.sh.
#include "ostrel/io/AcceptRetry.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

struct Code {
    unsigned long code;
    bool shortage;
};

// Waits on waiter until retry's delay has passed; false when it did not within the bound.
bool waitUntilDue(Waiter& waiter, AcceptRetry& retry) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    while (!retry.due()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        waiter.wait(waitLimitMs);
    }
    return true;
}

} // namespace

TEST(AcceptRetry, CountsOnlyTheCodesOfAShortage) {
    const Code codes[] = {
        {WSAEMFILE, true},
        {WSAENOBUFS, true},
        {ERROR_TOO_MANY_OPEN_FILES, true},
        {ERROR_NOT_ENOUGH_MEMORY, true},
        {ERROR_OUTOFMEMORY, true},
        {ERROR_NO_SYSTEM_RESOURCES, true},
        {ERROR_NONPAGED_SYSTEM_RESOURCES, true},
        {ERROR_PAGED_SYSTEM_RESOURCES, true},
        {ERROR_COMMITMENT_LIMIT, true},
        {ERROR_NOT_ENOUGH_QUOTA, true},
        // WSAEINVAL counts only from a socket that still listens, which the acceptor asks.
        {WSAEINVAL, false},
        {WSAEWOULDBLOCK, false},
        {WSAENOTSOCK, false},
        {WSAENETDOWN, false},
        {WSAECONNRESET, false},
        {ERROR_INVALID_HANDLE, false},
        {0, false},
    };
    for (const Code& c : codes)
        EXPECT_EQ(AcceptRetry::isShortage(c.code), c.shortage) << "code " << c.code;
}

// The delay is never shorter than 50 ms, then twice as long after an attempt that took nothing,
// and a connection taken ends the shortage.
TEST(AcceptRetry, TriesAgainAfterADelayThatGrowsUntilAConnectionIsTaken) {
    Waiter waiter;
    AcceptRetry retry(&waiter);
    EXPECT_FALSE(retry.isActive());
    EXPECT_FALSE(retry.due()) << "due with no shortage";

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(retry.shortage(WSAEMFILE));
    EXPECT_TRUE(retry.isActive());
    EXPECT_EQ(retry.getCount(), 1u);
    EXPECT_EQ(retry.getLastError(), static_cast<unsigned long>(WSAEMFILE));
    ASSERT_TRUE(waitUntilDue(waiter, retry)) << "the delay after a shortage did not pass";
    EXPECT_GE(millisecondsSince(start), 50);
    EXPECT_FALSE(retry.isDelaying());

    start = std::chrono::steady_clock::now();
    retry.nothingTaken();
    // Not a delay that holds attempts back: a client announced meanwhile is taken at once.
    EXPECT_FALSE(retry.isDelaying());
    ASSERT_TRUE(waitUntilDue(waiter, retry)) << "the poll after an empty queue did not come";
    EXPECT_GE(millisecondsSince(start), 100);

    ASSERT_TRUE(retry.shortage(WSAENOBUFS));
    EXPECT_TRUE(retry.isDelaying());
    EXPECT_EQ(retry.getCount(), 2u);
    EXPECT_EQ(retry.getLastError(), static_cast<unsigned long>(WSAENOBUFS));
    retry.taken();
    EXPECT_FALSE(retry.isActive());
    EXPECT_FALSE(retry.isDelaying());
    EXPECT_FALSE(retry.due());
    EXPECT_EQ(waiter.getNumEvents(), 0u) << "the cancelled delay is still parked";
    // The counts stay for the service's report.
    EXPECT_EQ(retry.getCount(), 2u);
}

// Without a Waiter, the acceptor's blocking accept sleeps the delay out.
TEST(AcceptRetry, WithoutAWaiterSleepsTheDelay) {
    AcceptRetry retry(nullptr);
    ASSERT_TRUE(retry.shortage(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_FALSE(retry.isDelaying());
    EXPECT_FALSE(retry.due());
    const auto start = std::chrono::steady_clock::now();
    retry.sleep();
    // Sleep may end up to a clock tick (16 ms) early.
    EXPECT_GE(millisecondsSince(start), 50 - 16);
}

// A server that meets no shortage reports none.
TEST(AcceptRetry, AServerWithoutShortageReportsNone) {
    Waiter waiter;
    std::unique_ptr<TCPServerSocket> server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    ASSERT_FALSE(server->failed()) << server->getErrorCode();
    // A blocking connect completes from the listen queue.
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), nullptr, 0, 0);
    ASSERT_TRUE(connectWithin(*client));
    std::unique_ptr<BufferedStream> accepted = takeAccepted(*server);
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(server->acceptor.accept()) << "a client nobody sent";
    EXPECT_FALSE(server->failed()) << server->getErrorCode();
    EXPECT_EQ(server->acceptor.getShortageCount(), 0u);
    EXPECT_EQ(server->acceptor.getLastShortageError(), 0u);
    EXPECT_FALSE(server->acceptor.isWaitingOutShortage());
}

// One accept pass takes at most AcceptRetry::maxPerPass connections between two waits, so that a
// flood of clients cannot keep the loop from the connections it already serves: clients queued
// at once are taken in passes of at most that many, the server never failing, and the wait after
// a full pass ends at once.
class AcceptPass : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, AcceptPass, testing::ValuesIn(allTransports),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return transportName(info.param);
                         });

TEST_P(AcceptPass, TakesAtMostItsBoundBetweenTwoWaits) {
    constexpr unsigned clients = AcceptRetry::maxPerPass + 8;
    Waiter waiter;
    std::unique_ptr<LocalServerSocket> pipe;
    std::unique_ptr<TCPServerSocket> tcp;
    std::vector<std::unique_ptr<BufferedStream>> peers, taken;
    if (GetParam() == Transport::Pipe) {
        const std::string name = uniquePipeName();
        pipe = std::make_unique<LocalServerSocket>(name.c_str(), &waiter, clients);
        ASSERT_FALSE(pipe->acceptor.accept() || pipe->failed()) << "no instance was offered";
        for (unsigned i = 0; i < clients; ++i) {
            auto c = std::make_unique<LocalClientSocket>(name.c_str(), nullptr, 64, 64);
            ASSERT_TRUE(c->connector.connect()) << "client " << i << ": " << c->getErrorCode();
            peers.push_back(std::move(c));
        }
    } else {
        const int family = GetParam() == Transport::TCPIPv6 ? SocketAddress::ipv6Family
                                                            : SocketAddress::ipv4Family;
        tcp = loopbackServer(family, &waiter);
        ASSERT_FALSE(tcp->failed()) << tcp->getErrorCode();
        for (unsigned i = 0; i < clients; ++i) {
            auto c = loopbackClient(family, tcp->getPort(), nullptr, 64, 64);
            ASSERT_TRUE(c->connector.connect()) << "client " << i << ": " << c->getErrorCode();
            peers.push_back(std::move(c));
        }
    }
    const Overlappable& server = pipe ? static_cast<const Overlappable&>(*pipe) : *tcp;
    BufferedStreamAcceptor& acceptor =
        pipe ? static_cast<BufferedStreamAcceptor&>(pipe->acceptor) : tcp->acceptor;
    auto accept = [&] { return pipe ? pipe->acceptor.accept() : tcp->acceptor.accept(); };

    unsigned most = 0;
    for (int waits = 0; taken.size() < clients && waits < 100; ++waits) {
        unsigned pass = 0;
        for (; accept(); ++pass)
            taken.emplace_back(acceptor.getAcceptedBufferedStream(nullptr));
        ASSERT_FALSE(server.failed()) << server.getErrorCode();
        most = std::max(most, pass);
        if (taken.size() == clients)
            break;
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "no wait ended after a pass of " << pass;
    }
    EXPECT_EQ(taken.size(), clients);
    const unsigned bound = AcceptRetry::maxPerPass;
    EXPECT_LE(most, bound) << "one pass took more than its bound";
}
