// Behaviours that every transport shares, as one table over a named pipe and TCP on 127.0.0.1
// and ::1: the peer closing while a transfer is pending, a blocking stream interrupted from
// another thread, cleared and resumed, and connections destroyed with transfers in flight.
#include "ostrel/io/DataStream.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "support/Fixtures.h"

#include <string>
#include <tuple>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

std::string nameOfTransport(const testing::TestParamInfo<Transport>& info) {
    return transportName(info.param);
}

std::string
nameOfTransportAndDirection(const testing::TestParamInfo<std::tuple<Transport, bool>>& info) {
    return transportName(std::get<0>(info.param)) +
           (std::get<1>(info.param) ? "PendingRead" : "PendingWrite");
}

std::string state(const BlockingStream& s) {
    return "error " + std::to_string(s.getErrorCode()) +
           (s.isInterrupted() ? ", interrupted" : "") +
           (s.isEndOfStream() ? ", end of stream" : "");
}

} // namespace

// The peer goes while a read or a write of the stream is pending. A pipe ends both with
// ERROR_BROKEN_PIPE; on TCP the read delivers the end of the stream (0 bytes, no error) and the
// write fails, the peer having reset a connection with bytes it never read.
class PeerClosesDuringATransfer : public testing::TestWithParam<std::tuple<Transport, bool>> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, PeerClosesDuringATransfer,
                         testing::Combine(testing::ValuesIn(allTransports), testing::Bool()),
                         nameOfTransportAndDirection);

TEST_P(PeerClosesDuringATransfer, EndsTheTransfer) {
    const Transport transport = std::get<0>(GetParam());
    const bool reading = std::get<1>(GetParam());
    Waiter waiter;
    StreamPair p;
    // The client is the stream under test, with a writing buffer larger than a pipe holds.
    ASSERT_TRUE(p.open(transport, &waiter, &waiter, 4096, 1 << 20));
    BufferedStream& stream = *p.client;
    ReadingBuffer& in = *stream.getReadingBuffer();
    WritingBuffer& out = *stream.getWritingBuffer();
    if (reading) {
        ASSERT_FALSE(in.read());
        ASSERT_TRUE(in.getOverlapped()->isInFlight());
    } else {
        ASSERT_TRUE(writeUntilPending(stream));
    }
    ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
    ASSERT_EQ(waiter.getNumEvents(), 1u);

    p.accepted.reset();
    ASSERT_TRUE(waiter.wait(waitLimitMs)) << "closing the peer did not end the transfer";
    if (transport == Transport::Pipe) {
        EXPECT_FALSE(reading ? in.read() : out.write());
        EXPECT_EQ(stream.getErrorCode(), static_cast<unsigned long>(ERROR_BROKEN_PIPE));
    } else if (reading) {
        ASSERT_TRUE(in.read()) << stream.getErrorCode();
        EXPECT_EQ(in.getLength(), 0u) << "the end of the stream delivers no bytes";
        EXPECT_FALSE(stream.failed()) << stream.getErrorCode();
    } else {
        // The reset may reach the write a little after the wait first ended.
        for (int waits = 0; out.write() || !stream.failed(); ++waits) {
            ASSERT_LT(waits, 100) << "the write did not fail";
            ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the write neither ended nor failed";
        }
        // A reset that ends a pending overlapped transfer reads as ERROR_NETNAME_DELETED (64),
        // the system's name for it outside Windows Sockets; one met at the start of a send as
        // 10054 or 10053.
        unsigned long e = stream.getErrorCode();
        EXPECT_TRUE(e == ERROR_NETNAME_DELETED || e == WSAECONNRESET || e == WSAECONNABORTED) << e;
    }
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    if (stream.failed()) {
        // A failed stream starts nothing more.
        unsigned long error = stream.getErrorCode();
        in.setLength(0);
        EXPECT_FALSE(in.read());
        EXPECT_FALSE(out.write());
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        EXPECT_EQ(stream.getErrorCode(), error);
    }
}

// A fill that finds no data is broken by an interrupt from another thread, whether it lands
// before or during the wait; while interrupted, fill and flush return at once; after
// clearInterrupt the read left pending is collected and the stream goes on.
class InterruptClearResume : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, InterruptClearResume, testing::ValuesIn(allTransports),
                         nameOfTransport);

TEST_P(InterruptClearResume, InterruptFromAnotherThreadBreaksAFillAndClearingItResumes) {
    // The stream under test and its Waiter belong to the worker; the peer is driven from here.
    Waiter workerWaiter, peerWaiter;
    StreamPair p;
    ASSERT_TRUE(p.open(GetParam(), &workerWaiter, &peerWaiter));
    WorkerThread worker;
    DataStream d(*p.accepted);
    interruptAFill(worker, d);

    bool filled = true, flushed = true;
    worker.run("fill and flush returning at once while interrupted", [&] {
        filled = d.fill();
        flushed = d.flush();
    });
    EXPECT_FALSE(filled);
    EXPECT_FALSE(flushed);
    EXPECT_TRUE(d.isInterrupted());

    ASSERT_TRUE(sendThrough(*p.client, &peerWaiter, "xyz"));
    char got[3] = {};
    bool read = false;
    worker.run("a read after clearInterrupt", [&] {
        d.clearInterrupt();
        read = d.read(got, 3);
    });
    EXPECT_TRUE(read) << state(d);
    EXPECT_EQ(std::string(got, 3), "xyz");
    EXPECT_TRUE(d.isUsable()) << state(d);

    // And the other way, from the resumed stream to the peer.
    bool wrote = false;
    worker.run("a write and flush after clearInterrupt",
               [&] { wrote = d.write("abc", 3) && d.flush(); });
    EXPECT_TRUE(wrote) << state(d);
    EXPECT_EQ(receiveThrough(*p.client, &peerWaiter, 3), "abc");
}

// Destroying both ends of a connection while one of them has a read and a write in flight, many
// times, each end the busy one and each end destroyed first: the transfers are ended before their
// memory is released (the heap-checked run reports any write into freed memory) and the Waiter is
// left clean.
class StreamsInFlight : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, StreamsInFlight, testing::ValuesIn(allTransports),
                         nameOfTransport);

TEST_P(StreamsInFlight, DestroyedWithTransfersPending) {
    const bool pipe = GetParam() == Transport::Pipe;
    // A socket holds megabytes while its peer reads nothing; a large writing buffer fills it in
    // one write.
    const unsigned long long writingBufferSize = pipe ? 4096 : 32u << 20;
    const int rounds = pipe ? 48 : 12;
    Watchdog dog(60, "destroying connections with transfers in flight");
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Waiter waiter;
        StreamPair p;
        ASSERT_TRUE(p.open(GetParam(), &waiter, &waiter, 4096, writingBufferSize));
        BufferedStream& busy = i % 2 == 0 ? *p.accepted : *p.client;
        ASSERT_TRUE(writeUntilPending(busy));
        ASSERT_FALSE(busy.getReadingBuffer()->read());
        ASSERT_FALSE(busy.failed()) << busy.getErrorCode();
        ASSERT_TRUE(busy.getReadingBuffer()->getOverlapped()->isInFlight());
        ASSERT_EQ(waiter.getNumEvents(), 2u);
        if (i / 2 % 2 == 0) {
            p.accepted.reset();
            p.client.reset();
        } else {
            p.client.reset();
            p.accepted.reset();
        }
        ASSERT_EQ(waiter.getNumEvents(), 0u);
    }
}
