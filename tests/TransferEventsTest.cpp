// The event objects of transfers and of the blocking stream's interrupt: what a caller's event
// factory sees on the transfer path, and the interrupt event's state after an interrupt, over
// real pipes.
#include "ostrel/io/BlockingStream.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/SocketEventFactory.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using ostrel::test::CountingEventFactory;
using ostrel::test::FactoryCalls;
using ostrel::test::PipePair;
using ostrel::test::readAll;
using ostrel::test::receiveThrough;
using ostrel::test::sendThrough;
using ostrel::test::StreamPair;
using ostrel::test::Transport;
using ostrel::test::Watchdog;
using ostrel::test::writeAll;

// A caller's factory sees one resetEvent before every transfer that is started, read or write,
// whether it completes at once or goes pending.
TEST(TransferEvents, ACallersFactorySeesAResetBeforeEveryTransfer) {
    FactoryCalls calls;
    PipePair pipe;
    Waiter waiter;
    BufferedStream stream(std::make_unique<CountingEventFactory>(calls), &waiter, pipe.takeServer(),
                          64, 64);
    ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
    Watchdog watchdog(10, "the counted transfers");
    ReadingBuffer& in = *stream.getReadingBuffer();
    WritingBuffer& out = *stream.getWritingBuffer();
    int started = 0;
    for (int round = 0; round < 3; ++round) {
        // A read that goes pending, collected after the peer writes.
        ASSERT_FALSE(in.read());
        ++started;
        ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
        ASSERT_TRUE(writeAll(pipe.client, "ab", 2));
        ASSERT_TRUE(waiter.wait(5000)) << "the pending read did not complete";
        ASSERT_TRUE(in.read()) << stream.getErrorCode();
        EXPECT_EQ(std::string(in.getData(), in.getData() + in.getLength()), "ab");
        in.setLength(0);
        // A read that completes at once.
        ASSERT_TRUE(writeAll(pipe.client, "c", 1));
        ASSERT_TRUE(in.read()) << stream.getErrorCode();
        ++started;
        in.setLength(0);
        // A write that completes at once.
        out.getData()[0] = 'z';
        out.setLength(1);
        ASSERT_TRUE(out.write()) << stream.getErrorCode();
        ++started;
        char echo = 0;
        ASSERT_TRUE(readAll(pipe.client, &echo, 1));
        EXPECT_EQ(echo, 'z');
    }
    EXPECT_EQ(calls.reset, started);
}

// An interrupted pass leaves the interrupt event reset: the Waiter the stream shares with a
// service loop does not keep waking for it, and a later wait still blocks until a transfer is
// ready. A second interrupt after clearInterrupt breaks the next pass again.
TEST(TransferEvents, AnInterruptedPassLeavesNothingSignalled) {
    PipePair pipe;
    Waiter waiter;
    BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipe.takeServer(), 64, 64);
    BlockingStream blocking(stream);
    Watchdog watchdog(10, "the interrupted fills");
    for (int round = 0; round < 2; ++round) {
        // The interrupt lands between passes: before fill() starts.
        ASSERT_TRUE(blocking.interrupt()) << GetLastError();
        EXPECT_FALSE(blocking.fill());
        EXPECT_TRUE(blocking.isInterrupted()) << "round " << round;
        EXPECT_FALSE(blocking.failed()) << blocking.getErrorCode();
        EXPECT_FALSE(waiter.wait(0)) << "round " << round << ": an event is left signalled";
        blocking.clearInterrupt();
    }
    // After clearInterrupt, an interrupt from another thread, landing before or during the
    // wait, breaks the fill. The fill runs on this thread: a thread's pending reads end with it.
    std::thread interrupter([&] { EXPECT_TRUE(blocking.interrupt()) << GetLastError(); });
    bool filled = blocking.fill();
    interrupter.join();
    EXPECT_FALSE(filled);
    EXPECT_TRUE(blocking.isInterrupted());
    EXPECT_FALSE(waiter.wait(0)) << "the interrupt event is left signalled";
    // The read left pending is collected once bytes come.
    blocking.clearInterrupt();
    ASSERT_TRUE(writeAll(pipe.client, "xy", 2));
    char got[2] = {};
    ASSERT_TRUE(blocking.read(got, 2)) << blocking.getErrorCode();
    EXPECT_EQ(std::string(got, 2), "xy");
}

// Event objects of streams that closed are made again or reused, but a new owner never gets one
// that is signalled: neither the new stream's transfers nor a fresh Event see a signal that no
// one gave them. A caller's factory creates and destroys every event object itself.
TEST(TransferEvents, EventObjectsOfClosedStreamsComeBackUnsignalled) {
    Waiter waiter;
    Watchdog watchdog(10, "the streams made after others closed");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            // One stream that finished a read (its event is signalled), one that did nothing.
            PipePair used, idle;
            BufferedStream active(std::make_unique<EventFactory>(), &waiter, used.takeServer(), 16,
                                  16);
            BufferedStream quiet(std::make_unique<EventFactory>(), &waiter, idle.takeServer(), 16,
                                 16);
            ASSERT_TRUE(writeAll(used.client, "a", 1));
            ASSERT_TRUE(active.getReadingBuffer()->read()) << active.getErrorCode();
        }
        // The Event is made first, so it gets the object closed last if objects are reused.
        EventFailable holder(std::make_unique<EventFactory>());
        Event fresh(&holder);
        PipePair pipe;
        BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipe.takeServer(), 16, 16);
        fresh.addTo(waiter);
        EXPECT_FALSE(fresh.isFired()) << "a new Event is signalled";
        EXPECT_FALSE(stream.getReadingBuffer()->read());
        EXPECT_FALSE(stream.failed()) << stream.getErrorCode();
        EXPECT_FALSE(waiter.wait(0)) << "a pending read or a new Event is signalled";
        ASSERT_TRUE(writeAll(pipe.client, "b", 1));
        EXPECT_TRUE(waiter.wait(5000)) << "the read's completion did not signal its event";
        EXPECT_TRUE(stream.getReadingBuffer()->read()) << stream.getErrorCode();
        fresh.removeFromWaiter();
    }
    FactoryCalls calls;
    for (int round = 0; round < 3; ++round) {
        PipePair pipe;
        BufferedStream stream(std::make_unique<CountingEventFactory>(calls), &waiter,
                              pipe.takeServer(), 16, 16);
    }
    EXPECT_EQ(calls.created, 6);
    EXPECT_EQ(calls.destroyed, 6);
}

// The same over every transport, with the event objects of the connection set-up too: the
// acceptor's is selected for network events (on TCP) that may signal it after the connection
// has closed, so it must never come back; the events of a closed connection's finished
// transfers and connect may, but only to a new transfer, which resets its event as it starts,
// and a fresh Event gets only one that nothing has touched.
class EventsAfterClosedConnections : public testing::TestWithParam<Transport> {};

TEST_P(EventsAfterClosedConnections, ComeBackUnsignalled) {
    Waiter waiter;
    Watchdog watchdog(20, "the connections made after others closed");
    const bool sockets = GetParam() != Transport::Pipe;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            StreamPair closed;
            ASSERT_TRUE(closed.open(GetParam(), &waiter, &waiter));
            ASSERT_TRUE(sendThrough(*closed.client, &waiter, "a"));
            ASSERT_EQ(receiveThrough(*closed.accepted, &waiter, 1), "a");
        }
        // Made first, so that they get the event objects the connection left, if it left any.
        EventFailable holder(sockets ? std::unique_ptr<EventFactory>(new SocketEventFactory)
                                     : std::make_unique<EventFactory>());
        Waiter probe;
        std::vector<std::unique_ptr<Event>> fresh;
        for (int i = 0; i < 8; ++i) {
            fresh.push_back(std::make_unique<Event>(&holder));
            fresh.back()->addTo(probe);
            EXPECT_FALSE(fresh.back()->isFired()) << "new Event " << i << " is signalled";
        }
        StreamPair next;
        ASSERT_TRUE(next.open(GetParam(), &waiter, &waiter));
        EXPECT_FALSE(next.client->getReadingBuffer()->read());
        EXPECT_FALSE(next.client->failed()) << next.client->getErrorCode();
        Overlapped* reading = next.client->getReadingBuffer()->getOverlapped();
        EXPECT_EQ(WaitForSingleObject(reading->getHandle(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "a pending read's event is signalled";
        ASSERT_TRUE(sendThrough(*next.accepted, &waiter, "b"));
        EXPECT_EQ(receiveThrough(*next.client, &waiter, 1), "b");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, EventsAfterClosedConnections,
                         testing::ValuesIn(ostrel::test::allTransports),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return ostrel::test::transportName(info.param);
                         });
