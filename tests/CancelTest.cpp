// Cancelling one operation and time limits on it: {read, write, pipe accept, TCP accept, pipe
// connect, TCP connect} x {cancel before the completion, racing it, after it}, with a Waiter and
// blocking where that applies; a checksummed stream over which reads are cancelled at random
// points; a connect that never completes, ended by its deadline and never before it.
#include "ostrel/PseudoRandom.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long deadlineMs = 60;

// Calls attempt until it is done or the owner fails, waiting after each false.
::testing::AssertionResult untilDoneOrFailed(Waiter& waiter, const Overlappable& owner,
                                             const std::function<bool()>& attempt) {
    for (int waits = 0; !attempt() && !owner.failed(); ++waits)
        if (waits == 100 || !waiter.wait(waitLimitMs))
            return ::testing::AssertionFailure() << "neither done nor failed within the bound";
    return ::testing::AssertionSuccess();
}

class StreamCancel : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override { ASSERT_TRUE(pair.open(GetParam(), &waiter, &waiter)); }
    ReadingBuffer& reading() { return *pair.accepted->getReadingBuffer(); }
    std::string held() { return std::string(reading().getData(), reading().getLength()); }

    Waiter waiter;
    StreamPair pair;
};

INSTANTIATE_TEST_SUITE_P(EveryTransport, StreamCancel, testing::ValuesIn(allTransports),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return transportName(info.param);
                         });

TEST_P(StreamCancel, ReadCancelledBeforeItsCompletionLeavesTheStreamUsable) {
    ASSERT_FALSE(reading().read());
    ASSERT_TRUE(reading().getOverlapped()->isInFlight());
    EXPECT_TRUE(reading().cancel());
    EXPECT_FALSE(pair.accepted->failed()) << pair.accepted->getErrorCode();
    EXPECT_FALSE(reading().getOverlapped()->isInFlight());
    EXPECT_EQ(nullptr, reading().getOverlapped()->getWaiter());
    ASSERT_TRUE(sendThrough(*pair.client, &waiter, "next"));
    EXPECT_EQ("next", receiveThrough(*pair.accepted, &waiter, 4));
}

TEST_P(StreamCancel, ReadCancelledAsTheBytesArriveLosesNone) {
    ASSERT_FALSE(reading().read());
    ASSERT_TRUE(sendThrough(*pair.client, &waiter, "racing"));
    // True when the read was still in flight; false when it had completed, and the next read()
    // collects it.
    reading().cancel();
    EXPECT_FALSE(pair.accepted->failed()) << pair.accepted->getErrorCode();
    std::string got = held();
    reading().setLength(0);
    got += receiveThrough(*pair.accepted, &waiter, 6 - got.size());
    EXPECT_EQ("racing", got);
}

TEST_P(StreamCancel, ReadCancelledAfterItsCompletionChangesNothing) {
    ASSERT_TRUE(sendThrough(*pair.client, &waiter, "done"));
    ASSERT_TRUE(retryWithin("the read", *pair.accepted, [&] { return reading().read(); }));
    EXPECT_FALSE(reading().cancel());
    EXPECT_EQ("done", held());
    EXPECT_FALSE(pair.accepted->failed());
}

TEST_P(StreamCancel, ReadPastItsDeadlineReportsTimeoutNeverEarly) {
    const Clock::time_point start = Clock::now();
    reading().cancelAfter(deadlineMs);
    ASSERT_TRUE(untilDoneOrFailed(waiter, *pair.accepted, [&] { return reading().read(); }));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_TIMEOUT), pair.accepted->getErrorCode());
    EXPECT_GE(millisecondsSince(start), static_cast<long long>(deadlineMs));
    EXPECT_FALSE(reading().getOverlapped()->isInFlight());
}

TEST_P(StreamCancel, ReadThatMeetsItsDeadlineClearsIt) {
    reading().cancelAfter(waitLimitMs);
    ASSERT_TRUE(sendThrough(*pair.client, &waiter, "in time"));
    ASSERT_TRUE(retryWithin("the read", *pair.accepted, [&] { return reading().read(); }));
    EXPECT_FALSE(pair.accepted->failed());
    // Nothing is parked and no Timer is armed any more: a wait returns true at once (an armed
    // Timer would make it time out).
    EXPECT_EQ(nullptr, reading().getOverlapped()->getWaiter());
    EXPECT_TRUE(waiter.wait(0));
}

TEST_P(StreamCancel, BlockingReadPastItsDeadlineReportsTimeout) {
    StreamPair blocking;
    ASSERT_TRUE(blocking.open(GetParam(), &waiter, nullptr));
    ReadingBuffer& r = *blocking.client->getReadingBuffer();
    const Clock::time_point start = Clock::now();
    r.cancelAfter(deadlineMs);
    EXPECT_FALSE(r.read());
    EXPECT_EQ(static_cast<unsigned long>(ERROR_TIMEOUT), blocking.client->getErrorCode());
    EXPECT_GE(millisecondsSince(start), static_cast<long long>(deadlineMs));
}

TEST_P(StreamCancel, WriteCancelledInFlightFailsTheStreamWithAborted) {
    ASSERT_TRUE(writeUntilPending(*pair.client));
    EXPECT_TRUE(pair.client->getWritingBuffer()->cancel());
    EXPECT_FALSE(pair.client->getWritingBuffer()->getOverlapped()->isInFlight());
    EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), pair.client->getErrorCode());
}

TEST_P(StreamCancel, WriteCancelledAfterItsCompletionChangesNothing) {
    ASSERT_TRUE(sendThrough(*pair.client, &waiter, "sent"));
    EXPECT_FALSE(pair.client->getWritingBuffer()->cancel());
    EXPECT_FALSE(pair.client->failed());
    EXPECT_EQ("sent", receiveThrough(*pair.accepted, &waiter, 4));
}

TEST_P(StreamCancel, WritePastItsDeadlineReportsTimeout) {
    WritingBuffer& w = *pair.client->getWritingBuffer();
    Clock::time_point start;
    // A socket's buffers may still take a pending write before the deadline: then again.
    for (int attempt = 0; attempt < 20 && !pair.client->failed(); ++attempt) {
        ASSERT_TRUE(writeUntilPending(*pair.client));
        start = Clock::now();
        w.cancelAfter(deadlineMs);
        ASSERT_TRUE(untilDoneOrFailed(waiter, *pair.client, [&] { return w.write(); }));
    }
    EXPECT_EQ(static_cast<unsigned long>(ERROR_TIMEOUT), pair.client->getErrorCode());
    EXPECT_GE(millisecondsSince(start), static_cast<long long>(deadlineMs));
    EXPECT_FALSE(w.getOverlapped()->isInFlight());
}

// A write cancelled while the peer reads: it completed, or it failed with 995; either way what
// the peer received is a prefix of what was sent, nothing doubled.
TEST(WriteCancel, WriteCancelledAsThePeerReadsLeavesAPrefix) {
    Waiter waiter;
    PipePair pipes;
    auto stream = std::make_unique<BufferedStream>(std::make_unique<EventFactory>(), &waiter,
                                                   pipes.takeServer(), 4096, 65536);
    WritingBuffer& w = *stream->getWritingBuffer();
    const std::string sent = pattern(65536, 3);
    std::memcpy(w.getData(), sent.data(), sent.size());
    w.setLength(sent.size());
    ASSERT_FALSE(w.write());
    ASSERT_FALSE(stream->failed());
    std::string got(sent.size(), '\0');
    std::atomic<std::size_t> read{0};
    HANDLE peer = pipes.client;
    std::thread reader([&] {
        DWORD n = 0;
        OVERLAPPED record{};
        record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        while (read < sent.size()) {
            if (!ReadFile(peer, &got[read], static_cast<DWORD>(sent.size() - read), nullptr,
                          &record) &&
                GetLastError() != ERROR_IO_PENDING)
                break;
            if (!GetOverlappedResult(peer, &record, &n, TRUE))
                break;
            read += n;
        }
        CloseHandle(record.hEvent);
    });
    // False when the write had completed already: write() then collects it.
    if (!w.cancel()) {
        EXPECT_TRUE(w.write());
    }
    const bool completed = !stream->failed();
    if (!completed) {
        EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), stream->getErrorCode());
    } else {
        EXPECT_EQ(0u, w.getLength());
    }
    // The reader ends at the close: the pipe breaks.
    stream.reset();
    reader.join();
    EXPECT_TRUE(sameBytes(got.substr(0, read), sent.substr(0, read)));
    if (completed) {
        EXPECT_EQ(sent.size(), read.load());
    }
}

// 10,000 reads cancelled at random points while a peer sends a checksummed stream in small
// pieces: everything arrives once and in order.
TEST(ReadCancel, TenThousandCancelsOverAChecksummedStreamLoseAndDoubleNothing) {
    Waiter waiter;
    PipePair pipes;
    BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipes.takeServer(), 256, 0);
    ReadingBuffer& r = *stream.getReadingBuffer();
    const std::string sent = pattern(200000, 11);
    HANDLE peer = pipes.client;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        ostrel::PseudoRandom random(5);
        for (std::size_t at = 0; at < sent.size();) {
            std::size_t n = std::min<std::size_t>(sent.size() - at, 1 + random.nextWord() % 97);
            if (!writeAll(peer, sent.data() + at, n))
                break;
            at += n;
        }
        written = true;
    });
    ostrel::PseudoRandom random(9);
    std::string got;
    int cancels = 0;
    // Passes that brought nothing once every byte was in the pipe: a read there completes at
    // once, so a run of them means that bytes were lost.
    int emptyPasses = 0;
    Watchdog watchdog(50, "the cancelled stream arriving whole");
    auto take = [&] {
        got.append(r.getData(), r.getLength());
        r.setLength(0);
        emptyPasses = 0;
    };
    while ((cancels < 10000 || got.size() < sent.size()) && got.size() <= sent.size()) {
        if (written && got.size() < sent.size() && ++emptyPasses > 2000)
            break;
        if (r.read()) {
            take();
            continue;
        }
        ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
        if (random.nextWord() % 2 == 0)
            waiter.wait(0);
        r.cancel();
        ++cancels;
        ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
        if (r.getLength() != 0)
            take();
    }
    writer.join();
    EXPECT_TRUE(sameBytes(got, sent)) << "after " << cancels << " cancels";
}

// ---- Accepts

TEST(PipeAcceptCancel, CancelledBeforeAClientComesTheServerGoesOn) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter, 2);
    ASSERT_FALSE(server.acceptor.accept());
    EXPECT_TRUE(server.acceptor.cancel());
    EXPECT_FALSE(server.failed()) << server.getErrorCode();
    EXPECT_EQ(0u, waiter.getNumEvents());
    ASSERT_FALSE(server.acceptor.accept());
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    ASSERT_TRUE(client.connector.connect());
    EXPECT_TRUE(acceptWithin(server));
}

TEST(PipeAcceptCancel, CancelledAsAClientComesKeepsTheClient) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_FALSE(server.acceptor.accept());
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    ASSERT_TRUE(client.connector.connect());
    server.acceptor.cancel();
    EXPECT_FALSE(server.failed()) << server.getErrorCode();
    auto accepted = takeAccepted(server);
    ASSERT_NE(nullptr, accepted);
    ASSERT_TRUE(sendThrough(client, &waiter, "kept"));
    EXPECT_EQ("kept", receiveThrough(*accepted, &waiter, 4));
}

TEST(PipeAcceptCancel, CancelledAfterTheAcceptChangesNothing) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_FALSE(server.acceptor.accept());
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    ASSERT_TRUE(client.connector.connect());
    ASSERT_TRUE(acceptWithin(server));
    EXPECT_FALSE(server.acceptor.cancel());
    EXPECT_TRUE(server.acceptor.accept());
    EXPECT_NE(nullptr, server.acceptor.takeAcceptedBufferedStream());
}

TEST(PipeAcceptCancel, PastItsDeadlineReportsTimeoutNeverEarly) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    const Clock::time_point start = Clock::now();
    server.acceptor.cancelAfter(deadlineMs);
    ASSERT_TRUE(untilDoneOrFailed(waiter, server, [&] { return server.acceptor.accept(); }));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_TIMEOUT), server.getErrorCode());
    EXPECT_GE(millisecondsSince(start), static_cast<long long>(deadlineMs));
    EXPECT_EQ(0u, waiter.getNumEvents());
}

TEST(TCPAcceptCancel, CancelledBeforeAClientComesTheServerGoesOn) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    ASSERT_FALSE(server->acceptor.accept());
    EXPECT_TRUE(server->acceptor.cancel());
    EXPECT_FALSE(server->failed());
    EXPECT_EQ(0u, waiter.getNumEvents());
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), &waiter, 64, 64);
    ASSERT_TRUE(connectWithin(*client));
    EXPECT_NE(nullptr, takeAccepted(*server));
}

TEST(TCPAcceptCancel, CancelledAsAClientComesKeepsTheClient) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    ASSERT_FALSE(server->acceptor.accept());
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), &waiter, 64, 64);
    ASSERT_TRUE(connectWithin(*client));
    server->acceptor.cancel();
    EXPECT_FALSE(server->failed());
    auto accepted = takeAccepted(*server);
    ASSERT_NE(nullptr, accepted);
    ASSERT_TRUE(sendThrough(*client, &waiter, "kept"));
    EXPECT_EQ("kept", receiveThrough(*accepted, &waiter, 4));
}

TEST(TCPAcceptCancel, CancelledAfterTheAcceptChangesNothing) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), &waiter, 64, 64);
    ASSERT_TRUE(connectWithin(*client));
    ASSERT_TRUE(acceptWithin(*server));
    EXPECT_FALSE(server->acceptor.cancel());
    EXPECT_NE(nullptr, server->acceptor.takeAcceptedBufferedStream());
}

TEST(TCPAcceptCancel, PastItsDeadlineReportsTimeoutNeverEarly) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    const Clock::time_point start = Clock::now();
    server->acceptor.cancelAfter(deadlineMs);
    ASSERT_TRUE(untilDoneOrFailed(waiter, *server, [&] { return server->acceptor.accept(); }));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_TIMEOUT), server->getErrorCode());
    EXPECT_GE(millisecondsSince(start), static_cast<long long>(deadlineMs));
}

// ---- Connects

TEST(PipeConnectCancel, CancelledWhileWaitingForAnInstance) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    ASSERT_FALSE(client.connector.connect(waitLimitMs));
    ASSERT_TRUE(client.connector.isWaiting());
    EXPECT_TRUE(client.connector.cancel());
    EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), client.getErrorCode());
    EXPECT_FALSE(client.connector.isWaiting());
}

TEST(PipeConnectCancel, CancelledAfterTheConnectChangesNothing) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_FALSE(server.acceptor.accept());
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    ASSERT_TRUE(client.connector.connect(waitLimitMs));
    EXPECT_FALSE(client.connector.cancel());
    EXPECT_FALSE(client.failed());
}

// A listener whose backlog is full and that never accepts: the system drops further SYNs, so a
// connect to it never completes. Clients are connected until one does not complete by its
// deadline; the ones that did fill the backlog.
struct FullListener {
    FullListener() : server(loopbackServer(SocketAddress::ipv4Family, nullptr, 1)) {}

    // A connect(timeoutMs) that ran out, made on waiter (null: blocking); null on failure.
    std::unique_ptr<TCPClientSocket> timedOut(Waiter* waiter, unsigned long timeoutMs,
                                              long long& elapsedMs) {
        for (int i = 0; i < 32; ++i) {
            auto client =
                loopbackClient(SocketAddress::ipv4Family, server->getPort(), waiter, 64, 64);
            const Clock::time_point start = Clock::now();
            bool connected = client->connector.connect(timeoutMs);
            while (!connected && !client->failed() && waiter != nullptr) {
                if (!waiter->wait(waitLimitMs)) {
                    ADD_FAILURE() << "a wait saw nothing within the bound";
                    return nullptr;
                }
                connected = client->connector.connect(timeoutMs);
            }
            elapsedMs = millisecondsSince(start);
            if (!connected) {
                EXPECT_EQ(static_cast<unsigned long>(ERROR_TIMEOUT), client->getErrorCode());
                return client;
            }
            fillers.push_back(std::move(client));
        }
        ADD_FAILURE() << "every connect completed: the backlog never filled";
        return nullptr;
    }

    std::unique_ptr<TCPServerSocket> server;
    std::vector<std::unique_ptr<TCPClientSocket>> fillers;
};

TEST(TCPConnectDeadline, AConnectThatNeverCompletesEndsByItsDeadlineNeverEarly) {
    Waiter waiter;
    FullListener listener;
    long long elapsed = 0;
    auto client = listener.timedOut(&waiter, deadlineMs, elapsed);
    ASSERT_NE(nullptr, client);
    EXPECT_GE(elapsed, static_cast<long long>(deadlineMs));
    EXPECT_FALSE(client->connector.getOverlapped()->getWaiter() != nullptr);
}

TEST(TCPConnectDeadline, BlockingConnectThatNeverCompletesEndsByItsDeadlineNeverEarly) {
    FullListener listener;
    long long elapsed = 0;
    auto client = listener.timedOut(nullptr, deadlineMs, elapsed);
    ASSERT_NE(nullptr, client);
    EXPECT_GE(elapsed, static_cast<long long>(deadlineMs));
}

TEST(TCPConnectDeadline, BlockingConnectWithATimeLimitGivesABlockingStream) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), nullptr, 64, 64);
    ASSERT_TRUE(client->connector.connect(waitLimitMs)) << client->getErrorCode();
    auto accepted = takeAccepted(*server);
    ASSERT_NE(nullptr, accepted);
    ASSERT_TRUE(sendThrough(*accepted, &waiter, "blocking"));
    EXPECT_EQ("blocking", receiveThrough(*client, nullptr, 8));
}

TEST(TCPConnectCancel, CancelledWhileTheAttemptIsUnderWay) {
    Waiter waiter;
    FullListener listener;
    long long elapsed = 0;
    ASSERT_NE(nullptr, listener.timedOut(&waiter, deadlineMs, elapsed));
    auto client =
        loopbackClient(SocketAddress::ipv4Family, listener.server->getPort(), &waiter, 64, 64);
    ASSERT_FALSE(client->connector.connect());
    ASSERT_FALSE(client->failed());
    EXPECT_TRUE(client->connector.cancel());
    EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), client->getErrorCode());
    EXPECT_FALSE(client->connector.getOverlapped()->getWaiter() != nullptr);
}

TEST(TCPConnectCancel, CancelledAsTheConnectionIsMadeEitherConnectsOrAborts) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), &waiter, 64, 64);
    const bool at = client->connector.connect();
    const bool cancelled = client->connector.cancel();
    if (at) {
        EXPECT_FALSE(cancelled) << "a connect made at once has nothing to cancel";
    }
    if (cancelled) {
        EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), client->getErrorCode());
    } else {
        // It had ended first: the next connect() collects it.
        EXPECT_TRUE(connectWithin(*client));
    }
}

TEST(TCPConnectCancel, CancelledAfterTheConnectChangesNothing) {
    Waiter waiter;
    auto server = loopbackServer(SocketAddress::ipv4Family, &waiter);
    auto client = loopbackClient(SocketAddress::ipv4Family, server->getPort(), &waiter, 64, 64);
    ASSERT_TRUE(connectWithin(*client));
    EXPECT_FALSE(client->connector.cancel());
    EXPECT_FALSE(client->failed());
}

} // namespace
