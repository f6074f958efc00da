// A pipe client that waits for an instance: its wait never ends before its time-out, also when
// the thread computed without a system call before each call (which leaves the tick count behind
// the performance counter under Wine), and a wait without a Waiter can be ended from another
// thread, however long its time-out.
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"
#include "support/Harness.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// The loop's own work: computing for ms milliseconds without a system call.
void workFor(int ms) {
    const auto start = std::chrono::steady_clock::now();
    volatile unsigned long sink = 0;
    while (millisecondsSince(start) < ms)
        for (int i = 0; i < 1000; ++i)
            sink = sink + static_cast<unsigned long>(i);
}

// A pipe whose only instance is taken, so that another client finds it busy (231).
struct BusyPipe {
    explicit BusyPipe(const std::string& name)
        : server(name.c_str(), &waiter), taker(name.c_str(), nullptr, 16, 16) {
        EXPECT_FALSE(server.acceptor.accept());
        EXPECT_TRUE(taker.connector.connect()) << taker.getErrorCode();
    }
    Waiter waiter;
    LocalServerSocket server;
    LocalClientSocket taker;
};

struct DeadlineCase {
    bool withWaiter;
    bool busy;
    unsigned long timeoutMs;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
    *out << (c.withWaiter ? "with a Waiter, " : "blocking, ")
         << (c.busy ? "every instance taken, " : "no pipe, ") << c.timeoutMs << " ms";
}

std::string caseName(const testing::TestParamInfo<DeadlineCase>& info) {
    return std::string(info.param.withWaiter ? "WithWaiter" : "Blocking") +
           (info.param.busy ? "Busy" : "Absent") + std::to_string(info.param.timeoutMs) + "ms";
}

class PipeConnectDeadline : public testing::TestWithParam<DeadlineCase> {};

const DeadlineCase deadlineCases[] = {
    {false, false, 10}, {false, false, 100}, {false, true, 10}, {false, true, 100},
    {true, false, 10},  {true, false, 100},  {true, true, 10},  {true, true, 100},
};
INSTANTIATE_TEST_SUITE_P(Cases, PipeConnectDeadline, testing::ValuesIn(deadlineCases), caseName);

} // namespace

TEST_P(PipeConnectDeadline, NeverGivesUpBeforeItsTimeOut) {
    const DeadlineCase& c = GetParam();
    Watchdog dog(20, "a connect reaching its deadline");
    std::string name = uniquePipeName();
    std::unique_ptr<BusyPipe> busy;
    if (c.busy)
        busy = std::make_unique<BusyPipe>(name);
    Waiter waiter;
    LocalClientSocket client(name.c_str(), c.withWaiter ? &waiter : nullptr, 16, 16);
    workFor(12);
    const auto start = std::chrono::steady_clock::now();
    while (!client.connector.connect(c.timeoutMs) && !client.failed()) {
        ASSERT_TRUE(c.withWaiter) << "a blocking connect returned without an outcome";
        ASSERT_TRUE(client.connector.isWaiting());
        workFor(12);
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the retry did not end the wait";
    }
    const long long elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, static_cast<long long>(c.timeoutMs)) << "it gave up early";
    EXPECT_EQ(client.getErrorCode(),
              static_cast<unsigned long>(c.busy ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(client.connector.isWaiting());
}

// An hour-long wait without a Waiter, ended from another thread, for a pipe not offered yet and
// for one whose instances are all taken. The interrupt may land before the wait begins or during
// it; either way the connect returns false, interrupted, without failing the stream, and after
// clearInterrupt() the same client connects.
TEST(PipeConnectInterrupt, BlockingWaitOfAnHourEndsOnAnInterruptFromAnotherThread) {
    for (bool busyPipe : {false, true}) {
        SCOPED_TRACE(busyPipe ? "every instance taken" : "no pipe yet");
        Watchdog dog(20, "an interrupted connect");
        std::string name = uniquePipeName();
        std::unique_ptr<BusyPipe> busy;
        if (busyPipe)
            busy = std::make_unique<BusyPipe>(name);
        LocalClientSocket client(name.c_str(), nullptr, 16, 16);
        bool connected = true;
        std::thread connecting([&] { connected = client.connector.connect(3600000); });
        EXPECT_TRUE(client.connector.interrupt());
        connecting.join();
        EXPECT_FALSE(connected);
        EXPECT_TRUE(client.connector.isInterrupted());
        EXPECT_FALSE(client.failed()) << client.getErrorCode();
        // Until cleared, every connect returns at once.
        EXPECT_FALSE(client.connector.connect(3600000));
        EXPECT_FALSE(client.connector.connect());
        EXPECT_FALSE(client.failed()) << client.getErrorCode();

        client.connector.clearInterrupt();
        EXPECT_FALSE(client.connector.isInterrupted());
        busy.reset();
        Waiter waiter;
        LocalServerSocket server(name.c_str(), &waiter);
        std::thread again([&] { connected = client.connector.connect(waitLimitMs); });
        EXPECT_TRUE(acceptWithin(server));
        again.join();
        EXPECT_TRUE(connected) << client.getErrorCode();
    }
}

// With a Waiter the loop owns the connector: an interrupt from another thread takes effect at the
// next call, which takes the retry out of the Waiter.
TEST(PipeConnectInterrupt, ParkedRetryLeavesTheWaiterAtTheNextCallAfterAnInterrupt) {
    Watchdog dog(20, "an interrupted parked connect");
    Waiter waiter;
    LocalClientSocket client(uniquePipeName().c_str(), &waiter, 16, 16);
    ASSERT_FALSE(client.connector.connect(3600000));
    ASSERT_TRUE(client.connector.isWaiting());
    std::thread([&] { EXPECT_TRUE(client.connector.interrupt()); }).join();
    EXPECT_FALSE(client.connector.connect(3600000));
    EXPECT_TRUE(client.connector.isInterrupted());
    EXPECT_FALSE(client.connector.isWaiting());
    EXPECT_FALSE(client.failed()) << client.getErrorCode();
    EXPECT_EQ(waiter.getNumEvents(), 0u) << "the retry stayed parked";
}

// A blocking wait pauses on an event from the stream's factory; when it cannot be made, the
// connect fails with the factory's error instead of waiting without a way to be interrupted.
TEST(PipeConnectInterrupt, BlockingWaitWhoseEventCannotBeMadeFailsWithTheFactorysError) {
    Watchdog dog(20, "a blocking connect without its event");
    LocalSocket stream(std::make_unique<FailingEventFactory>(ERROR_NOT_ENOUGH_MEMORY), nullptr,
                       nullptr, 16, 16);
    ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
    LocalConnector connector(&stream, uniquePipeName().c_str());
    EXPECT_FALSE(connector.connect(waitLimitMs));
    EXPECT_EQ(stream.getErrorCode(), static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(connector.isConnected());
}
