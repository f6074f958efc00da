// The service loop's own services: waits over any number of Events, timers and wake-ups from
// other threads, including their teardown while threads and timers are still active.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

using Clock = std::chrono::steady_clock;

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
    // After a time-out the helpers watch on: an Event signalled now ends the next wait.
    const std::size_t last = GetParam() - 1;
    ASSERT_TRUE(parked.set(last));
    EXPECT_TRUE(waiter.wait(5000));
    ASSERT_TRUE(parked.reset(last));
    EXPECT_FALSE(waiter.wait(0));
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

// Helpers keep watching their groups from one wait to the next while nothing in a group changes;
// Events that join or leave a watched group, and a fall back to 64 or fewer, are followed.
TEST(Waiter, WatchesFollowEventsThatJoinAndLeaveBetweenWaits) {
    Waiter waiter;
    ParkedEvents parked(waiter, 200);
    Watchdog watchdog(60, "the waits while groups are watched");
    // Signals event i from another thread during a wait; true when the wait ended for it.
    auto wakeDuring = [&](std::size_t i) {
        bool set = false;
        std::thread signaller([&] { set = parked.set(i); });
        const bool woken = waiter.wait(5000);
        signaller.join();
        return parked.reset(i) && set && woken;
    };
    for (std::size_t round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A wake-up through one of the loop's own Events leaves the helpers watching.
        EXPECT_TRUE(wakeDuring(0));
        // A new Event lands in a watched group.
        parked.grow(parked.events.size() + 1);
        EXPECT_TRUE(wakeDuring(parked.events.size() - 1));
        // An Event taken from a watched group no longer ends a wait, even once signalled.
        EXPECT_TRUE(wakeDuring(0));
        Event& gone = *parked.events[100 + round];
        gone.removeFromWaiter();
        ASSERT_TRUE(parked.set(100 + round));
        EXPECT_FALSE(waiter.wait(50)) << "a removed Event ended the wait";
        ASSERT_TRUE(parked.reset(100 + round));
        // The Events beside it in its group are still watched.
        EXPECT_TRUE(wakeDuring(101 + round));
    }
    // Down to 64, with some of them still in groups: the loop waits on them itself.
    EXPECT_TRUE(wakeDuring(0));
    for (std::size_t i = 1; waiter.getNumEvents() > 64; ++i)
        if (i != 150 && parked.events[i]->getWaiter() != nullptr)
            parked.events[i]->removeFromWaiter();
    EXPECT_TRUE(wakeDuring(150));
    EXPECT_TRUE(wakeDuring(0));
    EXPECT_FALSE(waiter.wait(20));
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

// ---- Timers

namespace {

// Runs the loop until timer has expired: waits, then asks. Returns the time of the expiry, as
// seen right after expired() said so.
Clock::time_point collectExpiry(Waiter& waiter, Timer& timer) {
    for (;;) {
        if (timer.expired())
            return Clock::now();
        EXPECT_TRUE(waiter.wait(5000)) << "no wait ended within 5 s while a timer was armed";
    }
}

// True when at least delayMs passed from start to end; the two clock readings may differ from
// the library's own by the rounding of the counter to nanoseconds.
::testing::AssertionResult notEarly(Clock::time_point start, Clock::time_point end,
                                    long long delayMs) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    if (elapsed + 1 >= delayMs * 1000)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expired after " << elapsed << " us, before its delay of " << delayMs << " ms";
}

} // namespace

// A delay in milliseconds, and the number of other Events parked beside the timer (200 take the
// waits beyond the system's limit).
class TimerDelay : public testing::TestWithParam<std::tuple<unsigned long, std::size_t>> {};

TEST_P(TimerDelay, ExpiresOnceAndNeverEarly) {
    const unsigned long delay = std::get<0>(GetParam());
    const std::size_t others = std::get<1>(GetParam());
    Waiter waiter;
    ParkedEvents parked(waiter, others);
    Timer timer(waiter);
    Watchdog watchdog(10, "the timer's expiry");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto start = Clock::now();
        timer.start(delay);
        EXPECT_TRUE(timer.isArmed());
        EXPECT_EQ(waiter.getNumEvents(), others) << "an armed timer takes an Event";
        EXPECT_TRUE(notEarly(start, collectExpiry(waiter, timer), delay));
        EXPECT_FALSE(timer.isArmed());
        EXPECT_FALSE(timer.expired()) << "a single expiry was collected twice";
        EXPECT_EQ(waiter.getNumEvents(), others) << "a collected timer is still parked";
    }
    EXPECT_EQ(timer.getErrorCode(), 0u);
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Milliseconds, TimerDelay,
    testing::Combine(testing::Values(0, 1, 5, 20, 60), testing::Values(0, 200)),
    [](const testing::TestParamInfo<std::tuple<unsigned long, std::size_t>>& info) {
        return std::to_string(std::get<0>(info.param)) + "ms_beside_" +
               std::to_string(std::get<1>(info.param));
    });

TEST(Timer, CancelledTimerNeverFires) {
    Waiter waiter;
    Watchdog watchdog(10, "the reference timer's expiry");
    for (bool afterDeadline : {false, true}) {
        SCOPED_TRACE(afterDeadline ? "cancelled after its deadline, before collection"
                                   : "cancelled before its deadline");
        Timer cancelled(waiter), reference(waiter);
        cancelled.start(afterDeadline ? 0 : 30);
        reference.start(120);
        if (afterDeadline) {
            ASSERT_TRUE(waiter.wait(5000));
        }
        cancelled.cancel();
        EXPECT_FALSE(cancelled.isArmed());
        EXPECT_EQ(waiter.getNumEvents(), 0u) << "armed timers take an Event";
        while (!reference.expired()) {
            EXPECT_FALSE(cancelled.expired()) << "a cancelled timer expired";
            ASSERT_TRUE(waiter.wait(5000));
        }
        EXPECT_FALSE(cancelled.expired()) << "a cancelled timer expired";
        EXPECT_EQ(waiter.getNumEvents(), 0u);
    }
}

TEST(Timer, PeriodicTimerExpiresEveryPeriodUntilCancelled) {
    Waiter waiter;
    Timer timer(waiter);
    Watchdog watchdog(10, "the periodic expiries");
    const auto start = Clock::now();
    timer.start(15, 10);
    // Periods that pass before a collection count as one, so the k-th expiry collected comes no
    // earlier than the k-th deadline. Asked again at once, the timer may answer true only for a
    // period that ended meanwhile (the thread was paused): that is the next expiry, held to the
    // same bound, so an expiry collected twice shows as one that came early.
    for (int collected = 0; collected < 6;) {
        SCOPED_TRACE("expiry " + std::to_string(collected));
        EXPECT_TRUE(notEarly(start, collectExpiry(waiter, timer), 15 + 10 * collected));
        ++collected;
        EXPECT_TRUE(timer.isArmed());
        if (timer.expired()) {
            EXPECT_TRUE(notEarly(start, Clock::now(), 15 + 10 * collected))
                << "one expiry was collected twice";
            ++collected;
        }
    }
    timer.cancel();
    EXPECT_FALSE(timer.isArmed());
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_EQ(timer.getErrorCode(), 0u);
}

TEST(Timer, RearmingMovesTheDeadline) {
    Waiter waiter;
    Watchdog watchdog(10, "the re-armed timers' expiries");
    struct Case {
        unsigned long first, second;
    };
    for (Case c : {Case{4000, 20}, Case{20, 150}, Case{0, 40}}) {
        SCOPED_TRACE("armed for " + std::to_string(c.first) + " ms, then " +
                     std::to_string(c.second) + " ms");
        Timer timer(waiter);
        timer.start(c.first);
        const auto start = Clock::now();
        timer.start(c.second);
        EXPECT_TRUE(notEarly(start, collectExpiry(waiter, timer), c.second));
        EXPECT_FALSE(timer.isArmed());
        EXPECT_FALSE(timer.expired());
    }
}

TEST(Timer, ManyTimersExpireInDeadlineOrder) {
    Waiter waiter;
    Watchdog watchdog(20, "the expiries of 300 timers");
    constexpr int count = 300;
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<unsigned long> delays;
    for (int i = 0; i < count; ++i) {
        timers.push_back(std::make_unique<Timer>(waiter));
        delays.push_back(static_cast<unsigned long>((i * 131) % count)); // a shuffle of 0..299
    }
    // Starting 300 timers takes a while: each deadline counts from its own start, which lies
    // between the readings before and after it.
    std::vector<Clock::time_point> before(count), after(count);
    for (int i = 0; i < count; ++i) {
        before[i] = Clock::now();
        timers[i]->start(delays[i]);
        after[i] = Clock::now();
    }
    EXPECT_EQ(waiter.getNumEvents(), 0u) << "armed timers take an Event";

    // The loop round in which each timer expired. A round asks every timer again for as long as
    // one of them answered: once a timer has expired, every timer with an earlier deadline has
    // expired too and answers by the next sweep at the latest.
    std::vector<int> round(count, -1);
    for (int r = 0, left = count; left > 0; ++r) {
        ASSERT_TRUE(waiter.wait(5000)) << left << " timers still armed after a 5 s wait";
        for (bool answered = true; answered;) {
            answered = false;
            for (int i = 0; i < count; ++i)
                if (round[i] < 0 && timers[i]->expired()) {
                    EXPECT_TRUE(notEarly(before[i], Clock::now(), delays[i])) << "timer " << i;
                    round[i] = r;
                    --left;
                    answered = true;
                }
        }
    }
    auto at = [&](const std::vector<Clock::time_point>& t, int i) {
        return t[i] + std::chrono::milliseconds(delays[i]);
    };
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            if (at(after, i) < at(before, j)) {
                ASSERT_LE(round[i], round[j]) << "the timer of " << delays[j]
                                              << " ms expired before the one of " << delays[i];
            }
    EXPECT_EQ(waiter.getNumEvents(), 0u);
}

// ---- Wake-ups from other threads

class WakeUpBeside : public testing::TestWithParam<std::size_t> {};

TEST_P(WakeUpBeside, WakeFromAnotherThreadEndsTheWaitAndIsCollectedOnce) {
    Waiter waiter;
    ParkedEvents parked(waiter, GetParam());
    WakeUp wakeUp(waiter);
    ASSERT_FALSE(wakeUp.failed()) << "error " << wakeUp.getErrorCode();
    EXPECT_EQ(waiter.getNumEvents(), GetParam() + 1);
    EXPECT_FALSE(wakeUp.collect()) << "a wake-up nobody called was collected";
    Watchdog watchdog(20, "the wake-ups from another thread");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool woke = false;
        std::thread waker([&] { woke = wakeUp.wake(); });
        EXPECT_TRUE(waiter.wait(-1));
        waker.join();
        EXPECT_TRUE(woke);
        EXPECT_TRUE(wakeUp.collect());
        EXPECT_FALSE(wakeUp.collect()) << "one wake-up was collected twice";
        EXPECT_FALSE(waiter.wait(0)) << "a collected wake-up still ends waits";
    }
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

TEST_P(WakeUpBeside, BurstOfWakesIsOneCollect) {
    Waiter waiter;
    ParkedEvents parked(waiter, GetParam());
    WakeUp wakeUp(waiter);
    Watchdog watchdog(20, "the bursts of wake-ups");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> woke{0};
        std::vector<std::thread> wakers;
        WakeUp::Link link = wakeUp.getLink();
        for (int t = 0; t < 4; ++t)
            wakers.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i)
                    woke += (t % 2 == 0 ? link.wake() : wakeUp.wake()) ? 1 : 0;
            });
        for (auto& waker : wakers)
            waker.join();
        EXPECT_EQ(woke.load(), 1000);
        EXPECT_TRUE(waiter.wait(5000));
        EXPECT_TRUE(wakeUp.collect());
        EXPECT_FALSE(wakeUp.collect()) << "a burst was collected more than once";
        EXPECT_FALSE(waiter.wait(0)) << "a burst signalled more than once";
    }
}

INSTANTIATE_TEST_SUITE_P(Events, WakeUpBeside, testing::Values(0, 200),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param);
                         });

TEST(WakeUp, NoWakeIsLostWhenAnotherEventEndsTheWaitAtTheSameTime) {
    // The WakeUp's event sits in a helper's group, the other event in the loop's own share: the
    // wait may end for either, and a helper may take the wake-up's signal as it does.
    Waiter waiter;
    ParkedEvents parked(waiter, 200);
    WakeUp wakeUp(waiter);
    Watchdog watchdog(60, "the wake-ups that came with another event");
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::thread signaller([&] {
            if (round % 2 == 0) {
                parked.set(5);
                wakeUp.wake();
            } else {
                wakeUp.wake();
                parked.set(5);
            }
        });
        EXPECT_TRUE(waiter.wait(-1));
        signaller.join();
        ASSERT_TRUE(parked.reset(5));
        while (!wakeUp.collect())
            ASSERT_TRUE(waiter.wait(5000)) << "a wake-up was lost";
    }
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

TEST(WakeUp, LinkOutlivesItsWakeUpAndThenDoesNothing) {
    Waiter waiter;
    WakeUp::Link link;
    EXPECT_FALSE(link.wake()) << "a Link to no WakeUp woke something";
    {
        WakeUp wakeUp(waiter);
        link = wakeUp.getLink();
        EXPECT_TRUE(link.wake());
        EXPECT_TRUE(waiter.wait(0));
        EXPECT_TRUE(wakeUp.collect());
    }
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_FALSE(link.wake()) << "a Link woke a destroyed WakeUp";
}

// ---- Teardown with timers armed and wake-ups racing (run again with Wine's heap checking)

namespace {

enum class TimerTeardown { TimersInOrder, TimersInReverse, TimersAfterWakeUp };

void destroyWithTimersAndWakersRunning(TimerTeardown order) {
    Watchdog watchdog(60, "the teardowns with timers armed and wake-ups racing");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto waiter = std::make_unique<Waiter>();
        auto parked = std::make_unique<ParkedEvents>(*waiter, 100);
        auto wakeUp = std::make_unique<WakeUp>(*waiter);
        std::vector<std::unique_ptr<Timer>> timers;
        for (int i = 0; i < 50; ++i) {
            timers.push_back(std::make_unique<Timer>(*waiter));
            timers.back()->start(static_cast<unsigned long>(i % 5), i % 3 == 0 ? 1 : 0);
        }
        // The wakers call until their Link tells them the WakeUp is gone.
        std::vector<std::unique_ptr<NativeThread>> wakers;
        WakeUp::Link link = wakeUp->getLink();
        for (int t = 0; t < 3; ++t)
            wakers.push_back(std::make_unique<NativeThread>([link] {
                while (link.wake()) {
                }
            }));
        for (int pass = 0; pass < 5; ++pass) {
            ASSERT_TRUE(waiter->wait(5000));
            wakeUp->collect();
            for (auto& timer : timers)
                timer->expired();
        }

        if (order == TimerTeardown::TimersAfterWakeUp)
            wakeUp.reset();
        if (order == TimerTeardown::TimersInReverse)
            std::reverse(timers.begin(), timers.end());
        for (auto& timer : timers)
            timer.reset();
        wakeUp.reset();
        parked.reset();
        EXPECT_EQ(waiter->getNumEvents(), 0u);
        waiter.reset();
        wakers.clear();
    }
}

} // namespace

TEST(LoopInFlight, DestroyTimersInOrderWhileWakersRace) {
    destroyWithTimersAndWakersRunning(TimerTeardown::TimersInOrder);
}

TEST(LoopInFlight, DestroyTimersInReverseWhileWakersRace) {
    destroyWithTimersAndWakersRunning(TimerTeardown::TimersInReverse);
}

TEST(LoopInFlight, DestroyWakeUpBeforeArmedTimersWhileWakersRace) {
    destroyWithTimersAndWakersRunning(TimerTeardown::TimersAfterWakeUp);
}
