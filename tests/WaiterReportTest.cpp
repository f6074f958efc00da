// What a Waiter reports after a wait (nextReady and the contexts of the objects that park in
// it), and that no wait and no Timer ends before its time while the loop does work of its own
// between waits, at any number of Events.
#include "ostrel/io/AcceptRetry.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"
#include "support/Harness.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

using Clock = std::chrono::steady_clock;

// Events that each report to a holder of their own, whose context is the Event's number.
struct Parked {
    Parked(Waiter& waiter, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            holders.push_back(std::make_unique<EventFailable>(std::make_unique<EventFactory>()));
            holders.back()->setContext(contextOf(i));
            events.push_back(std::make_unique<Event>(holders.back().get()));
            events.back()->addTo(waiter);
        }
    }
    static void* contextOf(std::size_t i) { return reinterpret_cast<void*>(i + 1); }
    bool set(std::size_t i) {
        return holders[i]->getEventFactory()->setEvent(events[i]->getHandle());
    }
    bool reset(std::size_t i) {
        return holders[i]->getEventFactory()->resetEvent(events[i]->getHandle());
    }

    std::vector<std::unique_ptr<EventFailable>> holders;
    std::vector<std::unique_ptr<Event>> events;
};

// Everything the last wait reported, in order.
std::vector<void*> takeAll(Waiter& waiter) {
    std::vector<void*> taken;
    void* context = nullptr;
    while (waiter.nextReady(context))
        taken.push_back(context);
    return taken;
}

// Busy for ms milliseconds without a system call: the loop's own work.
void spin(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
    }
}

long long microsecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// One case of the report: Events parked, a step that makes some of them ready and may take
// some away before the report is read, and the contexts the report must then hold.
struct ReportCase {
    const char* name;
    std::size_t parked;
    std::function<void(Waiter&, Parked&)> act;
    std::vector<std::size_t> expected;
};

void PrintTo(const ReportCase& c, std::ostream* out) {
    *out << c.name;
}

class Report : public testing::TestWithParam<ReportCase> {};

const ReportCase reportCases[] = {
    {"signalled",
     10,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(7));
         ASSERT_TRUE(w.wait(waitLimitMs));
     },
     {7}},
    {"left",
     10,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(3));
         ASSERT_TRUE(w.wait(waitLimitMs));
         p.events[3]->removeFromWaiter();
     },
     {}},
    {"destroyed",
     10,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(3));
         ASSERT_TRUE(w.wait(waitLimitMs));
         p.events[3].reset();
     },
     {}},
    {"left and back before it was taken",
     10,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(3));
         ASSERT_TRUE(w.wait(waitLimitMs));
         p.events[3]->addTo(w);
     },
     {}},
    {"replaced by the next wait",
     10,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(5));
         ASSERT_TRUE(w.wait(waitLimitMs));
         ASSERT_TRUE(p.reset(5));
         ASSERT_FALSE(w.wait(0));
     },
     {}},
    {"beyond 64, in the loop's own share",
     200,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(10));
         ASSERT_TRUE(w.wait(waitLimitMs));
     },
     {10}},
    {"beyond 64, in a helper's group",
     200,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(150));
         ASSERT_TRUE(w.wait(waitLimitMs));
     },
     {150}},
    {"beyond 64, left before it was taken",
     200,
     [](Waiter& w, Parked& p) {
         ASSERT_TRUE(p.set(199));
         ASSERT_TRUE(w.wait(waitLimitMs));
         p.events[199].reset();
     },
     {}},
};

TEST_P(Report, NamesWhatTheWaitFoundAndNothingThatLeft) {
    const ReportCase& c = GetParam();
    Waiter waiter;
    Parked parked(waiter, c.parked);
    Watchdog watchdog(20, std::string("the waits of case ") + c.name);
    c.act(waiter, parked);
    std::vector<void*> expected;
    for (std::size_t i : c.expected)
        expected.push_back(Parked::contextOf(i));
    EXPECT_EQ(takeAll(waiter), expected);
    void* context = nullptr;
    EXPECT_FALSE(waiter.nextReady(context)) << "a report was given out twice";
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Report, testing::ValuesIn(reportCases),
                         [](const testing::TestParamInfo<ReportCase>& info) {
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) {
                                     return !std::isalnum(static_cast<unsigned char>(ch));
                                 },
                                 '_');
                             return name;
                         });

// A low-index Event that stays signalled hides no other one: each signalled Event is reported
// by a later wait. At 10 Events within one wait per signalled Event (one system wait each); at
// 200 eventually, once the helpers watching the groups have looked.
class Starved : public testing::TestWithParam<std::size_t> {};

TEST_P(Starved, EverySignalledEventIsReportedInTurn) {
    const std::size_t count = GetParam();
    Waiter waiter;
    Parked parked(waiter, count);
    Watchdog watchdog(20, "the waits over events that stay signalled");
    const std::vector<std::size_t> signalled{0, 1, count / 2, count - 1};
    for (std::size_t i : signalled)
        ASSERT_TRUE(parked.set(i));
    std::set<void*> expected;
    for (std::size_t i : signalled)
        expected.insert(Parked::contextOf(i));
    std::set<void*> seen;
    const auto start = Clock::now();
    std::size_t waits = 0;
    while (seen != expected && Clock::now() - start < std::chrono::milliseconds(waitLimitMs)) {
        ASSERT_TRUE(waiter.wait(waitLimitMs));
        ++waits;
        for (void* context : takeAll(waiter)) {
            EXPECT_TRUE(expected.count(context) == 1) << "an unsignalled Event was reported";
            seen.insert(context);
        }
    }
    EXPECT_EQ(seen, expected) << "an Event that stayed signalled was not reported within "
                              << waitLimitMs << " ms";
    if (count <= 64) {
        EXPECT_LE(waits, signalled.size()) << "the Events did not take turns";
    }
}

INSTANTIATE_TEST_SUITE_P(Events, Starved, testing::Values(10, 200));

// Beyond 64 the helper that saw the handle names it, also when it is signalled from another
// thread while the loop waits.
TEST(ReportBeyondLimit, NamesAnEventSignalledDuringTheWait) {
    Waiter waiter;
    Parked parked(waiter, 300);
    Watchdog watchdog(30, "the waits for events signalled from another thread");
    for (std::size_t i : {0u, 62u, 63u, 126u, 200u, 299u}) {
        SCOPED_TRACE("event " + std::to_string(i));
        NativeThread setter([&parked, i] {
            Sleep(5);
            parked.set(i);
        });
        std::vector<void*> taken;
        while (taken.empty()) {
            ASSERT_TRUE(waiter.wait(waitLimitMs));
            taken = takeAll(waiter);
        }
        EXPECT_EQ(taken, std::vector<void*>{Parked::contextOf(i)});
        ASSERT_TRUE(parked.reset(i));
    }
}

// Beyond 64 an Event that a helper saw trades places with one of the loop's own. After many
// trades every Event is still reported as itself, whether it stayed or moved, and leaving the
// Waiter takes each from wherever it is now.
TEST(ReportBeyondLimit, EventsThatTradePlacesStayReportedAndLeaveCleanly) {
    constexpr std::size_t count = 200;
    Waiter waiter;
    Parked parked(waiter, count);
    Watchdog watchdog(60, "the waits over events that trade places");
    auto signalAndExpect = [&](std::size_t i) {
        SCOPED_TRACE("event " + std::to_string(i));
        ASSERT_TRUE(parked.set(i));
        std::vector<void*> taken;
        while (taken.empty()) {
            ASSERT_TRUE(waiter.wait(waitLimitMs));
            taken = takeAll(waiter);
        }
        EXPECT_EQ(taken, std::vector<void*>{Parked::contextOf(i)});
        ASSERT_TRUE(parked.reset(i));
    };
    // Strides through the groups and the loop's own share, with runs of the same Event.
    for (std::size_t round = 0; round < 400; ++round)
        signalAndExpect(round % 5 == 0 ? 150 : (round * 37) % count);
    for (std::size_t i = 0; i < count; i += 2)
        parked.events[i]->removeFromWaiter();
    EXPECT_EQ(waiter.getNumEvents(), count / 2);
    for (std::size_t i = 1; i < count; i += 2)
        signalAndExpect(i);
    for (std::size_t i = 1; i < count; i += 2)
        parked.events[i].reset();
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

TEST(ReportTimer, DueTimerIsReportedWithItsContextAndNeverEarly) {
    Waiter waiter;
    Parked parked(waiter, 3);
    Timer timer(waiter), cancelled(waiter), rearmed(waiter);
    int marker = 0, other = 0;
    timer.setContext(&marker);
    cancelled.setContext(&other);
    rearmed.setContext(&other);
    EXPECT_EQ(timer.getContext(), &marker);
    Watchdog watchdog(20, "the timers' expiries");
    const auto start = Clock::now();
    timer.start(20);
    cancelled.start(5);
    rearmed.start(5);
    ASSERT_TRUE(waiter.wait(waitLimitMs));
    // Whatever was reported of the two others is withdrawn by cancelling and re-arming them.
    cancelled.cancel();
    rearmed.start(60000);
    std::vector<void*> taken = takeAll(waiter);
    EXPECT_TRUE(std::find(taken.begin(), taken.end(), &other) == taken.end())
        << "a cancelled or re-armed Timer was reported";
    while (std::find(taken.begin(), taken.end(), &marker) == taken.end()) {
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the wait ended with no timer due";
        taken = takeAll(waiter);
        EXPECT_TRUE(std::find(taken.begin(), taken.end(), &other) == taken.end());
    }
    EXPECT_GE(microsecondsSince(start) + 1, 20000) << "the timer was reported early";
    EXPECT_TRUE(timer.expired());
    EXPECT_FALSE(timer.expired());
}

TEST(ReportTimer, TimerTakenByExpiredIsNotReportedAgain) {
    Waiter waiter;
    Timer timer(waiter);
    int marker = 0;
    timer.setContext(&marker);
    Watchdog watchdog(10, "the timer's expiry");
    timer.start(0);
    ASSERT_TRUE(waiter.wait(waitLimitMs));
    EXPECT_TRUE(timer.expired());
    EXPECT_TRUE(takeAll(waiter).empty()) << "an expiry already taken was reported";
}

TEST(ReportWakeUp, WakeFromAnotherThreadIsReportedWithItsContext) {
    Waiter waiter;
    Parked parked(waiter, 200);
    WakeUp wakeUp(waiter);
    int marker = 0;
    wakeUp.setContext(&marker);
    EXPECT_EQ(wakeUp.getContext(), &marker);
    Watchdog watchdog(20, "the wake-up");
    NativeThread waker([&wakeUp] { wakeUp.wake(); });
    std::vector<void*> taken;
    while (taken.empty()) {
        ASSERT_TRUE(waiter.wait(waitLimitMs));
        taken = takeAll(waiter);
    }
    EXPECT_EQ(taken, std::vector<void*>{&marker});
    EXPECT_TRUE(wakeUp.collect());
}

// A stream's buffers report the stream's context; a pipe server's instances all report the
// server's, set by one call.
TEST(ReportContext, StreamAndServerInstancesReportTheirOwnersContext) {
    Waiter waiter;
    Watchdog watchdog(20, "the read and the connections");
    PipePair pipe;
    BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipe.takeServer(), 64, 64);
    int streamMarker = 0, serverMarker = 0;
    stream.setContext(&streamMarker);
    ASSERT_FALSE(stream.getReadingBuffer()->read());
    ASSERT_FALSE(stream.failed());

    const std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter, 3);
    server.setContext(&serverMarker);
    ASSERT_FALSE(server.acceptor.accept());
    ASSERT_FALSE(server.failed());
    ASSERT_EQ(waiter.getNumEvents(), 4u) << "a read and three instances should be parked";

    ASSERT_TRUE(writeAll(pipe.client, "x", 1));
    const std::string path = "\\\\.\\pipe\\" + name;
    std::vector<HANDLE> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE) << "client " << i << ": " << GetLastError();
    }
    // Each of the four is reported once it is signalled; the loop serves none of them, so they
    // stay signalled and take turns.
    std::multiset<void*> seen;
    for (int round = 0; round < 8 && seen.size() < 4; ++round) {
        ASSERT_TRUE(waiter.wait(waitLimitMs));
        for (void* context : takeAll(waiter))
            seen.insert(context);
    }
    EXPECT_EQ(seen.count(&streamMarker), 1u);
    EXPECT_EQ(seen.count(&serverMarker), 3u);
    for (HANDLE h : clients)
        CloseHandle(h);
}

// The Timers that objects run on their own behalf (a pipe connect's pause between attempts, a
// graceful close's deadline, an acceptor's pause after a shortage) report their owner's context:
// a loop that serves only what is reported comes back to the owner.
TEST(ReportContext, TimersOfTheLibrarysOwnReportTheirOwnersContext) {
    Waiter waiter;
    Watchdog watchdog(20, "the reports of the pause, the deadline and the shortage");
    int connectMarker = 0, closeMarker = 0, acceptMarker = 0;

    LocalClientSocket client(uniquePipeName().c_str(), &waiter, 64, 64);
    client.setContext(&connectMarker);
    ASSERT_FALSE(client.connector.connect(60000)) << "no server offers the pipe yet";
    ASSERT_TRUE(client.connector.isWaiting());

    // A TCP peer that never closes keeps a graceful close until its deadline.
    StreamPair tcp;
    ASSERT_TRUE(tcp.open(Transport::TCPIPv4, &waiter, nullptr));
    tcp.accepted->setContext(&closeMarker);
    ASSERT_FALSE(tcp.accepted->closeGracefully(30));
    ASSERT_FALSE(tcp.accepted->failed());

    EventFailable server(std::make_unique<EventFactory>());
    server.setContext(&acceptMarker);
    AcceptRetry retry(&waiter, &server);
    ASSERT_TRUE(retry.shortage(WSAENOBUFS));

    std::set<void*> seen;
    while (seen.size() < 3 || !tcp.accepted->isClosed()) {
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "nothing reported within the limit";
        for (void* context : takeAll(waiter)) {
            ASSERT_NE(context, nullptr) << "a Timer of the library's reported no context";
            seen.insert(context);
            if (context == &closeMarker && !tcp.accepted->isClosed()) {
                tcp.accepted->closeGracefully(30);
                ASSERT_FALSE(tcp.accepted->failed());
            }
            if (context == &connectMarker)
                client.connector.connect(60000);
        }
    }
    EXPECT_EQ(seen.count(&connectMarker), 1u);
    EXPECT_EQ(seen.count(&closeMarker), 1u);
    EXPECT_EQ(seen.count(&acceptMarker), 1u);
    EXPECT_TRUE(retry.due());
}

// ---- Completed transfers read from their records

// Pipe reads parked behind other Events (in the loop's own share, or in helpers' groups) whose
// data has come: one wait names every one of them, not only the one the system wait returned.
class CompletedReads : public testing::TestWithParam<std::size_t> {};

TEST_P(CompletedReads, AreAllReportedByOneWait) {
    Waiter waiter;
    Parked parked(waiter, GetParam());
    Watchdog watchdog(20, "the completed reads");
    constexpr int count = 2;
    PipePair pipes[count];
    std::unique_ptr<BufferedStream> streams[count];
    int markers[count] = {};
    for (int i = 0; i < count; ++i) {
        streams[i] = std::make_unique<BufferedStream>(std::make_unique<EventFactory>(), &waiter,
                                                      pipes[i].takeServer(), 64, 64);
        streams[i]->setContext(&markers[i]);
        ASSERT_FALSE(streams[i]->getReadingBuffer()->read());
        ASSERT_FALSE(streams[i]->failed());
    }
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(writeAll(pipes[i].client, "x", 1));
    // Both reads have completed before the Waiter's wait: their events are set once the
    // records are final.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(WaitForSingleObject(streams[i]->getReadingBuffer()->getOverlapped()->getHandle(),
                                      waitLimitMs),
                  WAIT_OBJECT_0)
            << "read " << i << " did not complete";

    ASSERT_TRUE(waiter.wait(waitLimitMs));
    const std::vector<void*> taken = takeAll(waiter);
    EXPECT_EQ(std::multiset<void*>(taken.begin(), taken.end()),
              (std::multiset<void*>{&markers[0], &markers[1]}));
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(streams[i]->getReadingBuffer()->read()) << "read " << i;
        EXPECT_EQ(streams[i]->getReadingBuffer()->getLength(), 1u) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Parked, CompletedReads, testing::Values(0, 200));

// A wait woken by one Event reports nothing else that has not happened: not a TCP accept with no
// client (its record carries an event selection, no I/O), a WakeUp not woken, nor a pipe read
// still pending.
TEST(CompletedReads, NothingElseIsReportedFromARecord) {
    Waiter waiter;
    Parked parked(waiter, 1);
    Watchdog watchdog(20, "the wait");
    TCPServerSocket server(0, &waiter);
    int serverMarker = 0, wakeMarker = 0, readMarker = 0;
    server.setContext(&serverMarker);
    ASSERT_FALSE(server.acceptor.accept()) << "no client has come";
    ASSERT_FALSE(server.failed());
    WakeUp wakeUp(waiter);
    wakeUp.setContext(&wakeMarker);
    PipePair pipe;
    BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipe.takeServer(), 64, 64);
    stream.setContext(&readMarker);
    ASSERT_FALSE(stream.getReadingBuffer()->read());
    ASSERT_FALSE(stream.failed());
    ASSERT_EQ(waiter.getNumEvents(), 4u);

    ASSERT_TRUE(parked.set(0));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(waiter.wait(waitLimitMs));
        EXPECT_EQ(takeAll(waiter), std::vector<void*>{Parked::contextOf(0)}) << "round " << round;
    }
}

// ---- Never early, with the loop's own work between waits

struct EarlyCase {
    std::size_t events;
    bool timer; // a Timer of the delay instead of the wait's own time-out
    int ms;
};

void PrintTo(const EarlyCase& c, std::ostream* out) {
    *out << c.events << " events, " << (c.timer ? "timer " : "wait ") << c.ms << " ms";
}

class NeverEarly : public testing::TestWithParam<EarlyCase> {};

TEST_P(NeverEarly, AfterTheLoopsOwnWork) {
    const EarlyCase c = GetParam();
    Waiter waiter;
    Parked parked(waiter, c.events);
    Timer timer(waiter);
    Watchdog watchdog(30, "the timed waits");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The loop's own work: no system call for a while, which leaves a tick count stale.
        spin(12);
        const auto start = Clock::now();
        if (c.timer) {
            timer.start(static_cast<unsigned long>(c.ms));
            while (!timer.expired())
                ASSERT_TRUE(waiter.wait(waitLimitMs)) << "a wait ended with no timer due";
        } else {
            ASSERT_FALSE(waiter.wait(c.ms)) << "a wait over unsignalled events reported one";
        }
        EXPECT_GE(microsecondsSince(start) + 1, c.ms * 1000LL) << "ended before its time";
    }
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NeverEarly,
                         testing::Values(EarlyCase{10, false, 5}, EarlyCase{10, false, 20},
                                         EarlyCase{200, false, 5}, EarlyCase{200, false, 20},
                                         EarlyCase{10, true, 5}, EarlyCase{10, true, 20},
                                         EarlyCase{200, true, 5}, EarlyCase{200, true, 20},
                                         EarlyCase{0, true, 5}),
                         [](const testing::TestParamInfo<EarlyCase>& info) {
                             return std::to_string(info.param.events) + "_events_" +
                                    (info.param.timer ? "timer_" : "wait_") +
                                    std::to_string(info.param.ms) + "ms";
                         });

} // namespace
