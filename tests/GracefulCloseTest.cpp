// Ending a connection: the graceful close delivers everything owed on both transports (and a
// plain close over TCP does not), its deadline ends a close against a peer that never closes or
// never reads, shutting down the sending side, and the one test for a peer's clean close.
#include "ostrel/io/DataReader.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

std::string nameOfTransport(const testing::TestParamInfo<Transport>& info) {
    return transportName(info.param);
}

std::string state(const BufferedStream& s) {
    return "error " + std::to_string(s.getErrorCode()) + (s.isPeerClosed() ? ", peer closed" : "") +
           (s.isClosed() ? ", closed" : "");
}

double millisecondsFrom(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Hands the answer to the stream a buffer-full at a time until it is all handed over or a write
// stays in flight, the peer reading nothing. Returns how many bytes the stream owes its peer.
size_t answerUntilPending(BufferedStream& s, const std::string& answer) {
    WritingBuffer& out = *s.getWritingBuffer();
    size_t handed = 0;
    while (handed < answer.size()) {
        size_t n = std::min<size_t>(out.getCapacity(), answer.size() - handed);
        std::memcpy(out.getData(), answer.data() + handed, n);
        out.setLength(n);
        handed += n;
        if (!out.write())
            break;
    }
    return handed;
}

// Waits until bytes have arrived at a socket and lie unread there.
::testing::AssertionResult inputWaitsAt(void* socket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(raw(socket), &readable);
    timeval limit{waitLimitMs / 1000, 0};
    if (select(0, &readable, nullptr, nullptr, &limit) == 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no input reached the server within " << waitLimitMs
                                         << " ms (error " << WSAGetLastError() << ")";
}

// What the client received until its stream ended or failed, and how.
struct Reception {
    std::string bytes;
    bool ended = false;
    std::string problem;
};

// Reads from client until the end (or a failure), sending lateInput once half of expected has
// come, while the loop calls serverStep (false: nothing more to do for the server); then
// destroys the client, as a client that has read the end does. The wait is bounded.
Reception receiveToTheEnd(Waiter& waiter, std::unique_ptr<BufferedStream>& client, size_t expected,
                          const std::string& lateInput, const std::function<bool()>& serverStep) {
    Reception r;
    bool serving = true, lateSent = lateInput.empty();
    SendBytes late(*client, lateInput);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (client || serving) {
        if (serving)
            serving = serverStep();
        while (client && !r.ended) {
            ReadingBuffer& in = *client->getReadingBuffer();
            if (!in.read()) {
                if (client->failed())
                    r.ended = true;
                break;
            }
            if (in.getLength() == 0) {
                r.ended = true;
                break;
            }
            r.bytes.append(in.getData(), static_cast<size_t>(in.getLength()));
            in.setLength(0);
        }
        if (client && !lateSent && !client->failed() && r.bytes.size() >= expected / 2)
            lateSent = late.step();
        if (client && r.ended) {
            if (!client->isPeerClosed())
                r.problem = "the client's stream ended without a clean close: " + state(*client);
            client.reset();
            continue;
        }
        if (!client && !serving)
            break;
        if (!waiter.wait(waitLimitMs) || std::chrono::steady_clock::now() > deadline) {
            r.problem = "nothing happened within " + std::to_string(waitLimitMs) +
                        " ms: received " + std::to_string(r.bytes.size()) + " of " +
                        std::to_string(expected);
            break;
        }
    }
    return r;
}

} // namespace

// A server reads a request and answers it with more than the connection holds, the client
// reading nothing yet; more input from the client lies unread at the server; and over TCP the
// client sends more while it reads. The server then closes. A graceful close delivers every byte
// of the answer and then the end, on both transports.
class GracefulCloseInFlight : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ASSERT_TRUE(p.open(GetParam(), &waiter, &waiter));
        ASSERT_TRUE(sendThrough(*p.client, &waiter, request));
        ASSERT_EQ(receiveThrough(*p.accepted, &waiter, request.size()), request);
        owed = answerUntilPending(*p.accepted, answer);
        ASSERT_FALSE(p.accepted->failed()) << state(*p.accepted);
        // Input the server will never read: over TCP a socket closed over it resets the
        // connection.
        ASSERT_TRUE(sendThrough(*p.client, &waiter, pattern(1000, 7)));
        if (GetParam() != Transport::Pipe) {
            ASSERT_TRUE(inputWaitsAt(p.accepted->getHandle()));
        }
    }

    // Sockets hold megabytes; what does not fit stays in the writing buffer, in flight.
    const std::string request = pattern(100, 3);
    const std::string answer = pattern(8u << 20, 5);
    Waiter waiter;
    StreamPair p;
    size_t owed = 0;
};
INSTANTIATE_TEST_SUITE_P(EveryTransport, GracefulCloseInFlight, testing::ValuesIn(allTransports),
                         nameOfTransport);

TEST_P(GracefulCloseInFlight, DeliversEverythingOwedThenTheEnd) {
    const bool pipe = GetParam() == Transport::Pipe;
    bool closed = false;
    Reception r = receiveToTheEnd(waiter, p.client, owed, pipe ? "" : pattern(20000, 9), [&] {
        closed = p.accepted->closeGracefully(30000);
        return !closed && !p.accepted->failed();
    });
    EXPECT_TRUE(closed) << state(*p.accepted);
    EXPECT_TRUE(p.accepted->isClosed());
    EXPECT_EQ(p.accepted->getHandle(), nullptr);
    EXPECT_TRUE(r.problem.empty()) << r.problem;
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(sameBytes(r.bytes, answer.substr(0, owed)));
    // Over TCP the server read until the client had closed too.
    EXPECT_EQ(p.accepted->isPeerClosed(), !pipe);
    EXPECT_EQ(waiter.getNumEvents(), 0u) << "the close left something parked";
}

// The contrast: the server destroys its stream as soon as it has handed its answer over. Over TCP
// the socket is closed over unread input, the reset discards what the client has not received
// yet, and the client gets only part of the answer. (Under Wine 8 the client then reads the end
// of the stream, not 10054, so only the count tells.)
class PlainCloseInFlight : public GracefulCloseInFlight {};
INSTANTIATE_TEST_SUITE_P(TCP, PlainCloseInFlight,
                         testing::Values(Transport::TCPIPv4, Transport::TCPIPv6), nameOfTransport);

TEST_P(PlainCloseInFlight, LosesPartOfTheAnswerOverTCP) {
    p.accepted.reset();
    Reception r = receiveToTheEnd(waiter, p.client, owed, "", [] { return false; });
    EXPECT_LT(r.bytes.size(), owed) << "the whole answer arrived although the socket was reset";
    EXPECT_TRUE(sameBytes(r.bytes, answer.substr(0, r.bytes.size())));
}

// Every case here but the pipe whose peer reads ends a transfer in flight within the close, and
// the heap-checked run reports a write into released memory.
//
// The deadline, counted from the first call: a peer that reads but never closes holds a TCP close
// until then, and the close still succeeds, everything having gone (a pipe does not wait for its
// peer); a peer that never reads keeps the bytes owed from going, and the close fails with
// ERROR_TIMEOUT, ending its transfer in flight. With a Waiter the close parks; without one it
// blocks. Never before the deadline.
using DeadlineCase = std::tuple<Transport, bool, bool>; // transport, with a Waiter, peer reads
class CloseDeadlineInFlight : public testing::TestWithParam<DeadlineCase> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, CloseDeadlineInFlight,
                         testing::Combine(testing::ValuesIn(allTransports), testing::Bool(),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<DeadlineCase>& info) {
                             return transportName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Waiter" : "Blocking") +
                                    (std::get<2>(info.param) ? "PeerNeverCloses"
                                                             : "PeerNeverReads");
                         });

TEST_P(CloseDeadlineInFlight, EndsTheClose) {
    const Transport transport = std::get<0>(GetParam());
    const bool withWaiter = std::get<1>(GetParam());
    const bool peerReads = std::get<2>(GetParam());
    const bool pipe = transport == Transport::Pipe;
    const unsigned long timeoutMs = 300;
    Watchdog dog(30, "a close with a deadline ending");
    Waiter waiter, closerWaiter;
    StreamPair p;
    // The client closes: a socket holds megabytes while its peer reads nothing, and a large
    // writing buffer fills it in one write.
    ASSERT_TRUE(p.open(transport, &waiter, withWaiter ? &closerWaiter : nullptr, 4096, 32u << 20));
    BufferedStream& closer = *p.client;
    WritingBuffer& out = *closer.getWritingBuffer();
    // A few bytes go at once; a buffer-full does not while the peer reads nothing.
    const size_t owed = peerReads ? 100 : static_cast<size_t>(out.getCapacity());
    std::memset(out.getData(), 'x', owed);
    out.setLength(owed);

    auto start = std::chrono::steady_clock::now();
    bool closed = closer.closeGracefully(timeoutMs);
    while (!closed && !closer.failed()) {
        ASSERT_TRUE(withWaiter) << "a close without a Waiter returned unfinished";
        ASSERT_TRUE(closerWaiter.wait(waitLimitMs)) << "the close woke nothing within the bound";
        closed = closer.closeGracefully(timeoutMs);
    }
    const double elapsed = millisecondsFrom(start);
    if (peerReads) {
        EXPECT_TRUE(closed) << state(closer);
        EXPECT_TRUE(closer.isClosed());
        if (!pipe) {
            EXPECT_GE(elapsed, timeoutMs - 1.0) << "the close ended before its deadline";
        }
        EXPECT_EQ(receiveThrough(*p.accepted, &waiter, owed), std::string(owed, 'x'));
    } else {
        EXPECT_FALSE(closed);
        EXPECT_EQ(closer.getErrorCode(), static_cast<unsigned long>(ERROR_TIMEOUT));
        EXPECT_FALSE(closer.isClosed());
        EXPECT_GE(elapsed, timeoutMs - 1.0) << "the close gave up before its deadline";
        EXPECT_FALSE(out.getOverlapped() != nullptr && out.getOverlapped()->isInFlight());
    }
    EXPECT_EQ(closerWaiter.getNumEvents(), 0u) << "the close left something parked";
}

// Destroying a stream while its close is parked with a write and a read in flight and its
// deadline armed; the heap-checked run reports a write into released memory.
class ClosingStreamInFlight : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, ClosingStreamInFlight, testing::ValuesIn(allTransports),
                         nameOfTransport);

TEST_P(ClosingStreamInFlight, Destroyed) {
    Waiter waiter;
    StreamPair p;
    ASSERT_TRUE(p.open(GetParam(), &waiter, &waiter, 4096, 32u << 20));
    BufferedStream& closer = *p.client;
    ASSERT_TRUE(writeUntilPending(closer));
    ASSERT_FALSE(closer.closeGracefully(30000)) << state(closer);
    ASSERT_FALSE(closer.failed()) << state(closer);
    ASSERT_TRUE(closer.getWritingBuffer()->getOverlapped()->isInFlight());
    ASSERT_TRUE(closer.getReadingBuffer()->getOverlapped()->isInFlight());
    p.client.reset();
    p.accepted.reset();
    EXPECT_EQ(waiter.getNumEvents(), 0u);
}

// shutdownSending: what was buffered arrives; over TCP the peer then reads the end while the
// connection still carries the other way. A pipe has no half-close: its peer sees the end only
// when the stream is closed.
class ShutdownSending : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, ShutdownSending, testing::ValuesIn(allTransports),
                         nameOfTransport);

TEST_P(ShutdownSending, SendsWhatIsBufferedThenEndsTheSendingSide) {
    const bool pipe = GetParam() == Transport::Pipe;
    Waiter waiter;
    StreamPair p;
    ASSERT_TRUE(p.open(GetParam(), &waiter, &waiter));
    WritingBuffer& out = *p.client->getWritingBuffer();
    std::memcpy(out.getData(), "request", 7);
    out.setLength(7);
    ASSERT_TRUE(
        retryWithin("sending shut down", *p.client, [&] { return p.client->shutdownSending(); }));
    EXPECT_EQ(out.getLength(), 0u);
    EXPECT_TRUE(p.client->shutdownSending()) << "a second call is done at once";
    ASSERT_EQ(receiveThrough(*p.accepted, &waiter, 7), "request");
    ReadingBuffer& in = *p.accepted->getReadingBuffer();
    EXPECT_FALSE(p.accepted->isPeerClosed());
    if (pipe) {
        EXPECT_FALSE(in.read()) << "a pipe read ended without a close";
        EXPECT_FALSE(p.accepted->isPeerClosed()) << state(*p.accepted);
        p.client.reset();
        EXPECT_FALSE(retryWithin("the read", *p.accepted, [&] { return in.read(); }));
        EXPECT_TRUE(p.accepted->isPeerClosed()) << state(*p.accepted);
        return;
    }
    ASSERT_TRUE(retryWithin("the end read", *p.accepted, [&] { return in.read(); }));
    EXPECT_EQ(in.getLength(), 0u);
    EXPECT_TRUE(p.accepted->isPeerClosed()) << state(*p.accepted);
    // The other direction still works.
    ASSERT_TRUE(sendThrough(*p.accepted, &waiter, "answer"));
    EXPECT_EQ(receiveThrough(*p.client, &waiter, 6), "answer");
    EXPECT_FALSE(p.client->failed()) << state(*p.client);
}

// isPeerClosed, one test for both transports: a pipe's peer close is ERROR_BROKEN_PIPE, a TCP
// peer's the end of the stream; before it, and after an interrupted blocking read, it is false.
enum class Ending { PeerCloses, Interrupted };
void PrintTo(Ending e, std::ostream* out) {
    *out << (e == Ending::PeerCloses ? "PeerCloses" : "Interrupted");
}
using PeerCloseCase = std::tuple<Transport, Ending>;
class PeerClose : public testing::TestWithParam<PeerCloseCase> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, PeerClose,
                         testing::Combine(testing::ValuesIn(allTransports),
                                          testing::Values(Ending::PeerCloses, Ending::Interrupted)),
                         [](const testing::TestParamInfo<PeerCloseCase>& info) {
                             return transportName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Ending::PeerCloses ? "PeerCloses"
                                                                                   : "Interrupted");
                         });

TEST_P(PeerClose, IsOneTestOnEitherTransport) {
    const bool pipe = std::get<0>(GetParam()) == Transport::Pipe;
    Waiter waiter, peerWaiter;
    StreamPair p;
    ASSERT_TRUE(p.open(std::get<0>(GetParam()), &waiter, &peerWaiter));
    ASSERT_TRUE(sendThrough(*p.client, &peerWaiter, "last"));
    BufferedStream& s = *p.accepted;
    ASSERT_EQ(receiveThrough(s, &waiter, 4), "last");
    EXPECT_FALSE(s.isPeerClosed());
    if (std::get<1>(GetParam()) == Ending::Interrupted) {
        WorkerThread worker;
        BlockingStream b(s);
        interruptAFill(worker, b);
        EXPECT_FALSE(s.isPeerClosed()) << state(s);
        return;
    }
    p.client.reset();
    ReadingBuffer& in = *s.getReadingBuffer();
    bool read = false;
    retryWithin("the peer's close read", s, [&] { return read = in.read(); });
    EXPECT_TRUE(s.isPeerClosed()) << state(s);
    if (pipe) {
        EXPECT_FALSE(read);
        EXPECT_EQ(s.getErrorCode(), static_cast<unsigned long>(ERROR_BROKEN_PIPE));
    } else {
        EXPECT_TRUE(read);
        EXPECT_EQ(in.getLength(), 0u);
        EXPECT_FALSE(s.failed()) << state(s);
    }
    // Nothing is owed: the close after the peer's finishes at once on either transport.
    EXPECT_TRUE(s.closeGracefully(waitLimitMs)) << state(s);
    EXPECT_TRUE(s.isClosed());
    EXPECT_EQ(waiter.getNumEvents(), 0u) << "the closed stream left something parked";
}

// After a close, the readers over the stream hand out nothing and hold nothing: the close dropped
// what had arrived, and what a reader kept a position into is gone. The peer's bytes behind the
// first item are its to choose; a length prefix that claims 15 MB once made the reader copy from
// beyond its buffer.
using DroppedCase = std::tuple<Transport, bool>; // transport, the rest is a huge length prefix
class ReaderAfterClose : public testing::TestWithParam<DroppedCase> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, ReaderAfterClose,
                         testing::Combine(testing::ValuesIn(allTransports), testing::Bool()),
                         [](const testing::TestParamInfo<DroppedCase>& info) {
                             return transportName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "HugeLengthDropped"
                                                             : "WholeItemDropped");
                         });

TEST_P(ReaderAfterClose, HandsOutNothing) {
    Waiter waiter;
    StreamPair p;
    ASSERT_TRUE(p.open(std::get<0>(GetParam()), &waiter, &waiter));
    // "first", then either a whole second string or a prefix of 15 MB with three bytes of it.
    const std::string rest = std::get<1>(GetParam()) ? std::string("\x80\x80\xc0\x07xyz", 7)
                                                     : std::string("\x06second", 7);
    ASSERT_TRUE(sendThrough(*p.client, &waiter,
                            "\x05"
                            "first" +
                                rest));
    ASSERT_TRUE(retryWithin("the client's end sent", *p.client,
                            [&] { return p.client->shutdownSending(); }));
    BufferedStream& s = *p.accepted;
    DataReader reader(s);
    std::string value;
    ASSERT_TRUE(retryWithin("the first item", s,
                            [&] { return reader.readString(value) || reader.failed(); }));
    ASSERT_EQ(value, "first");
    ASSERT_TRUE(
        retryWithin("the close", s, [&] { return s.closeGracefully(waitLimitMs) || s.failed(); }));
    ASSERT_TRUE(s.isClosed()) << state(s);

    EXPECT_EQ(reader.getHeldCount(), 0u);
    EXPECT_FALSE(reader.isUsable());
    value = "unchanged";
    EXPECT_FALSE(reader.readString(value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(reader.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(reader.getHeldCount(), 0u);
    BlockingStream blocking(s);
    char byte = 'u';
    EXPECT_FALSE(blocking.read(&byte, 1));
    EXPECT_EQ(byte, 'u');
    EXPECT_EQ(blocking.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));
}

// A stream that has failed leaves nothing parked that a wait can report again, whatever its
// caller does next: here the peer resets (TCP) or closes its pipe end while a write is in flight
// with bytes owed and a read is parked, the read fails, and the close is refused. A wait may
// report the stream once more; then the Waiter holds nothing of it and waits block again.
class FailedStreamInWaiter : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, FailedStreamInWaiter, testing::ValuesIn(allTransports),
                         nameOfTransport);

TEST_P(FailedStreamInWaiter, LeavesItAfterOneReport) {
    Waiter waiter, peerWaiter;
    StreamPair p;
    ASSERT_TRUE(p.open(GetParam(), &waiter, &peerWaiter, 4096, 32u << 20));
    BufferedStream& s = *p.accepted;
    ASSERT_TRUE(writeUntilPending(s));
    ReadingBuffer& in = *s.getReadingBuffer();
    ASSERT_FALSE(in.read()) << state(s);
    if (GetParam() != Transport::Pipe) {
        const linger abortive{1, 0};
        ASSERT_EQ(setsockopt(raw(p.client->getHandle()), SOL_SOCKET, SO_LINGER,
                             reinterpret_cast<const char*>(&abortive), sizeof abortive),
                  0);
    }
    p.client.reset();
    ASSERT_TRUE(retryWithin("the stream's failure", s, [&] {
        in.read();
        return s.failed();
    })) << state(s);
    EXPECT_FALSE(s.closeGracefully(waitLimitMs)) << state(s);
    // The write in flight fails too; once its record says so, its event stays signalled.
    Overlapped& write = *s.getWritingBuffer()->getOverlapped();
    ASSERT_EQ(WaitForSingleObject(write.getHandle(), waitLimitMs), WAIT_OBJECT_0)
        << "the write in flight did not end within the bound";
    void* context = nullptr;
    waiter.wait(0); // may report it once more
    waiter.wait(0);
    EXPECT_FALSE(waiter.nextReady(context)) << "a wait reported the failed stream again";
    EXPECT_EQ(waiter.getNumEvents(), 0u) << "the failed stream is still parked";
}

// A client stream closed while its connect is under way: the close ends the attempt and the
// stream at once, nothing of the connector stays parked, and connect() after it opens nothing.
class CloseWhileConnecting : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(EveryTransport, CloseWhileConnecting, testing::ValuesIn(allTransports),
                         nameOfTransport);

TEST_P(CloseWhileConnecting, EndsTheConnect) {
    Waiter waiter;
    std::unique_ptr<BufferedStream> client;
    std::function<bool()> connect, waiting;
    std::unique_ptr<TCPServerSocket> server;
    const std::string name = uniquePipeName(); // offered by nobody: the connect waits
    if (GetParam() == Transport::Pipe) {
        auto pipe = std::make_unique<LocalClientSocket>(name.c_str(), &waiter, 4096, 4096);
        connect = [c = pipe.get()] { return c->connector.connect(waitLimitMs); };
        waiting = [c = pipe.get()] { return c->connector.isWaiting(); };
        client = std::move(pipe);
    } else {
        const int family = GetParam() == Transport::TCPIPv6 ? SocketAddress::ipv6Family
                                                            : SocketAddress::ipv4Family;
        server = loopbackServer(family, &waiter); // listens; nothing accepts
        ASSERT_FALSE(server->failed()) << server->getErrorCode();
        auto tcp = loopbackClient(family, server->getPort(), &waiter, 4096, 4096);
        connect = [c = tcp.get()] { return c->connector.connect(); };
        waiting = [&waiter] { return waiter.getNumEvents() == 1; };
        client = std::move(tcp);
    }
    ASSERT_FALSE(connect()) << "the connect did not wait";
    ASSERT_FALSE(client->failed()) << state(*client);
    ASSERT_TRUE(waiting()) << "nothing of the connect is parked";

    EXPECT_TRUE(client->closeGracefully(waitLimitMs)) << state(*client);
    EXPECT_TRUE(client->isClosed());
    EXPECT_FALSE(waiting()) << "the connector is still parked";
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    void* context = nullptr;
    waiter.wait(0);
    EXPECT_FALSE(waiter.nextReady(context)) << "a wait reported the closed stream";
    EXPECT_FALSE(connect());
    EXPECT_EQ(client->getErrorCode(),
              static_cast<unsigned long>(GetParam() == Transport::Pipe ? ERROR_INVALID_HANDLE
                                                                       : WSAENOTSOCK));
}

// A peer that keeps sending while the stream closes: each call of the close drops at most two
// buffer-fulls of what has come and parks, so the loop goes on serving; the close ends once the
// peer has stopped and closed. The deadline is beyond the test's own limit: a close that drained
// until the peer stopped would take everything queued in its first call.
class CloseAgainstAFlood : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(TCP, CloseAgainstAFlood,
                         testing::Values(Transport::TCPIPv4, Transport::TCPIPv6), nameOfTransport);

// The bytes that have arrived at a socket and lie unread there.
unsigned long queuedAt(void* socket) {
    u_long queued = 0;
    return ioctlsocket(raw(socket), FIONREAD, &queued) == 0 ? queued : 0;
}

TEST_P(CloseAgainstAFlood, ParksAfterEachBufferFull) {
    Watchdog dog(60, "a close against a flooding peer");
    Waiter waiter;
    StreamPair p;
    ASSERT_TRUE(p.open(GetParam(), &waiter, nullptr));
    BufferedStream& client = *p.client;
    const std::string chunk(4096, 'f');
    const int chunks = 256; // 1 MiB, then the end
    WorkerThread flood;
    flood.start([&] {
        for (int i = 0; i < chunks && sendThrough(client, nullptr, chunk); ++i) {
        }
        client.shutdownSending();
    });
    BufferedStream& s = *p.accepted;
    const unsigned long filled = 64 * 1024;
    const auto start = std::chrono::steady_clock::now();
    // A loaded machine may take its time to fill the connection: the bound is the test's own.
    while (queuedAt(s.getHandle()) < filled && millisecondsSince(start) < 30000)
        Sleep(1);
    ASSERT_GE(queuedAt(s.getHandle()), filled) << "the flood did not fill the connection";

    const unsigned long longerThanTheTest = 600000;
    ASSERT_FALSE(s.closeGracefully(longerThanTheTest)) << state(s);
    ASSERT_FALSE(s.failed()) << state(s);
    EXPECT_GE(queuedAt(s.getHandle()), filled - 2 * 4096)
        << "the first call dropped more than two buffer-fulls";
    int calls = 1;
    while (!s.closeGracefully(longerThanTheTest) && !s.failed() && calls < 10000) {
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the parked close woke nothing";
        ++calls;
    }
    flood.finish("the flood's end");
    EXPECT_TRUE(s.isClosed()) << state(s);
    EXPECT_GE(calls, static_cast<int>(filled / (2 * 4096)))
        << "the close dropped more than two buffer-fulls a call";
    EXPECT_EQ(waiter.getNumEvents(), 0u);
}
