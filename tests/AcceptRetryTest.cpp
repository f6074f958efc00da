// How an acceptor waits out a shortage of resources: which codes count as one, and the delay
// before the next attempt, a Timer in the loop's Waiter. The acceptors' own path through a real
// shortage (Wine's server out of descriptors) is run by tests/descriptor-limit.sh.
#include "ostrel/io/AcceptRetry.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Harness.h"

#include <winsock2.h>

#include <chrono>
#include <gtest/gtest.h>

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
