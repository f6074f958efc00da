// Operations that complete themselves: handlers called by Waiter::run()/runOnce() on the loop's
// thread, never inside the caller's call, never after their object was destroyed, over either
// transport.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LengthFormat.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// Runs turns of the loop until done() holds; false when a wait saw nothing within the bound.
::testing::AssertionResult runUntil(Waiter& waiter, const std::function<bool()>& done,
                                    const char* what) {
    // The condition is tested before a turn is run, so a done() that already holds costs no turn.
    // Otherwise a turn may block up to waitLimitMs for something to happen, and its handlers are
    // what make done() true.
    for (int turns = 0; !done(); ++turns) {
        // The cap catches a loop that stays busy without getting anywhere: such turns return in
        // time and succeed, so the bound on the wait does not stop them. The failure comes after
        // 100001 turns, when turns has reached 100001.
        if (turns > 100000)
            return ::testing::AssertionFailure() << what << ": too many turns";
        if (!waiter.runOnce(waitLimitMs))
            return ::testing::AssertionFailure()
                   << what << ": the turn failed, error " << waiter.getErrorCode();
    }
    return ::testing::AssertionSuccess();
}

// Both ends of the connection are parked in one Waiter, so a test drives client and server from
// its own thread just by running turns. The handlers capture locals of the test body by reference,
// and those die before the streams do, so no turn may run once a body has returned.
class Handlers : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override { ASSERT_TRUE(pair.open(GetParam(), &waiter, &waiter)); }

    // Declared before pair, so it is destroyed after it: the streams were opened with a pointer to
    // this Waiter and must go first.
    Waiter waiter;
    StreamPair pair;
};

INSTANTIATE_TEST_SUITE_P(EveryTransport, Handlers, testing::ValuesIn(allTransports),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return transportName(info.param);
                         });

TEST_P(Handlers, EchoEveryByteOnceAndTheCleanEndOnce) {
    BufferedStream& server = *pair.accepted;
    std::string atClient;
    int serverEnds = 0;
    // Starts at 1, not 0, so that the 0 expected below can only have been stored by the end
    // handler.
    unsigned long serverEnd = 1;
    // The server's read handler feeds its own sending queue, so the client's 100000 bytes come
    // back through server.enqueue(), and the client collects them in atClient. Both directions are
    // under way in the same turns.
    server.startReading(
        [&](const char* data, std::size_t size) { EXPECT_TRUE(server.enqueue(data, size)); });
    server.setEndHandler([&](unsigned long error) {
        ++serverEnds;
        serverEnd = error;
    });
    pair.client->startReading(
        [&](const char* data, std::size_t size) { atClient.append(data, size); });
    // More than the buffers hold, so that the queue and the transfers in flight both carry it.
    const std::string sent = pattern(100000);
    ASSERT_TRUE(pair.client->enqueue(sent.data(), sent.size()));
    ASSERT_TRUE(runUntil(
        waiter, [&] { return atClient.size() >= sent.size(); }, "the echo"));
    // The wait ends at sent.size() bytes or more, so this comparison is what tells a lost,
    // repeated or reordered byte: a repeated one would make atClient longer or shift what follows
    // it.
    EXPECT_TRUE(sameBytes(atClient, sent));
    EXPECT_EQ(0u, server.getQueued());
    pair.client.reset();
    ASSERT_TRUE(runUntil(
        waiter, [&] { return serverEnds > 0; }, "the end"));
    EXPECT_EQ(0ul, serverEnd) << "the peer's close is the clean end on every transport";
    // Three turns that do not wait give a second report of the end the chance to show itself
    // before the count is checked.
    for (int i = 0; i < 3; ++i)
        waiter.runOnce(0);
    EXPECT_EQ(1, serverEnds);
}

TEST_P(Handlers, NeverCalledInsideTheCallerCall) {
    // The bytes are there before reading starts: a read would complete at once.
    ASSERT_TRUE(sendThrough(*pair.client, &waiter, "ready"));
    // The successful read leaves its bytes in the reading buffer, since nothing here empties it.
    // startReading() therefore finds input already at hand, the case in which calling the handler
    // straight away would be tempting; the handler must still get those bytes, but from a later
    // turn.
    ASSERT_TRUE(retryWithin("the bytes arrived", *pair.accepted,
                            [&] { return pair.accepted->getReadingBuffer()->read(); }));
    int calls = 0;
    pair.accepted->startReading([&](const char*, std::size_t) { ++calls; });
    EXPECT_EQ(0, calls);
    Timer timer(waiter);
    int fired = 0;
    timer.setHandler([&] { ++fired; });
    // A delay of 0 makes the Timer due at once, which is the same temptation: the handler still
    // has to wait for a turn of the loop.
    timer.start(0);
    EXPECT_EQ(0, fired);
    ASSERT_TRUE(runUntil(
        waiter, [&] { return calls > 0 && fired > 0; }, "the handlers"));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1, fired);
}

TEST_P(Handlers, AHandlerThatEndsItsOwnConnectionInFlight) {
    ASSERT_TRUE(pair.client->enqueue("bye", 3));
    bool called = false;
    // The handler destroys the stream whose read is calling it. The flag is set first and the
    // reset comes last, because the stream was given this closure and its captures must not be
    // relied on once the stream is gone. The Waiter must not touch the stream when the handler
    // returns either.
    pair.accepted->startReading([&](const char*, std::size_t) {
        called = true;
        pair.accepted.reset();
    });
    ASSERT_TRUE(runUntil(
        waiter, [&] { return called; }, "the read"));
    EXPECT_EQ(nullptr, pair.accepted);
    // The loop goes on over what is left.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(waiter.runOnce(0));
}

// The stream is still open and being read when the handler calls stop(), so run() would otherwise
// have reason to go on waiting. run() takes no time limit of its own, which is why a Watchdog
// bounds it.
TEST_P(Handlers, StopFromAHandlerEndsRun) {
    ASSERT_TRUE(pair.client->enqueue("x", 1));
    int calls = 0;
    pair.accepted->startReading([&](const char*, std::size_t) {
        ++calls;
        waiter.stop();
    });
    Watchdog watchdog(10, "run() returning after stop() from a handler");
    EXPECT_TRUE(waiter.run());
    EXPECT_EQ(1, calls);
}

TEST_P(Handlers, CloseGracefullyWithAHandlerSendsTheWholeQueue) {
    BufferedStream& server = *pair.accepted;
    const std::string owed = pattern(50000, 7);
    ASSERT_TRUE(server.enqueue(owed.data(), owed.size()));
    unsigned long closed = 1;
    bool done = false;
    // The close is asked for while the client is not reading yet and bytes are owed, so it has to
    // carry the queue out over later turns. The handler gets 0 on success; closed starts at 1 to
    // tell that from a handler that was not called.
    server.closeGracefully(waitLimitMs, [&](unsigned long error) {
        closed = error;
        done = true;
    });
    EXPECT_FALSE(done);
    std::string atClient;
    bool clientEnded = false;
    pair.client->startReading(
        [&](const char* data, std::size_t size) { atClient.append(data, size); });
    // The client learns of the server's close through its own reading, so this handler runs only
    // after the bytes in front of the end were delivered. Without the reset in it, a TCP close
    // would go on waiting for the client to close until the deadline.
    pair.client->setEndHandler([&](unsigned long error) {
        EXPECT_EQ(0ul, error);
        clientEnded = true;
        pair.client.reset(); // the client closes too, ending the server's drain
    });
    // A pipe's close ends once the bytes are handed over; the client reads them after it.
    ASSERT_TRUE(runUntil(
        waiter, [&] { return done && clientEnded; }, "the close"));
    EXPECT_EQ(0ul, closed);
    EXPECT_TRUE(server.isClosed());
    EXPECT_TRUE(sameBytes(atClient, owed));
}

// Reading stops above 16384 queued bytes and starts again from the drained handler, set at 4096.
// The gap between the two marks keeps the stream from switching at every buffer. With 16000 bytes
// queued, a read of 4096 gives 20096 and pauses reading.
TEST_P(Handlers, BackPressurePausesAndResumesReadingAndLosesNothing) {
    BufferedStream& server = *pair.accepted;
    int pauses = 0;
    server.setDrainedHandler(4096, [&] { server.resumeReading(); });
    server.startReading([&](const char* data, std::size_t size) {
        // The bytes are queued before the queue is measured, so the buffer that crosses the mark
        // is kept as well, and pausing only holds back what has not been delivered yet. If the
        // drained handler did not resume reading, the echo would stop short and the wait below
        // would fail.
        server.enqueue(data, size);
        if (server.getQueued() > 16384) {
            server.pauseReading();
            ++pauses;
        }
    });
    std::string atClient;
    const std::string sent = pattern(300000, 5);
    ASSERT_TRUE(pair.client->enqueue(sent.data(), sent.size()));
    // The client reads only once everything is queued: the server's echoes pile up meanwhile.
    ASSERT_TRUE(waiter.runOnce(0));
    pair.client->startReading(
        [&](const char* data, std::size_t size) { atClient.append(data, size); });
    ASSERT_TRUE(runUntil(
        waiter, [&] { return atClient.size() >= sent.size(); }, "the echo"));
    EXPECT_TRUE(sameBytes(atClient, sent));
    // A pipe's 4096-byte buffers make the echoes pile up; a socket's may take them all.
    if (GetParam() == Transport::Pipe) {
        EXPECT_GT(pauses, 0);
    }
}

// A cancelled read leaves the stream usable and paused: the peer's bytes wait in the system until
// resumeReading(), which gets them.
TEST_P(Handlers, CancelReadingPausesAndResumeGetsTheNextBytes) {
    BufferedStream& server = *pair.accepted;
    std::string got;
    server.startReading([&](const char* data, std::size_t size) { got.append(data, size); });
    // A turn of the loop lets the reading get under way, so that cancelReading() meets a stream
    // that is waiting for input and not one that has just been set up.
    ASSERT_TRUE(waiter.runOnce(0));
    server.cancelReading();
    EXPECT_TRUE(server.isReadingPaused());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    ASSERT_TRUE(pair.client->enqueue("next", 4));
    // An empty queue at the client means its bytes were handed to the system. Only after that does
    // an empty got, following one more turn, show that the server is holding off; before it, the
    // bytes might simply not have been sent.
    ASSERT_TRUE(runUntil(
        waiter, [&] { return pair.client->getQueued() == 0; }, "the client's write"));
    ASSERT_TRUE(waiter.runOnce(0));
    EXPECT_EQ("", got) << "read while paused";
    server.resumeReading();
    ASSERT_TRUE(runUntil(
        waiter, [&] { return got.size() >= 4; }, "the bytes after resumeReading"));
    EXPECT_EQ("next", got);
}

TEST_P(Handlers, TheIdleTimeOutEndsAStreamWithNoByteEitherWayNeverEarly) {
    std::vector<unsigned long> ends;
    std::string got;
    pair.accepted->startReading(
        [&](const char* data, std::size_t size) { got.append(data, size); });
    pair.accepted->setEndHandler([&](unsigned long error) { ends.push_back(error); });
    // Taken before the time-out is set, so the time measured here is at least as long as the
    // stream's own period and a time-out that comes when due cannot be judged early.
    const auto start = std::chrono::steady_clock::now();
    pair.accepted->setIdleTimeout(100);
    ASSERT_TRUE(runUntil(
        waiter, [&] { return !ends.empty(); }, "the idle time-out"));
    EXPECT_GE(millisecondsSince(start), 100);
    // Comparing the whole vector checks the error and the count together: the braces make a vector
    // of one element, so a second report would fail here too.
    EXPECT_EQ(std::vector<unsigned long>{ERROR_TIMEOUT}, ends);
    EXPECT_FALSE(pair.accepted->failed()) << "the idle stream is still to be closed gracefully";
    bool closed = false;
    pair.accepted->closeGracefully(waitLimitMs, [&](unsigned long) { closed = true; });
    // The client has to read to notice the server's close, and it answers the end by destroying
    // itself. Over TCP that is what lets the server's graceful close finish before its deadline.
    pair.client->setEndHandler([&](unsigned long) { pair.client.reset(); });
    pair.client->startReading([](const char*, std::size_t) {});
    ASSERT_TRUE(runUntil(
        waiter, [&] { return closed; }, "the close"));
    EXPECT_TRUE(pair.accepted->isClosed());
}

// A stream held back by its peer is not idle, whichever way: its reading paused, or a queue of
// bytes the peer does not take. Held for several time-outs it stays; released, it times out.
TEST_P(Handlers, TheIdleTimeOutWaitsWhileReadingIsPausedOrTheQueueHoldsBytes) {
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "reading paused" : "bytes queued");
        // A fresh connection for either way of being held back, because the first round ends with
        // its stream timed out. It shares the fixture's Waiter and goes away with the round.
        StreamPair held;
        ASSERT_TRUE(held.open(GetParam(), &waiter, &waiter));
        std::vector<unsigned long> ends;
        held.accepted->startReading([](const char*, std::size_t) {});
        held.accepted->setEndHandler([&](unsigned long error) { ends.push_back(error); });
        held.accepted->setIdleTimeout(50);
        // 16 MiB, meant to be more than the system takes for a peer that reads nothing, so that
        // part of it stays in the stream's queue. The check of getQueued() below confirms that it
        // did.
        const std::string lots = pattern(16 << 20);
        if (paused)
            held.accepted->pauseReading();
        else
            ASSERT_TRUE(held.accepted->enqueue(lots.data(), lots.size()));
        // Runs the loop for 300 ms, six periods of the 50 ms time-out, so an idle clock that kept
        // running while the stream was held back would have ended it several times over.
        const auto start = std::chrono::steady_clock::now();
        while (millisecondsSince(start) < 300)
            ASSERT_TRUE(waiter.runOnce(50));
        ASSERT_TRUE(paused || held.accepted->getQueued() != 0)
            << "the system took every byte: nothing held the stream back";
        // The message is built only when the expectation fails, that is when ends has an element,
        // so front() is not reached on an empty vector.
        EXPECT_TRUE(ends.empty()) << "ended as idle while held back, error " << ends.front();
        std::size_t taken = 0;
        if (paused)
            held.accepted->resumeReading();
        else
            held.client->startReading([&](const char*, std::size_t size) { taken += size; });
        // For the queued case both conditions are needed. The server's queue can empty, and its
        // idle period run out, while the system still holds bytes on their way to the client, so
        // the time-out may come before the last byte has been taken.
        ASSERT_TRUE(runUntil(
            waiter, [&] { return !ends.empty() && (paused || taken == lots.size()); },
            "the idle time-out once released"));
        EXPECT_EQ(std::vector<unsigned long>{ERROR_TIMEOUT}, ends);
    }
}

// A TCP peer that has ended its sending side still reads, so the clean end leaves writing on.
// When the peer then resets instead of reading, the queued bytes cannot go: the end handler is
// called once more, with the error, and the drained handler, which a close may wait for, never.
TEST(HandlerEnd, AFailureOfWritingAfterTheCleanEndIsReportedToo) {
    for (const Transport transport : {Transport::TCPIPv4, Transport::TCPIPv6}) {
        SCOPED_TRACE(transportName(transport));
        Waiter waiter;
        StreamPair pair;
        ASSERT_TRUE(pair.open(transport, &waiter, &waiter));
        BufferedStream& server = *pair.accepted;
        std::vector<unsigned long> ends;
        int drained = 0;
        server.setEndHandler([&](unsigned long error) { ends.push_back(error); });
        server.setDrainedHandler(0, [&] { ++drained; });
        server.startReading([](const char*, std::size_t) {});
        // Shuts down the raw socket's sending side only: the server reads the end of the stream
        // while the client's socket stays open and could still receive.
        ASSERT_EQ(shutdown(raw(pair.client->getHandle()), SD_SEND), 0) << WSAGetLastError();
        ASSERT_TRUE(runUntil(
            waiter, [&] { return !ends.empty(); }, "the clean end"));
        EXPECT_EQ(std::vector<unsigned long>{0}, ends);

        const std::string lots = pattern(16 << 20);
        ASSERT_TRUE(server.enqueue(lots.data(), lots.size()));
        // These turns let the system take what it can of the 16 MiB. The client reads nothing, so
        // the rest must remain queued: without bytes still owed there would be no failure of
        // writing to report.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(waiter.runOnce(0));
        ASSERT_NE(server.getQueued(), 0u) << "the system took every byte: nothing is left to fail";
        // Lingering switched on with a time of zero makes closing the socket reset the connection
        // at once instead of ending it in order. It has to be set before the client is destroyed
        // on the next step.
        const linger abortive{1, 0};
        ASSERT_EQ(setsockopt(raw(pair.client->getHandle()), SOL_SOCKET, SO_LINGER,
                             reinterpret_cast<const char*>(&abortive), sizeof abortive),
                  0);
        pair.client.reset();
        {
            // Unreported, the failure leaves nothing parked to end a wait: the bound is here.
            Watchdog watchdog(30, "the report of the failure of writing after the clean end");
            ASSERT_TRUE(runUntil(
                waiter, [&] { return ends.size() > 1; }, "the failure of writing"));
        }
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(waiter.runOnce(0));
        // Asserted, not expected, because ends[1] is read next. The turns just before it would
        // have brought a third report if the failure were announced twice.
        ASSERT_EQ(2u, ends.size()) << "reported more than once after the clean end";
        EXPECT_NE(0ul, ends[1]);
        EXPECT_TRUE(server.failed());
        EXPECT_EQ(0, drained);
    }
}

// Two connections ready in the same pass: the first handler ends the other, whose handler is
// then never called.
TEST(HandlerPass, AHandlerThatEndsAnotherConnectionReportedInTheSamePass) {
    Waiter waiter;
    StreamPair a, b;
    ASSERT_TRUE(a.open(Transport::Pipe, &waiter, &waiter));
    ASSERT_TRUE(b.open(Transport::Pipe, &waiter, &waiter));
    ASSERT_TRUE(sendThrough(*a.client, &waiter, "to a"));
    ASSERT_TRUE(sendThrough(*b.client, &waiter, "to b"));
    // Both streams get their bytes into their reading buffers before either starts reading, so
    // both are ready when the single turn below begins.
    for (StreamPair* p : {&a, &b})
        ASSERT_TRUE(retryWithin("the bytes arrived", *p->accepted,
                                [&] { return p->accepted->getReadingBuffer()->read(); }));
    int first = 0, second = 0;
    // This stream starts reading first and the test counts on its being served first: it then
    // destroys a stream that is itself due in the pass already under way. Whatever the Waiter has
    // gathered for b must be dropped, or second would become 1 through a destroyed stream.
    a.accepted->startReading([&](const char*, std::size_t) {
        ++first;
        b.accepted.reset();
    });
    b.accepted->startReading([&](const char*, std::size_t) { ++second; });
    ASSERT_TRUE(waiter.runOnce(0));
    EXPECT_EQ(1, first);
    EXPECT_EQ(0, second);
    EXPECT_EQ(nullptr, b.accepted);
}

TEST(HandlerPass, ATimerDestroyedByAnotherDueInTheSamePassIsNeverCalled) {
    Waiter waiter;
    auto later = std::make_unique<Timer>(waiter);
    Timer first(waiter);
    int laterCalls = 0, firstCalls = 0;
    // Both Timers are started with a delay of 0, this one first, so the other is already due when
    // this handler destroys it. Being due must not be enough to get its handler called.
    first.setHandler([&] {
        ++firstCalls;
        later.reset();
    });
    later->setHandler([&] { ++laterCalls; });
    first.start(0);
    later->start(0);
    ASSERT_TRUE(runUntil(
        waiter, [&] { return firstCalls > 0; }, "the first Timer"));
    EXPECT_EQ(0, laterCalls);
    EXPECT_EQ(nullptr, later);
}

TEST(HandlerPass, StopFromAnotherThreadEndsRun) {
    Waiter waiter;
    // The WakeUp stays parked, so that only stop() can end run(); its handler tells the other
    // thread that the loop runs.
    WakeUp ready(waiter);
    // Atomic because the handler sets it on the loop's thread while the stopper polls it from
    // another.
    std::atomic<bool> running{false};
    ready.setHandler([&] { running.store(true); });
    // Checked before the thread is started: a failed assertion returns from the test, and
    // destroying a std::thread that was not joined would end the whole process.
    ASSERT_TRUE(ready.wake());
    // Spinning until the handler has run makes sure that stop() arrives while run() is under way,
    // and not before it has begun.
    std::thread stopper([&] {
        while (!running.load())
            std::this_thread::yield();
        waiter.stop();
    });
    Watchdog watchdog(10, "run() returning after stop() from another thread");
    EXPECT_TRUE(waiter.run());
    stopper.join();
    EXPECT_TRUE(running.load());
}

TEST(HandlerPass, RunReturnsOnceNothingIsParked) {
    Waiter waiter;
    Timer once(waiter);
    int calls = 0;
    once.setHandler([&] { ++calls; });
    // The Timer fires once and is the only thing parked, so after its handler the loop has nothing
    // left to wait for and run() returns true without a stop().
    once.start(1);
    Watchdog watchdog(10, "run() returning with nothing parked");
    EXPECT_TRUE(waiter.run());
    EXPECT_EQ(1, calls);
}

TEST(HandlerPass, AcceptHandlersGetEachClientAsAUniquePointer) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    std::vector<std::unique_ptr<BufferedStream>> accepted;
    // The handler owns the stream it is given and has to move it somewhere that outlives the call;
    // otherwise the connection would end as the handler returns.
    server.acceptor.startAccepting(
        [&](std::unique_ptr<BufferedStream> stream) { accepted.push_back(std::move(stream)); });
    EXPECT_TRUE(accepted.empty());
    std::vector<std::unique_ptr<LocalClientSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LocalClientSocket>(name.c_str(), &waiter, 64, 64));
        LocalClientSocket& c = *clients.back();
        // The condition does the work here: connect() is tried again before every turn until it
        // succeeds. Stopping on failed() as well lets the check that follows show the error code,
        // instead of the wait running into its bound.
        ASSERT_TRUE(runUntil(
            waiter, [&] { return c.connector.connect(waitLimitMs) || c.failed(); },
            "a pipe instance offered"));
        ASSERT_FALSE(c.failed()) << c.getErrorCode();
        // The next client starts only after this one was accepted, so the count goes 1, 2, 3, and
        // the acceptor must offer a new pipe instance after each client it has handed over.
        const std::size_t want = static_cast<std::size_t>(i) + 1;
        ASSERT_TRUE(runUntil(
            waiter, [&] { return accepted.size() == want; }, "the accept"));
    }
    for (auto& s : accepted)
        ASSERT_NE(nullptr, s);
}

} // namespace

namespace {

// Torn down with handlers, queued writes, cancelled reads and deadlines in flight, in each
// order; the heap-checked run looks for a record or buffer written after it was freed.
class TeardownInFlight : public testing::TestWithParam<std::tuple<Transport, int>> {};

std::string teardownName(const testing::TestParamInfo<std::tuple<Transport, int>>& info) {
    // Indexed by the test's integer parameter. The names, the values 0 to 2 given to the suite and
    // the switch in the test have to change together; a fourth value without a name would read
    // past the array.
    static const char* const orders[] = {"ClientFirst", "AcceptedFirst", "ServerFirst"};
    return transportName(std::get<0>(info.param)) + orders[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryTransportAndOrder, TeardownInFlight,
                         testing::Combine(testing::ValuesIn(allTransports),
                                          testing::Values(0, 1, 2)),
                         teardownName);

TEST_P(TeardownInFlight, WithHandlersCancelsAndDeadlines) {
    Waiter waiter;
    StreamPair pair;
    ASSERT_TRUE(pair.open(std::get<0>(GetParam()), &waiter, &waiter));
    int calls = 0;
    pair.accepted->startReading([&](const char*, std::size_t) { ++calls; });
    pair.accepted->setIdleTimeout(waitLimitMs);
    pair.accepted->setEndHandler([&](unsigned long) { ++calls; });
    // The client's writes stay in flight: nobody reads at the accepted end once it is paused.
    pair.accepted->pauseReading();
    const std::string lots = pattern(1 << 20);
    ASSERT_TRUE(pair.client->enqueue(lots.data(), lots.size()));
    // Arms a deadline and then starts a read that cannot complete, as the accepted end sends
    // nothing. The read and its deadline are thus both outstanding when the turns begin.
    pair.client->getReadingBuffer()->cancelAfter(waitLimitMs);
    ASSERT_FALSE(pair.client->getReadingBuffer()->read());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(waiter.runOnce(0));
    // Cancels that read and asks for another straight away, so the teardown also meets a reading
    // buffer that has just been through a cancellation.
    pair.client->getReadingBuffer()->cancel();
    ASSERT_FALSE(pair.client->getReadingBuffer()->read());
    // A pair has one of the two servers, depending on the transport. Accepting again leaves an
    // accept outstanding as well when the teardown starts.
    if (pair.tcpServer)
        pair.tcpServer->acceptor.startAccepting([](std::unique_ptr<BufferedStream>) {});
    else
        pair.pipeServer->acceptor.startAccepting([](std::unique_ptr<BufferedStream>) {});
    ASSERT_TRUE(waiter.runOnce(0));
    // The turns after the switch let the Waiter come upon anything a destroyed object left behind.
    // In the last order they run with the server gone and both streams still alive; those are
    // destroyed with pair when the test ends.
    switch (std::get<1>(GetParam())) {
    case 0:
        pair.client.reset();
        pair.accepted.reset();
        break;
    case 1:
        pair.accepted.reset();
        pair.client.reset();
        break;
    default:
        // One of the two is already null, and resetting it does nothing, so the transport need not
        // be asked for.
        pair.pipeServer.reset();
        pair.tcpServer.reset();
        break;
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(waiter.runOnce(0));
}

} // namespace

namespace {

TEST(ConnectHandlers, APipeConnectHandlerGetsTheStreamOnceTheServerOffersIt) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    int calls = 0;
    unsigned long result = 1;
    // No server exists under this name yet. The connect has to wait inside the loop, up to its
    // limit, without calling the handler, and complete once an instance appears.
    client.connector.connect(waitLimitMs, [&](unsigned long error) {
        ++calls;
        result = error;
    });
    EXPECT_EQ(0, calls);
    ASSERT_TRUE(waiter.runOnce(0));
    EXPECT_EQ(0, calls) << "no instance is offered yet";
    LocalServerSocket server(name.c_str(), &waiter);
    std::unique_ptr<BufferedStream> accepted;
    server.acceptor.startAccepting(
        [&](std::unique_ptr<BufferedStream> stream) { accepted = std::move(stream); });
    ASSERT_TRUE(runUntil(
        waiter, [&] { return calls > 0 && accepted; }, "the connect"));
    EXPECT_EQ(0ul, result);
    EXPECT_EQ(1, calls);
}

TEST(ConnectHandlers, ATCPConnectHandlerGetsTheConnectionOrTheRefusal) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), &waiter, 64, 64);
    unsigned long result = 1;
    bool called = false;
    // Nothing accepts at this server. The connect completes all the same, because the system
    // finishes a TCP connection on behalf of a listening socket before the program accepts it.
    client->connector.connect(waitLimitMs, [&](unsigned long error) {
        called = true;
        result = error;
    });
    EXPECT_FALSE(called);
    ASSERT_TRUE(runUntil(
        waiter, [&] { return called; }, "the connect"));
    EXPECT_EQ(0ul, result);
    // A port bound by a socket of the test's own that does not listen, held exclusively so that
    // no other process can listen on it meanwhile: the refusal comes to the handler.
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, holder);
    BOOL exclusive = TRUE;
    // Has to be set before bind() to have an effect on it.
    setsockopt(holder, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = loopback();
    int size = sizeof bound;
    // The port in bound is 0, so the system picks a free one; getsockname() then writes the chosen
    // port back, in network byte order, which is why ntohs() is applied before connecting to it.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound));
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &size));
    auto refused =
        loopbackClient(SocketAddress::ipv4Family, ntohs(bound.sin_port), &waiter, 64, 64);
    // Cleared because the first connect left it true: the wait would otherwise end before the
    // refusal had come.
    called = false;
    refused->connector.connect(waitLimitMs, [&](unsigned long error) {
        called = true;
        result = error;
    });
    ASSERT_TRUE(runUntil(
        waiter, [&] { return called; }, "the refusal"));
    EXPECT_EQ(static_cast<unsigned long>(WSAECONNREFUSED), result);
    closesocket(holder);
}

} // namespace

namespace {

// Builds the bytes of one string as DataReader expects them, the encoded length and then the
// characters. "abc" becomes the byte 3 and three letters, four bytes together.
std::string frame(const std::string& value) {
    unsigned char length[lengthFormat::maxBytes];
    unsigned n = lengthFormat::encode(value.size(), length);
    return std::string(reinterpret_cast<const char*>(length), n) + value;
}

// A name of its own gives these tests a separate suite with the same set-up. The tests written for
// Handlers are not run again under it, and it needs its own instantiation.
class StringHandlers : public Handlers {};

INSTANTIATE_TEST_SUITE_P(EveryTransport, StringHandlers, testing::ValuesIn(allTransports),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return transportName(info.param);
                         });

TEST_P(StringHandlers, WholeStringsInOrderAcrossBuffersThenTheCleanEnd) {
    auto reader = std::make_unique<DataReader>(*pair.accepted);
    std::vector<std::string> got;
    std::vector<unsigned long> ends;
    reader->startReading([&](std::string& value) { got.push_back(value); },
                         [&](unsigned long error) { ends.push_back(error); });
    // The empty string is a length with no characters, 10000 characters run over many buffers, and
    // 300 is a length too large for a single byte. They are joined and enqueued together, so the
    // borders between strings need not match those between writes.
    const std::vector<std::string> sent{"", "a", pattern(10000, 2), std::string(300, 'x')};
    std::string bytes;
    for (const std::string& s : sent)
        bytes += frame(s);
    ASSERT_TRUE(pair.client->enqueue(bytes.data(), bytes.size()));
    ASSERT_TRUE(runUntil(
        waiter, [&] { return got.size() == sent.size(); }, "the strings"));
    EXPECT_EQ(sent, got);
    pair.client.reset();
    ASSERT_TRUE(runUntil(
        waiter, [&] { return !ends.empty(); }, "the end"));
    EXPECT_EQ(std::vector<unsigned long>{0}, ends);
}

TEST_P(StringHandlers, ADataWriterFramesIntoTheQueueOfAStreamOnHandlers) {
    std::vector<std::string> got;
    DataReader reader(*pair.client);
    reader.startReading([&](std::string& value) { got.push_back(value); }, [](unsigned long) {});
    // Setting an end handler, even one that does nothing, is enough to have the stream served by
    // handlers, as the next line confirms. The writer then puts its strings into the stream's
    // queue, and its backlog is that queue's length.
    pair.accepted->setEndHandler([](unsigned long) {});
    ASSERT_TRUE(pair.accepted->isServedByHandlers());
    DataWriter writer(*pair.accepted);
    const std::vector<std::string> sent{"one", pattern(20000, 8), ""};
    for (const std::string& value : sent)
        ASSERT_TRUE(writer.writeString(value));
    EXPECT_EQ(writer.getBacklog(), pair.accepted->getQueued());
    ASSERT_TRUE(runUntil(
        waiter, [&] { return got.size() == sent.size(); }, "the strings"));
    EXPECT_EQ(sent, got);
    EXPECT_TRUE(writer.flush()) << "the queue has drained";
}

// A stream over a pipe end that records the size of each write it hands the system.
class WriteRecordingStream : public BufferedStream {
public:
    WriteRecordingStream(Waiter* waiter, HANDLE handle)
        : BufferedStream(std::make_unique<EventFactory>(), waiter, handle, 4096, 4096) {}
    std::vector<unsigned long> writes;

protected:
    // Notes the size before passing the write on, so a write that fails or stays in flight is
    // recorded too. The result is handed back unchanged and the stream behaves as it would without
    // the recording.
    bool startWrite(const void* buffer, unsigned long size, void* record,
                    unsigned long* sent) override {
        writes.push_back(size);
        return BufferedStream::startWrite(buffer, size, record, sent);
    }
};

// A string written with nothing in flight goes to the system in one write, its length with its
// bytes, not as two (which over TCP are two segments).
TEST(StringWriter, AStringOnAStreamWithNothingInFlightIsOneWrite) {
    Waiter waiter;
    PipePair pipe;
    WriteRecordingStream stream(&waiter, pipe.takeServer());
    stream.setEndHandler([](unsigned long) {});
    ASSERT_TRUE(stream.isServedByHandlers());
    DataWriter writer(stream);
    ASSERT_TRUE(writer.writeString("abc"));
    // One write of 4 bytes: one for the length, three for "abc". Length and characters sent apart
    // would give 1 and 3. No turn of the loop has run yet, so the write must have started within
    // writeString().
    EXPECT_EQ(std::vector<unsigned long>{4}, stream.writes);
    char got[4] = {};
    ASSERT_TRUE(readAll(pipe.client, got, sizeof got)) << GetLastError();
    EXPECT_EQ(std::string("\x03"
                          "abc"),
              std::string(got, sizeof got));
}

TEST_P(StringHandlers, ACloseInsideAStringIsNoCleanEnd) {
    auto reader = std::make_unique<DataReader>(*pair.accepted);
    // The cut string announces 50 characters, within this limit, so the end seen below comes from
    // the close and not from a refused length.
    reader->setMaxStringLength(100);
    std::vector<unsigned long> ends;
    int strings = 0;
    reader->startReading([&](std::string&) { ++strings; },
                         [&](unsigned long error) { ends.push_back(error); });
    // A complete string followed by the first 20 bytes of another: its length byte and 19 of its
    // 50 characters. The reader has to hold those back and, when the peer closes, report
    // ERROR_HANDLE_EOF in place of the clean 0.
    const std::string cut = frame("whole") + frame(std::string(50, 'y')).substr(0, 20);
    ASSERT_TRUE(pair.client->enqueue(cut.data(), cut.size()));
    ASSERT_TRUE(runUntil(
        waiter, [&] { return strings == 1; }, "the whole string"));
    pair.client.reset();
    ASSERT_TRUE(runUntil(
        waiter, [&] { return !ends.empty(); }, "the end"));
    EXPECT_EQ(std::vector<unsigned long>{ERROR_HANDLE_EOF}, ends);
    EXPECT_EQ(1, strings);
}

TEST_P(StringHandlers, TooLongIsRefused) {
    auto reader = std::make_unique<DataReader>(*pair.accepted);
    reader->setMaxStringLength(100);
    std::vector<unsigned long> ends;
    int strings = 0;
    reader->startReading([&](std::string&) { ++strings; },
                         [&](unsigned long error) { ends.push_back(error); });
    // One character over the limit of 100, the smallest length that has to be refused.
    const std::string tooLong = frame(std::string(101, 'z'));
    ASSERT_TRUE(pair.client->enqueue(tooLong.data(), tooLong.size()));
    ASSERT_TRUE(runUntil(
        waiter, [&] { return !ends.empty(); }, "the refusal"));
    EXPECT_EQ(std::vector<unsigned long>{ERROR_INVALID_DATA}, ends);
    EXPECT_EQ(0, strings);
}

TEST_P(StringHandlers, AStringHandlerThatDestroysItsReaderAndStream) {
    auto reader = std::make_unique<DataReader>(*pair.accepted);
    int strings = 0;
    reader->startReading(
        [&](std::string&) {
            ++strings;
            // The reader goes before the stream it was built on. Both strings were enqueued
            // together, so the second may already lie in the buffer when this runs; it must not be
            // delivered, and neither handler may be called again.
            reader.reset();
            pair.accepted.reset();
        },
        [](unsigned long) { ADD_FAILURE() << "no end after the destruction"; });
    const std::string two = frame("one") + frame("two");
    ASSERT_TRUE(pair.client->enqueue(two.data(), two.size()));
    ASSERT_TRUE(runUntil(
        waiter, [&] { return strings > 0; }, "the first string"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(waiter.runOnce(0));
    EXPECT_EQ(1, strings);
}

// A reader destroyed before its stream leaves nothing of itself in the stream: the stream's end,
// seen later by a reading of its own, calls no handler of the reader.
TEST_P(StringHandlers, AReaderDestroyedBeforeItsStreamIsNotCalledAtTheEnd) {
    int ends = 0;
    auto reader = std::make_unique<DataReader>(*pair.accepted);
    reader->startReading([](std::string&) {}, [&](unsigned long) { ++ends; });
    reader.reset();
    // With the reader gone nobody reads the stream, and the peer's close is noticed only by
    // reading. This plain reading brings the end about, at which the old end handler must stay
    // silent.
    pair.accepted->startReading([](const char*, std::size_t) {});
    pair.client.reset();
    ASSERT_TRUE(runUntil(
        waiter, [&] { return pair.accepted->isPeerClosed(); }, "the peer's close read"));
    waiter.runOnce(0);
    EXPECT_EQ(0, ends) << "the destroyed reader's end handler was called";
}

// Items other than strings, through one handler that takes them with the reader's reads. The
// 7-byte reading buffers make every 8-byte value, and many others, span buffers.
class ItemHandlers : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override { ASSERT_TRUE(pair.open(GetParam(), &waiter, &waiter, 7, 4096)); }

    // Starts reader on handlers, counting each item take() takes and recording the ends.
    void start(DataReader& reader, std::function<bool(DataReader&)> take) {
        reader.startReading(
            [this, take](DataReader& r) {
                // Takes items until one is refused, because several may have arrived together and
                // the handler is not promised a call for each. A false from take() means that the
                // next item is not whole yet or that the reader has failed. take is captured by
                // value, since the parameter is gone when the handler runs.
                while (take(r))
                    ++items;
            },
            [this](unsigned long error) { ends.push_back(error); });
    }
    void send(const std::string& bytes) {
        ASSERT_TRUE(pair.client->enqueue(bytes.data(), bytes.size()));
    }
    void closeAndExpectEnd(unsigned long error) {
        pair.client.reset();
        ASSERT_TRUE(runUntil(
            waiter, [&] { return !ends.empty(); }, "the end"));
        EXPECT_EQ(std::vector<unsigned long>{error}, ends);
    }

    Waiter waiter;
    StreamPair pair;
    int items = 0;
    std::vector<unsigned long> ends;
};

INSTANTIATE_TEST_SUITE_P(EveryTransport, ItemHandlers, testing::ValuesIn(allTransports),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return transportName(info.param);
                         });

std::string lengthBytes(unsigned long long value) {
    unsigned char bytes[lengthFormat::maxBytes];
    unsigned n = lengthFormat::encode(value, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Copies the value as it lies in memory, so the type of the argument decides how many bytes are
// sent. That is why the callers spell out types such as std::uint8_t{0xA5}: a plain 0xA5 would be
// an int and send four bytes.
template <class T> std::string valueBytes(T value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(&bytes[0], &value, sizeof value);
    return bytes;
}

TEST_P(ItemHandlers, LengthsAcrossBuffersThenTheCleanEnd) {
    DataReader reader(*pair.accepted);
    // The values sit at the edges of the encoding, which carries seven bits a byte: 127 takes one
    // byte, 128 two, 300000 three, 1 << 35 six and the largest ten, more than a whole reading
    // buffer. The 5 at the end shows that the reader is still in step after it.
    const std::vector<unsigned long long> sent{0, 127, 128, 300000, 1ull << 35, ~0ull, 5};
    std::vector<unsigned long long> got;
    start(reader, [&](DataReader& r) {
        unsigned long long value = 0;
        bool whole = r.readLength(value);
        if (whole)
            got.push_back(value);
        return whole;
    });
    std::string bytes;
    for (unsigned long long value : sent)
        bytes += lengthBytes(value);
    send(bytes);
    ASSERT_TRUE(runUntil(
        waiter, [&] { return got.size() == sent.size(); }, "the lengths"));
    EXPECT_EQ(sent, got);
    closeAndExpectEnd(0);
}

// A record of every fixed-size type, many times over, so that each type lands across a buffer
// boundary at some point.
TEST_P(ItemHandlers, TypedValuesAcrossBuffersThenTheCleanEnd) {
    DataReader reader(*pair.accepted);
    const int records = 50;
    int good = 0;
    // Which field of the record comes next. It lives outside the handler because an incomplete
    // field ends the call, and the following call has to go on with that same field.
    int field = 0;
    start(reader, [&](DataReader& r) {
        // The fields are taken one by one; one that has not arrived yet waits for the next bytes.
        std::uint8_t u8 = 0;
        std::int16_t i16 = 0;
        std::uint32_t u32 = 0;
        std::int64_t i64 = 0;
        float f = 0;
        double d = 0;
        bool b = false;
        bool whole = false;
        switch (field) {
        case 0:
            // The value is checked as it is taken, so a wrong one gives false like a missing one.
            // The field then does not advance, items stays short of 350, and the wait for every
            // field fails.
            whole = r.readUInt8(u8) && u8 == 0xA5;
            break;
        case 1:
            whole = r.readInt16(i16) && i16 == -12345;
            break;
        case 2:
            whole = r.readUInt32(u32) && u32 == 0xDEADBEEF;
            break;
        case 3:
            whole = r.readInt64(i64) && i64 == -(1ll << 60) - 7;
            break;
        case 4:
            whole = r.readFloat(f) && f == 1.5f;
            break;
        case 5:
            whole = r.readDouble(d) && d == -2.25e300;
            break;
        default:
            // The sender writes 1 in records with an odd index and 0 in the others. good counts
            // the records completed so far, so it equals the index of the current one: false is
            // expected in record 0, true in record 1.
            whole = r.readBool(b) && b == (good % 2 == 1);
            break;
        }
        if (whole && ++field == 7) {
            field = 0;
            ++good;
        }
        return whole;
    });
    std::string bytes;
    // A record is 1 + 2 + 4 + 8 + 4 + 8 + 1 = 28 bytes in seven fields, in the order of the switch
    // above; 50 of them make 1400 bytes and 350 items.
    for (int i = 0; i < records; ++i)
        bytes += valueBytes(std::uint8_t{0xA5}) + valueBytes(std::int16_t{-12345}) +
                 valueBytes(std::uint32_t{0xDEADBEEF}) + valueBytes(-(1ll << 60) - 7) +
                 valueBytes(1.5f) + valueBytes(-2.25e300) + std::string(1, i % 2 == 1 ? 1 : 0);
    send(bytes);
    ASSERT_TRUE(runUntil(
        waiter, [&] { return items == records * 7; }, "every field"));
    EXPECT_EQ(records, good) << "a field read a wrong value";
    closeAndExpectEnd(0);
}

TEST_P(ItemHandlers, ACloseInsideAValueIsNoCleanEnd) {
    DataReader reader(*pair.accepted);
    start(reader, [](DataReader& r) {
        std::uint32_t value = 0;
        return r.readUInt32(value);
    });
    // Seven bytes: one whole value and three of the four bytes of the next. The first is
    // delivered, the rest is kept waiting, and the close then falls inside a value.
    send(valueBytes(std::uint32_t{1}) + valueBytes(std::uint32_t{2}).substr(0, 3));
    ASSERT_TRUE(runUntil(
        waiter, [&] { return items == 1; }, "the whole value"));
    closeAndExpectEnd(ERROR_HANDLE_EOF);
    EXPECT_EQ(1, items);
}

// Input that is not the format ends the reading with ERROR_INVALID_DATA; what follows it is not
// read.
TEST_P(ItemHandlers, MalformedInputEndsTheReading) {
    struct Case {
        const char* name;
        std::function<bool(DataReader&)> take;
        std::string bytes;
        int itemsBefore;
    };
    // In the first case the length 9 is taken, then ten bytes that each announce another are
    // followed by an eleventh, one more than the largest 64-bit length needs. In the second, 1 and
    // 0 are taken as bools and 2 is refused; its size is given because the bytes contain a zero. A
    // valid item follows the bad one in both, and counting it would exceed itemsBefore.
    const Case cases[] = {
        {"an eleventh length byte",
         [](DataReader& r) {
             unsigned long long value = 0;
             return r.readLength(value);
         },
         lengthBytes(9) + std::string(10, '\x80') + std::string(1, '\x01') + lengthBytes(3), 1},
        {"a bool other than 0 or 1",
         [](DataReader& r) {
             bool value = false;
             return r.readBool(value);
         },
         std::string("\x01\x00\x02\x01", 4), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair fresh;
        ASSERT_TRUE(fresh.open(GetParam(), &waiter, &waiter, 7, 4096));
        // Puts the new connection where send() and the handlers' set-up look for it. The previous
        // pair moves into fresh and is destroyed at the end of the round.
        std::swap(pair, fresh);
        // Counts and ends belong to the fixture, not to a round: an end left from the previous
        // case would satisfy the wait at once.
        items = 0;
        ends.clear();
        {
            DataReader reader(*pair.accepted);
            start(reader, c.take);
            send(c.bytes);
            ASSERT_TRUE(runUntil(
                waiter, [&] { return !ends.empty(); }, "the refusal"));
            EXPECT_EQ(std::vector<unsigned long>{ERROR_INVALID_DATA}, ends);
            EXPECT_EQ(c.itemsBefore, items);
            EXPECT_EQ(static_cast<unsigned long>(ERROR_INVALID_DATA), reader.getErrorCode());
        }
    }
}

} // namespace

namespace {

// One connection with far more bytes ready than one turn delivers, another with a few: both are
// served in the first turn, the first with at most 16 buffers.
TEST(HandlerFairness, AConnectionThatFloodsCannotHoldTheLoop) {
    Waiter waiter;
    StreamPair flood, quiet;
    // The clients have 16-byte reading buffers: the pipe holds what the server end sent,
    // hundreds of buffers' worth.
    ASSERT_TRUE(flood.open(Transport::Pipe, &waiter, &waiter, 16, 4096));
    ASSERT_TRUE(quiet.open(Transport::Pipe, &waiter, &waiter, 16, 4096));
    ASSERT_TRUE(sendThrough(*flood.accepted, &waiter, pattern(3000)));
    ASSERT_TRUE(sendThrough(*quiet.accepted, &waiter, "hello"));
    int floodBuffers = 0, quietBuffers = 0;
    // The flooding stream starts reading first, so a loop that emptied it before going on would
    // keep the quiet one waiting for the whole 3000 bytes. At 16 buffers of 16 bytes, the first
    // turn delivers at most 256 of them.
    flood.client->startReading([&](const char*, std::size_t) { ++floodBuffers; });
    quiet.client->startReading([&](const char*, std::size_t) { ++quietBuffers; });
    ASSERT_TRUE(waiter.runOnce(0));
    EXPECT_LE(floodBuffers, 16);
    EXPECT_GT(floodBuffers, 0);
    EXPECT_EQ(1, quietBuffers);
    // 3000 / 16 is 187 in whole numbers: 187 full buffers and 8 bytes over. Reads that come up
    // short only raise the count, so the bound holds however the bytes are split.
    ASSERT_TRUE(runUntil(
        waiter, [&] { return floodBuffers >= 3000 / 16; }, "the rest"));
}

} // namespace

namespace {

// A message-mode pipe served by handlers: each message's bytes are delivered, an empty message
// is no end, and the client's close is the clean end.
TEST(MessageHandlers, AnEmptyMessageIsNoEndAndTheCloseIsTheCleanEnd) {
    Waiter waiter;
    const std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    // Set before accepting starts, because a pipe's mode is fixed for an instance when it is
    // created.
    ASSERT_TRUE(server.setPipeMode(PipeMode::message));
    std::unique_ptr<BufferedStream> accepted;
    std::vector<std::string> got;
    std::vector<unsigned long> ends;
    // The handlers are attached inside the accept handler, before the loop can go on to read from
    // the new stream, so no message can slip past them.
    server.acceptor.startAccepting([&](std::unique_ptr<BufferedStream> stream) {
        accepted = std::move(stream);
        accepted->setEndHandler([&](unsigned long error) { ends.push_back(error); });
        accepted->startReading(
            [&](const char* data, std::size_t size) { got.emplace_back(data, size); });
    });
    ASSERT_TRUE(waiter.runOnce(0)); // the first instance is offered
    const std::string path = "\\\\.\\pipe\\" + name;
    HANDLE client = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    DWORD n = 0;
    // The empty text has a strlen() of 0, and on a message pipe a write of zero bytes is a message
    // of its own. It stands between the other two so that "b" arriving proves that the reading
    // went on past it.
    for (const char* message : {"a", "", "b"})
        ASSERT_TRUE(
            WriteFile(client, message, static_cast<DWORD>(std::strlen(message)), &n, nullptr))
            << GetLastError();
    ASSERT_TRUE(runUntil(
        waiter, [&] { return got.size() == 2; }, "the messages"));
    // The empty message reaches neither handler: got holds just the two texts, and ends is still
    // empty until the client's handle is closed.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), got);
    EXPECT_TRUE(ends.empty());
    CloseHandle(client);
    ASSERT_TRUE(runUntil(
        waiter, [&] { return !ends.empty(); }, "the end"));
    EXPECT_EQ(std::vector<unsigned long>{0}, ends);
}

} // namespace
