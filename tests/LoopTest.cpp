// The service loop's own services: waits over any number of Events, timers and wake-ups from
// other threads, including their teardown while threads and timers are still active.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Events made by one holder and added to one Waiter in order, so that event i is the i-th handle
// the Waiter waits on until one leaves.
struct ParkedEvents {
    explicit ParkedEvents(Waiter& waiter, std::size_t count) : waiter(waiter) { grow(count); }

    void grow(std::size_t count) {
        while (events.size() < count) {
            events.push_back(std::make_unique<Event>(&holder));
            events.back()->addTo(waiter);
        }
    }
    bool set(std::size_t i) { return holder.getEventFactory()->setEvent(events[i]->getHandle()); }
    bool reset(std::size_t i) {
        return holder.getEventFactory()->resetEvent(events[i]->getHandle());
    }

    Waiter& waiter;
    EventFailable holder{std::make_unique<EventFactory>()};
    std::vector<std::unique_ptr<Event>> events;
};

// The indices worth signalling among count events: the first and the last of the loop's own
// share and of every helper's group, and the very last.
std::vector<std::size_t> probes(std::size_t count) {
    std::vector<std::size_t> at{0, 62, 63, 64};
    for (std::size_t first = 63; first < count; first += 63) {
        at.push_back(first);
        at.push_back(first + 62);
    }
    at.push_back(count - 1);
    std::vector<std::size_t> kept;
    for (std::size_t i : at)
        if (i < count && std::find(kept.begin(), kept.end(), i) == kept.end())
            kept.push_back(i);
    return kept;
}

} // namespace

// ---- Waits beyond the system's 64 handles

class WaitBeyondLimit : public testing::TestWithParam<std::size_t> {};

TEST_P(WaitBeyondLimit, WakesForTheSignalledEventWhicheverGroupItIsIn) {
    Waiter waiter;
    ParkedEvents parked(waiter, GetParam());
    ASSERT_FALSE(parked.holder.failed()) << "error " << parked.holder.getErrorCode();
    ASSERT_EQ(waiter.getNumEvents(), GetParam());
    Watchdog watchdog(30, "the waits for a signalled event");

    EXPECT_FALSE(waiter.wait(0)) << "a wait over unsignalled events reported one";
    for (std::size_t i : probes(GetParam())) {
        SCOPED_TRACE("event " + std::to_string(i));
        ASSERT_TRUE(parked.set(i));
        EXPECT_TRUE(waiter.wait(0));
        EXPECT_TRUE(waiter.wait(-1));
        EXPECT_TRUE(waiter.wait(5000));
        ASSERT_TRUE(parked.reset(i));
        EXPECT_FALSE(waiter.wait(0)) << "the reset event still ends the wait";
    }
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

TEST_P(WaitBeyondLimit, WakesForAnEventSignalledFromAnotherThreadDuringTheWait) {
    Waiter waiter;
    ParkedEvents parked(waiter, GetParam());
    Watchdog watchdog(30, "the wake-ups by another thread");
    for (std::size_t i : probes(GetParam())) {
        SCOPED_TRACE("event " + std::to_string(i));
        for (int timeout : {-1, 5000}) {
            bool set = false;
            std::thread signaller([&] { set = parked.set(i); });
            EXPECT_TRUE(waiter.wait(timeout)) << "timeout " << timeout;
            signaller.join();
            ASSERT_TRUE(set);
            ASSERT_TRUE(parked.reset(i));
        }
    }
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

TEST_P(WaitBeyondLimit, TimesOutAndRecordsNothing) {
    Waiter waiter;
    ParkedEvents parked(waiter, GetParam());
    Watchdog watchdog(10, "the timed waits' return");
    for (int timeout : {0, 200}) {
        auto start = Clock::now();
        EXPECT_FALSE(waiter.wait(timeout)) << "timeout " << timeout;
        // Windows may end a timed wait up to a clock tick early.
        EXPECT_GE(millisecondsSince(start), timeout - 50) << "timeout " << timeout;
    }
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Events, WaitBeyondLimit, testing::Values(65, 200, 1000),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param);
                         });

TEST(Waiter, AddingAndRemovingAcrossTheLimitKeepsEveryEventWaitedOn) {
    Waiter waiter;
    ParkedEvents parked(waiter, 60);
    Watchdog watchdog(30, "the waits across the limit");
    // Each step grows to, or shrinks to, a count; removal takes events from the middle, so the
    // Waiter moves its last entries into the holes.
    for (std::size_t count : {70u, 64u, 65u, 130u, 63u, 200u, 1u, 66u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::size_t present = waiter.getNumEvents();
        if (count > present) {
            for (auto& event : parked.events)
                if (present < count && event->getWaiter() == nullptr) {
                    event->addTo(waiter);
                    ++present;
                }
            parked.grow(parked.events.size() + (count - present));
        } else {
            for (std::size_t i = parked.events.size() / 3; present > count; ++i) {
                Event& event = *parked.events[i % parked.events.size()];
                if (event.getWaiter() != nullptr) {
                    event.removeFromWaiter();
                    --present;
                }
            }
        }
        ASSERT_EQ(waiter.getNumEvents(), count);
        for (std::size_t i = 0; i < parked.events.size(); ++i) {
            const bool added = parked.events[i]->getWaiter() != nullptr;
            ASSERT_TRUE(parked.set(i));
            EXPECT_EQ(waiter.wait(0), added) << "event " << i << (added ? " added" : " removed");
            ASSERT_TRUE(parked.reset(i));
        }
    }
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

// ---- Teardown with more than 64 Events parked (run again with Wine's heap checking)

namespace {

enum class Order { WaiterFirst, OwnersFirst, Interleaved };

// 100 pipe streams, each with a read in flight parked in one Waiter, after a wait that needed
// the helper threads; then the Waiter and the streams go in the given order. The streams' client
// ends write afterwards, so a read that outlived its stream would write into freed memory.
void destroyWithReadsParked(Order order) {
    Watchdog watchdog(60, "the teardowns with reads parked beyond the limit");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto waiter = std::make_unique<Waiter>();
        std::vector<std::unique_ptr<PipePair>> pipes;
        std::vector<std::unique_ptr<BufferedStream>> streams;
        for (int i = 0; i < 100; ++i) {
            pipes.push_back(std::make_unique<PipePair>());
            streams.push_back(std::make_unique<BufferedStream>(
                std::make_unique<EventFactory>(), waiter.get(), pipes.back()->takeServer(), 64, 0));
            ASSERT_FALSE(streams.back()->getReadingBuffer()->read());
            ASSERT_FALSE(streams.back()->failed()) << "error " << streams.back()->getErrorCode();
        }
        ASSERT_EQ(waiter->getNumEvents(), 100u);
        ASSERT_FALSE(waiter->wait(20)) << "a read with nothing to read ended the wait";

        const std::string late = pattern(32);
        ASSERT_TRUE(writeAll(pipes[80]->client, late.data(), late.size()));
        ASSERT_TRUE(waiter->wait(5000)) << "the written pipe's read did not end the wait";

        if (order == Order::WaiterFirst)
            waiter.reset();
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (order == Order::Interleaved && i == streams.size() / 2)
                waiter.reset();
            streams[i].reset();
        }
        if (waiter) {
            EXPECT_EQ(waiter->getNumEvents(), 0u);
            waiter.reset();
        }
        for (auto& pipe : pipes)
            writeAll(pipe->client, late.data(), late.size());
    }
}

} // namespace

TEST(WaiterInFlight, DestroyWaiterFirstWithReadsParkedBeyondTheLimit) {
    destroyWithReadsParked(Order::WaiterFirst);
}

TEST(WaiterInFlight, DestroyStreamsFirstWithReadsParkedBeyondTheLimit) {
    destroyWithReadsParked(Order::OwnersFirst);
}

TEST(WaiterInFlight, DestroyWaiterBetweenStreamsWithReadsParkedBeyondTheLimit) {
    destroyWithReadsParked(Order::Interleaved);
}
