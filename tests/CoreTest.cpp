// The event and wait core: Event and Waiter bookkeeping, waits, both event factories, and the
// completion pattern over real overlapped pipe reads, including teardown with a read in flight.
#include "ostrel/io/Completer.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Overlappable.h"
#include "ostrel/io/SocketEventFactory.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// This and socketEvents() are plain functions so that FactoryCase can hold their addresses.
std::unique_ptr<EventFactory> kernelEvents() {
    return std::make_unique<EventFactory>();
}
std::unique_ptr<EventFactory> socketEvents() {
    return std::make_unique<SocketEventFactory>();
}

// Signals the event through the factory of its own holder, as a handle should be set by the kind
// of factory that created it.
bool fire(Event& event) {
    return event.getFailable()->getEventFactory()->setEvent(event.getHandle());
}

} // namespace

// ---- Event and Waiter bookkeeping

TEST(Waiter, EmptyWaitReturnsTrueAtOnceWhateverTheTimeOut) {
    Waiter waiter;
    // Time-outs far beyond the watchdog's: a wait that honoured one would end the test.
    Watchdog watchdog(20, "an empty Waiter's wait returning at once");
    // 600000 ms is ten minutes and -1 has no limit, so only a wait that ignores the time-out gets
    // through all three.
    for (int timeout : {0, 600000, -1})
        EXPECT_TRUE(waiter.wait(timeout)) << "timeout " << timeout;
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

// Adding is idempotent: two calls leave one entry, and one removal is enough to empty the Waiter.
TEST(Event, AddingTwiceToOneWaiterKeepsOneEntry) {
    EventFailable holder(kernelEvents());
    Event event(&holder);
    Waiter waiter;
    event.addTo(waiter);
    event.addTo(waiter);
    EXPECT_EQ(waiter.getNumEvents(), 1u);
    EXPECT_EQ(event.getWaiter(), &waiter);

    event.removeFromWaiter();
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_EQ(event.getWaiter(), nullptr);
    event.removeFromWaiter(); // detached: nothing to do
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    // The event is signalled but detached, so it plays no part in this wait, which is true because
    // the Waiter is empty.
    ASSERT_TRUE(fire(event));
    EXPECT_TRUE(waiter.wait(0));
    EXPECT_EQ(waiter.getErrorCode(), 0u) << "an empty Waiter makes no wait call";
}

TEST(Event, AddingToAnotherWaiterMovesIt) {
    EventFailable holder(kernelEvents());
    Event moving(&holder), staying(&holder);
    Waiter a, b;
    moving.addTo(a);
    // staying keeps a from being empty after the move. An empty Waiter's wait returns true, which
    // would look like the moved event still being waited on.
    staying.addTo(a);
    // No removal is needed first: addTo() takes the event out of its old Waiter, so an event is in
    // one Waiter at a time.
    moving.addTo(b);
    EXPECT_EQ(a.getNumEvents(), 1u);
    EXPECT_EQ(b.getNumEvents(), 1u);
    EXPECT_EQ(moving.getWaiter(), &b);

    ASSERT_TRUE(fire(moving));
    EXPECT_FALSE(a.wait(0)) << "the moved event still takes part in its old Waiter's wait";
    EXPECT_TRUE(b.wait(0));
    EXPECT_EQ(a.getErrorCode(), 0u);
}

TEST(Event, DestroyedEventLeavesItsWaiter) {
    EventFailable holder(kernelEvents());
    Waiter waiter;
    // staying is never fired. It keeps the Waiter from being empty, so that the last wait can time
    // out.
    Event staying(&holder);
    staying.addTo(waiter);
    auto leaving = std::make_unique<Event>(&holder);
    leaving->addTo(waiter);
    ASSERT_TRUE(fire(*leaving));
    ASSERT_TRUE(waiter.wait(0));

    // The event is still signalled when it is destroyed, so a handle left behind would make the
    // next wait return true or fail.
    leaving.reset();
    EXPECT_EQ(waiter.getNumEvents(), 1u);
    EXPECT_FALSE(waiter.wait(0)) << "the destroyed event's handle is still waited on";
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

TEST(Waiter, DestroyedWaiterLeavesItsEventsDetachedAndUsable) {
    EventFailable holder(kernelEvents());
    Event a(&holder), b(&holder);
    auto first = std::make_unique<Waiter>();
    a.addTo(*first);
    b.addTo(*first);
    // The Waiter has to clear the pointer in each of its events. Otherwise addTo() below would try
    // to leave a Waiter that no longer exists.
    first.reset();
    EXPECT_EQ(a.getWaiter(), nullptr);
    EXPECT_EQ(b.getWaiter(), nullptr);

    Waiter second;
    a.addTo(second);
    EXPECT_EQ(second.getNumEvents(), 1u);
    ASSERT_TRUE(fire(a));
    EXPECT_TRUE(second.wait(0));
    EXPECT_TRUE(a.isFired());
}

// ---- Waits

TEST(Waiter, TimeOutReturnsFalseAndRecordsNothing) {
    EventFailable holder(kernelEvents());
    Event event(&holder);
    Waiter waiter;
    // An event that is never fired is needed here, since an empty Waiter would return true without
    // waiting.
    event.addTo(waiter);
    Watchdog watchdog(10, "the timed waits' return");
    for (int timeout : {0, 200}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(waiter.wait(timeout)) << "timeout " << timeout;
        // Windows may end a timed wait up to a clock tick early.
        EXPECT_GE(millisecondsSince(start), timeout - 50) << "timeout " << timeout;
    }
    // A time-out is no error. With the code still 0, a caller can tell it from a failed wait.
    EXPECT_EQ(waiter.getErrorCode(), 0u);
    EXPECT_FALSE(event.isFired());
}

// WaitForMultipleObjects takes at most 64 handles, so a Waiter with 65 events cannot pass them all
// in one call.
TEST(Waiter, WaitOverMoreThan64EventsWorks) {
    EventFailable holder(kernelEvents());
    Waiter waiter;
    std::vector<std::unique_ptr<Event>> events;
    for (int i = 0; i < 65; ++i) {
        events.push_back(std::make_unique<Event>(&holder));
        events.back()->addTo(waiter);
    }
    // One holder serves all the events, so this one check covers all 65 creations.
    ASSERT_FALSE(holder.failed());
    ASSERT_TRUE(fire(*events.front()));

    Watchdog watchdog(10, "the waits over 65 events' return");
    // With one event already signalled, the poll and the wait without limit must both return true
    // at once.
    for (int timeout : {0, -1})
        EXPECT_TRUE(waiter.wait(timeout)) << "timeout " << timeout;

    events.back()->removeFromWaiter(); // 64: the system's own limit
    EXPECT_TRUE(waiter.wait(0));
    // Signals stay until reset, so the first event has to be cleared before a wait can time out.
    // The false also shows that no other event was signalled.
    ASSERT_TRUE(holder.getEventFactory()->resetEvent(events.front()->getHandle()));
    EXPECT_FALSE(waiter.wait(0));
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

namespace {

// Hands out a value that is no handle at all, so that every wait on it fails.
class InvalidHandleEventFactory : public EventFactory {
public:
    // Not null, because a null handle is what a failed creation leaves; this one must look like a
    // success and fail only when it is waited on.
    void* createEvent() override { return reinterpret_cast<void*>(std::uintptr_t{0x7ffffff0}); }
    // Nothing was created, so there is nothing to give back to the system.
    void destroyEvent(void*) override {}
};

} // namespace

TEST(Waiter, FailedWaitRecordsItsErrorAndTheErrorStays) {
    // With the broken event this makes 2 and 101 events, one count on each side of the system's
    // limit of 64 handles per wait.
    for (int others : {1, 100}) {
        SCOPED_TRACE(std::to_string(others) + " other events");
        EventFailable holder(kernelEvents());
        EventFailable invalid(std::make_unique<InvalidHandleEventFactory>());
        Waiter waiter;
        std::vector<std::unique_ptr<Event>> events;
        for (int i = 0; i < others; ++i) {
            events.push_back(std::make_unique<Event>(&holder));
            events.back()->addTo(waiter);
        }
        Event broken(&invalid);
        broken.addTo(waiter);

        Watchdog watchdog(10, "the failing waits' return");
        // A failed wait returns false even with no time limit; it neither blocks nor tries again.
        for (int timeout : {0, -1}) {
            EXPECT_FALSE(waiter.wait(timeout)) << "timeout " << timeout;
            EXPECT_EQ(waiter.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));
        }

        // Without the broken event waits work again, but the old error is kept. From then on false
        // with a code set may be a plain time-out, so the code tells only that some wait has
        // failed.
        broken.removeFromWaiter();
        ASSERT_TRUE(fire(*events.front()));
        EXPECT_TRUE(waiter.wait(0));
        ASSERT_TRUE(holder.getEventFactory()->resetEvent(events.front()->getHandle()));
        EXPECT_FALSE(waiter.wait(0));
        EXPECT_EQ(waiter.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_HANDLE))
            << "a good wait or a time-out cleared the error of the failed wait";
    }
}

// isFired() depends on where the event is: in a Waiter it asks and returns at once, detached it
// waits without limit until the event is signalled. Call it on a detached event only when a signal
// is sure to come.
TEST(Event, IsFiredPollsWhenAddedAndBlocksWhenDetached) {
    EventFailable holder(kernelEvents());
    Event event(&holder);
    Waiter waiter;
    Watchdog watchdog(10, "isFired's return");
    event.addTo(waiter);
    EXPECT_FALSE(event.isFired());
    event.removeFromWaiter();

    // The call runs on another thread because it must block. If it had returned within the 200 ms,
    // the future would be ready instead of timed out.
    auto fired = std::async(std::launch::async, [&event] { return event.isFired(); });
    EXPECT_EQ(fired.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "isFired on a detached, unsignalled event returned instead of blocking";
    // This signal releases the other thread. Without it the future's destructor would wait for
    // that thread for ever.
    ASSERT_TRUE(fire(event));
    EXPECT_TRUE(fired.get());
    EXPECT_EQ(holder.getErrorCode(), 0u);
}

// ---- Event factories

TEST(Event, FailedCreationIsRecordedAndStillDestroyed) {
    // Declared outside the scope so that the counts can be read after the holder and its factory
    // are gone.
    FactoryCalls calls;
    {
        EventFailable holder(
            std::make_unique<FailingCountingEventFactory>(calls, ERROR_NO_SYSTEM_RESOURCES));
        // Destroyed before the holder, so its factory still exists for the destroyEvent() call.
        // That call comes with a null handle here, and each factory has to accept it.
        Event event(&holder);
        EXPECT_EQ(event.getHandle(), nullptr);
        EXPECT_EQ(holder.getErrorCode(), static_cast<unsigned long>(ERROR_NO_SYSTEM_RESOURCES));
    }
    EXPECT_EQ(calls.destroyed, 1);
    EXPECT_EQ(calls.destroyedNull, 1);
    EXPECT_EQ(calls.deleted, 1);
}

// The holder keeps the factory as an EventFactory, so its destructor must be virtual for the
// derived part to be destroyed; Probe counts that.
TEST(SocketEventFactory, DeletedThroughAnEventFactoryPointer) {
    struct Probe : SocketEventFactory {
        explicit Probe(int& deleted) : deleted(deleted) {}
        ~Probe() override { ++deleted; }
        int& deleted;
    };
    int deleted = 0;
    {
        EventFailable holder(std::make_unique<Probe>(deleted));
        Event event(&holder);
        EXPECT_NE(event.getHandle(), nullptr);
    }
    EXPECT_EQ(deleted, 1);
}

// Holds a function, not a factory: test parameters are copied, and each test needs a factory of
// its own to give to its holder.
struct FactoryCase {
    const char* name;
    std::unique_ptr<EventFactory> (*make)();
};
// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const FactoryCase& c, std::ostream* os) {
    *os << c.name;
}

class FactoryEvents : public testing::TestWithParam<FactoryCase> {};

// The events of both factories must be manual-reset: a wait that succeeds does not use up the
// signal.
TEST_P(FactoryEvents, SignalledEventStaysSignalledUntilReset) {
    EventFailable holder(GetParam().make());
    EventFactory* factory = holder.getEventFactory();
    Event first(&holder), second(&holder), third(&holder);
    ASSERT_FALSE(holder.failed()) << "error " << holder.getErrorCode();
    Waiter waiter;
    for (Event* event : {&first, &second, &third})
        event->addTo(waiter);
    EXPECT_FALSE(second.isFired()) << "a new event object is signalled";
    EXPECT_FALSE(waiter.wait(0));

    // The middle event is fired, so a mix-up with either the first or the last entry would show.
    ASSERT_TRUE(factory->setEvent(second.getHandle()));
    // With an auto-reset event the first wait would clear the signal, and isFired() in the same
    // round would already be false.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(waiter.wait(0)) << "round " << round;
        EXPECT_TRUE(second.isFired()) << "round " << round;
    }
    EXPECT_FALSE(first.isFired());
    EXPECT_FALSE(third.isFired());

    ASSERT_TRUE(factory->resetEvent(second.getHandle()));
    EXPECT_FALSE(second.isFired());
    EXPECT_FALSE(waiter.wait(0));
    EXPECT_EQ(waiter.getErrorCode(), 0u);
    EXPECT_EQ(holder.getErrorCode(), 0u);
    factory->destroyEvent(nullptr); // harmless
}

TEST_P(FactoryEvents, SetEventFromAnotherThreadWakesAnUnlimitedWait) {
    EventFailable holder(GetParam().make());
    Event woken(&holder), idle(&holder);
    ASSERT_FALSE(holder.failed()) << "error " << holder.getErrorCode();
    Waiter waiter;
    woken.addTo(waiter);
    idle.addTo(waiter);
    ASSERT_FALSE(waiter.wait(0));

    Watchdog watchdog(5, "the wake-up of wait(-1) by setEvent from another thread");
    // Written by the other thread and read only after the join, so it needs no lock.
    bool set = false;
    // The signal may come before or after the wait begins. Both orders work because the event
    // stays signalled.
    std::thread signaller([&] { set = fire(woken); });
    EXPECT_TRUE(waiter.wait(-1));
    signaller.join();
    EXPECT_TRUE(set);
    EXPECT_TRUE(woken.isFired());
    EXPECT_FALSE(idle.isFired());
    EXPECT_EQ(waiter.getErrorCode(), 0u);
}

// Runs each FactoryEvents test once per factory. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Both, FactoryEvents,
                         testing::Values(FactoryCase{"EventFactory", kernelEvents},
                                         FactoryCase{"SocketEventFactory", socketEvents}),
                         [](const testing::TestParamInfo<FactoryCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The completion pattern over an overlapped pipe read

namespace {

// Reads what is there from its owner's handle into a small buffer, by the completion pattern.
class PipeReader : public Completer {
public:
    explicit PipeReader(Overlappable* owner) : Completer(owner) {}

    // The order of the checks is the pattern. A failed owner starts nothing, bytes already held
    // answer true, a parked read is only asked for its result, and only when none of these holds
    // is a new read started.
    bool read() {
        if (failed())
            return false;
        // The bytes stay until take(). A read started before that would overwrite them, as each
        // read stores at the start of data.
        if (length != 0)
            return true;
        if (isWaited())
            return checkWaitedResult();
        unsigned long bytes = 0;
        // A read that finishes at once goes through the same handler as one that was waited for,
        // so the bytes are counted in one place.
        if (start(bytes)) {
            handleWaitedResult(bytes);
            return true;
        }
        // start() returns false both for a failed and for a pending read. Only the pending one may
        // be parked, since no signal would come for the other.
        if (!failed())
            addToWaiter();
        return false;
    }

    // No read is started while length is above 0, so the sum is just the size of the one read.
    // After 5 bytes the length is 5.
    void handleWaitedResult(unsigned long bytes) override { length += bytes; }

    std::string take() {
        std::string s(data, length);
        length = 0;
        return s;
    }
    bool parked() const { return isWaited(); }
    // Lets a test try to park at a moment when read() itself would not.
    void park() { addToWaiter(); }

    int starts = 0; // read calls made on the handle

private:
    bool start(unsigned long& bytes) {
        ++starts;
        void* handle = getOverlappable()->getHandle();
        Overlapped* overlapped = getOverlapped();
        // With no Waiter there is no Overlapped, and the read blocks until it has bytes or fails.
        if (overlapped == nullptr) {
            DWORD count = 0;
            if (!ReadFile(handle, data, sizeof data, &count, nullptr)) {
                setErrorCode(GetLastError());
                return false;
            }
            bytes = count;
            return true;
        }
        // Must come before the read: the event may still be signalled from the last one and would
        // make the new read look complete. The outcome is not checked here, so the read is issued
        // even if the reset failed.
        overlapped->reset();
        // No byte count is asked for here, as an overlapped read may still be running when the
        // call returns; the count comes through the record.
        BOOL ok = ReadFile(handle, data, sizeof data, nullptr, overlapped->getRecord());
        // Sorts the outcome: true with the count in bytes when the read is done, false with no
        // error when it is pending, false with the owner failed otherwise.
        return overlapped->started(ok != FALSE, GetLastError(), bytes, handle);
    }

    // The system writes here while a read is in flight, so the reader must not be moved or freed
    // before the read has ended.
    char data[64];
    unsigned long length = 0;
};

// A pipe end that owns its handle and one reader, destroyed before the handle is closed.
class PipeEnd : public Overlappable {
public:
    // The base class is built first, so the reader can already get its event from the owner's
    // factory. On the way down the reader goes first, while factory and handle still exist.
    PipeEnd(Waiter* waiter, HANDLE handle,
            std::unique_ptr<EventFactory> factory = std::make_unique<EventFactory>())
        : Overlappable(std::move(factory), waiter, handle), reader(this) {}

    PipeReader reader;
};

} // namespace

TEST(Completer, PendingReadParksOnceAndCompletesAfterTheWait) {
    Waiter waiter;
    PipePair pipe;
    PipeEnd end(&waiter, pipe.takeServer());
    PipeReader& reader = end.reader;
    ASSERT_FALSE(end.failed()) << "error " << end.getErrorCode();

    for (int call = 0; call < 3; ++call) {
        EXPECT_FALSE(reader.read()) << "call " << call;
        EXPECT_EQ(end.getErrorCode(), 0u) << "call " << call;
        EXPECT_TRUE(reader.parked()) << "call " << call;
        EXPECT_EQ(waiter.getNumEvents(), 1u) << "call " << call;
    }
    EXPECT_EQ(reader.starts, 1) << "a parked read was started again";
    EXPECT_FALSE(waiter.wait(0)) << "the event of a read with nothing to read is signalled";

    ASSERT_TRUE(writeAll(pipe.client, "hello", 5));
    ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the parked read was not signalled after the write";
    EXPECT_TRUE(reader.read());
    EXPECT_FALSE(reader.parked());
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    // The bytes have not been taken yet, so this call answers from length without asking the
    // system or the Waiter.
    EXPECT_TRUE(reader.read()) << "the done state no longer answers true";
    EXPECT_EQ(reader.starts, 1) << "a read was started while the done state held";
    EXPECT_EQ(reader.take(), "hello");

    // take() ended the done state, so this call starts a second read, which finds the pipe empty
    // and is parked again.
    EXPECT_FALSE(reader.read()) << "the next read found data";
    EXPECT_TRUE(reader.parked());
    EXPECT_EQ(waiter.getNumEvents(), 1u);
    EXPECT_EQ(end.getErrorCode(), 0u);
}

TEST(Completer, ReadThatFinishesAtOnceParksNothing) {
    Waiter waiter;
    PipePair pipe;
    PipeEnd end(&waiter, pipe.takeServer());
    ASSERT_TRUE(writeAll(pipe.client, "ready", 5));
    EXPECT_TRUE(end.reader.read());
    EXPECT_FALSE(end.reader.parked());
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_EQ(end.reader.take(), "ready");
}

TEST(Completer, FailedReadLeavesTheWaiterAndFailsTheOwner) {
    // A read refused at once must not leave the teardown waiting for a completion that never comes.
    Watchdog watchdog(10, "the failed reads and their owners' teardown");
    for (bool whileParked : {false, true}) {
        SCOPED_TRACE(whileParked ? "peer closes while the read is parked"
                                 : "peer closed before the read");
        Waiter waiter;
        PipePair pipe;
        PipeEnd end(&waiter, pipe.takeServer());
        if (whileParked) {
            ASSERT_FALSE(end.reader.read());
            ASSERT_TRUE(end.reader.parked());
        }
        // If the read is parked, the close ends it and signals its event. Otherwise the next
        // ReadFile is refused. Both ways lead to ERROR_BROKEN_PIPE.
        CloseHandle(pipe.takeClient());
        if (whileParked) {
            ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the peer's close did not end the read";
        }

        EXPECT_FALSE(end.reader.read());
        EXPECT_EQ(end.getErrorCode(), static_cast<unsigned long>(ERROR_BROKEN_PIPE));
        EXPECT_FALSE(end.reader.parked());
        EXPECT_EQ(waiter.getNumEvents(), 0u);

        int starts = end.reader.starts;
        EXPECT_FALSE(end.reader.read());
        EXPECT_EQ(end.reader.starts, starts) << "a failed owner's read reached the system";
        // Parking has to be refused as well: no read is under way, so nothing would ever signal
        // the event again.
        end.reader.park();
        EXPECT_EQ(waiter.getNumEvents(), 0u) << "a failed owner's Overlapped was parked";
    }
}

TEST(Completer, WithoutWaiterNothingIsParked) {
    PipePair pipe(false, true);
    PipeEnd end(nullptr, pipe.takeServer());
    EXPECT_EQ(end.reader.getOverlapped(), nullptr);

    // The bytes are sent before the read, which would otherwise block the only thread that can
    // send them.
    ASSERT_TRUE(writeAll(pipe.client, "abc", 3));
    EXPECT_TRUE(end.reader.read());
    EXPECT_FALSE(end.reader.parked());
    EXPECT_EQ(end.reader.take(), "abc");
    end.reader.park(); // nowhere to park: nothing happens

    CloseHandle(pipe.takeClient());
    EXPECT_FALSE(end.reader.read());
    EXPECT_EQ(end.getErrorCode(), static_cast<unsigned long>(ERROR_BROKEN_PIPE));
}

// A factory that fails without setting an error code fails the owner all the same: an Overlapped
// with no event object must never be parked, or every wait of the Waiter would fail.
TEST(Completer, EventCreationFailureFailsTheOwnerAndEveryRead) {
    struct Case {
        // The code the factory sets and the one the owner ends up with. They differ only for 0,
        // which becomes ERROR_INVALID_HANDLE so that failed() is still true.
        unsigned long error, recorded;
    };
    for (Case c : {Case{ERROR_NO_SYSTEM_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
                   Case{0, ERROR_INVALID_HANDLE}}) {
        SCOPED_TRACE("creation failing with error " + std::to_string(c.error));
        FactoryCalls calls;
        Waiter waiter;
        PipePair pipe;
        {
            PipeEnd end(&waiter, pipe.takeServer(),
                        std::make_unique<FailingCountingEventFactory>(calls, c.error));
            EXPECT_EQ(end.getErrorCode(), c.recorded);
            // The Overlapped is there although its event is not, so code that uses it cannot take
            // a non-null pointer as a sign of success.
            ASSERT_NE(end.reader.getOverlapped(), nullptr);
            EXPECT_EQ(end.reader.getOverlapped()->getHandle(), nullptr);

            // A byte is waiting, so a read that reached the system would succeed at once; both
            // false results and the 0 starts show that none did.
            ASSERT_TRUE(writeAll(pipe.client, "x", 1));
            EXPECT_FALSE(end.reader.read());
            EXPECT_FALSE(end.reader.read());
            EXPECT_EQ(end.reader.starts, 0);
            end.reader.park();
            EXPECT_EQ(waiter.getNumEvents(), 0u);
            EXPECT_EQ(end.getErrorCode(), c.recorded);
        }
        EXPECT_EQ(calls.destroyedNull, 1);
        EXPECT_EQ(calls.deleted, 1);
    }
}

// A failed reset fails the owner, also when the factory sets no error code: the read is still
// issued (and ended by the teardown), but nothing is parked and nothing more is started.
TEST(Completer, FailedResetFailsTheOwnerAndParksNothing) {
    struct Case {
        unsigned long error, recorded;
    };
    for (Case c : {Case{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}, Case{0, ERROR_INVALID_HANDLE}}) {
        SCOPED_TRACE("reset failing with error " + std::to_string(c.error));
        Waiter waiter;
        PipePair pipe;
        PipeEnd end(&waiter, pipe.takeServer(),
                    std::make_unique<ResetFailingEventFactory>(c.error));
        // The event was created without trouble, so the failure below comes from the reset alone.
        ASSERT_FALSE(end.failed()) << end.getErrorCode();
        EXPECT_FALSE(end.reader.read());
        EXPECT_EQ(end.getErrorCode(), c.recorded);
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        EXPECT_FALSE(end.reader.read());
        // The first call issued its read despite the failed reset; the second stopped at failed().
        // The one read is still pending when the owner is destroyed.
        EXPECT_EQ(end.reader.starts, 1);
    }
}

// ---- Teardown with a read in flight (run again with Wine's heap checking)

namespace {

// The three ways into the teardown: a parked read, a read whose Waiter was destroyed first, and a
// read that was issued but never parked because the reset before it had failed.
enum class Teardown { Owner, WaiterThenOwner, OwnerAfterFailedReset };

// Destroys an owner whose read the system still holds, many times. A duplicate of the server
// handle keeps the pipe open after the owner has closed its own, so a read the teardown had not
// ended would take the bytes written afterwards into freed memory.
void destroyWithReadInFlight(Teardown teardown) {
    Watchdog watchdog(40, "the teardowns with a read in flight");
    // 48 bytes fit in the reader's 64, so a read left behind would take all of them and the count
    // at the end would be 0.
    const std::string late = pattern(48);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        PipePair pipe;
        HANDLE kept = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), pipe.server, GetCurrentProcess(), &kept, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        auto waiter = std::make_unique<Waiter>();
        std::unique_ptr<EventFactory> factory = kernelEvents();
        // The first reset succeeds; the second fails, leaving the event signalled by the first
        // read.
        if (teardown == Teardown::OwnerAfterFailedReset)
            factory = std::make_unique<ResetFailingEventFactory>(ERROR_ACCESS_DENIED, 1);
        // The owner refers to the Waiter but does not own it, which is what lets one case destroy
        // the Waiter first.
        auto end = std::make_unique<PipeEnd>(waiter.get(), pipe.takeServer(), std::move(factory));

        if (teardown == Teardown::OwnerAfterFailedReset) {
            // This byte lets the first read finish at once and leave the event signalled. The next
            // read goes pending with that old signal in place, so the teardown cannot take the
            // event as proof that the read has ended.
            ASSERT_TRUE(writeAll(pipe.client, "x", 1));
            ASSERT_TRUE(end->reader.read());
            ASSERT_EQ(end->reader.take(), "x");
            ASSERT_FALSE(end->reader.read());
            ASSERT_EQ(end->getErrorCode(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
            ASSERT_FALSE(end->reader.parked());
        } else {
            ASSERT_FALSE(end->reader.read());
            ASSERT_EQ(end->getErrorCode(), 0u);
            ASSERT_TRUE(end->reader.parked());
        }
        // The same in all three cases, parked or not: the teardown has to go by this state and not
        // by whether the event is in a Waiter.
        ASSERT_TRUE(end->reader.getOverlapped()->isInFlight());

        if (teardown == Teardown::WaiterThenOwner) {
            // Detaches the event but does not end the read, which still belongs to the owner.
            waiter.reset();
            ASSERT_EQ(end->reader.getOverlapped()->getWaiter(), nullptr);
        }
        // Must cancel the read and wait until the system has let go of the buffer and the record,
        // both of which are freed here.
        end.reset();
        if (waiter) {
            EXPECT_EQ(waiter->getNumEvents(), 0u);
        }

        // The owner's handle is closed by now; the write succeeds only because the duplicate keeps
        // the server end open.
        ASSERT_TRUE(writeAll(pipe.client, late.data(), late.size()));
        DWORD available = 0;
        // Peeking leaves the bytes in the pipe and needs no read of its own, so all 48 are counted
        // if nobody took them.
        ASSERT_TRUE(PeekNamedPipe(kept, nullptr, 0, nullptr, &available, nullptr));
        ASSERT_EQ(available, late.size()) << "a read outlived its owner and took the bytes";
        CloseHandle(kept);
    }
}

} // namespace

TEST(CompleterInFlight, DestroyWithPendingRead) {
    destroyWithReadInFlight(Teardown::Owner);
}

TEST(CompleterInFlight, DestroyWaiterFirstThenOwnerWithPendingRead) {
    destroyWithReadInFlight(Teardown::WaiterThenOwner);
}

TEST(CompleterInFlight, DestroyWithUnparkedReadAfterFailedReset) {
    destroyWithReadInFlight(Teardown::OwnerAfterFailedReset);
}
