// Message-mode named pipes: whole messages both ways against a peer written with raw Win32 calls
// (as a server and as a client), a message past the reader's limit, byte-mode ends of a
// message-mode pipe and the reverse, the data-stream readers over messages, the request-reply
// call against a raw server and for a raw TransactNamedPipe client, and teardown with a message
// write in flight.
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/MessageStream.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

std::string pipePath(const std::string& name) {
    return "\\\\.\\pipe\\" + name;
}

// ---- The raw peer: blocking handles and plain Win32 calls.

HANDLE rawMessageServer(const std::string& name) {
    return CreateNamedPipeA(pipePath(name).c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                            nullptr);
}

// A client end of the pipe, in message read mode unless told otherwise.
HANDLE rawClient(const std::string& name, bool messageRead = true) {
    HANDLE pipe = CreateFileA(pipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (pipe != INVALID_HANDLE_VALUE && messageRead &&
        !SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        CloseHandle(pipe);
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}

// One whole message, however many reads it takes: 0, or the error of the read that failed.
DWORD rawRead(HANDLE pipe, std::string& message) {
    message.clear();
    char part[4096];
    for (;;) {
        DWORD n = 0;
        BOOL ok = ReadFile(pipe, part, sizeof part, &n, nullptr);
        DWORD e = ok ? 0 : GetLastError();
        message.append(part, n);
        if (e != ERROR_MORE_DATA)
            return e;
    }
}

DWORD rawWrite(HANDLE pipe, const std::string& message) {
    DWORD n = 0;
    if (!WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &n, nullptr))
        return GetLastError();
    return n == message.size() ? 0 : ERROR_WRITE_FAULT;
}

// A raw server's wait for its client, who may have opened the pipe already.
DWORD rawConnect(HANDLE server) {
    if (ConnectNamedPipe(server, nullptr))
        return 0;
    DWORD e = GetLastError();
    return e == ERROR_PIPE_CONNECTED ? 0 : e;
}

// The peer runs on a thread of its own and closes its handle when done; what went wrong is in
// problem, read after the join.
struct RawPeer {
    RawPeer(HANDLE pipe, std::function<std::string(HANDLE)> body)
        : pipe(pipe), thread(std::make_unique<NativeThread>([this, body] {
              problem = body(this->pipe);
              CloseHandle(this->pipe);
          })) {}
    std::string join() {
        thread.reset();
        return problem;
    }
    HANDLE pipe;
    std::string problem;
    std::unique_ptr<NativeThread> thread;
};

// ---- The messages

// The i-th message of a run: its own bytes, so a message out of order or cut shows.
std::string messageFor(size_t i, size_t size) {
    return pattern(size, static_cast<unsigned>(i) + 1);
}

std::vector<size_t> fixedSizes() {
    return {0, 1, 4095, 4096, 4097, 1u << 20};
}

// Sizes around and across the 4096-byte buffers, some empty.
std::vector<size_t> randomSizes() {
    std::mt19937 random(27);
    std::uniform_int_distribution<size_t> size(0, 9000);
    std::vector<size_t> sizes(10000);
    for (size_t& s : sizes)
        s = random() % 8 == 0 ? 0 : size(random);
    return sizes;
}

// Reads every message the ostrel end is sent and checks each.
std::string rawReceiveAll(HANDLE pipe, const std::vector<size_t>& sizes) {
    std::string message;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (DWORD e = rawRead(pipe, message))
            return "raw read " + std::to_string(i) + " failed with " + std::to_string(e);
        if (message != messageFor(i, sizes[i]))
            return "message " + std::to_string(i) + " of " + std::to_string(sizes[i]) +
                   " bytes arrived as " + std::to_string(message.size()) + " other bytes";
    }
    return "";
}

std::string rawSendAll(HANDLE pipe, const std::vector<size_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i)
        if (DWORD e = rawWrite(pipe, messageFor(i, sizes[i])))
            return "raw write " + std::to_string(i) + " failed with " + std::to_string(e);
    return "";
}

// Waits for progress of the ostrel end; false when none came within the bound.
::testing::AssertionResult waitOn(Waiter& waiter, const BufferedStream& stream) {
    if (stream.failed())
        return ::testing::AssertionFailure() << "the stream failed with " << stream.getErrorCode();
    if (!waiter.wait(waitLimitMs))
        return ::testing::AssertionFailure() << "nothing happened within " << waitLimitMs << " ms";
    return ::testing::AssertionSuccess();
}

// Waits until every message written has gone.
::testing::AssertionResult flushWithin(MessageStream& messages, Waiter& waiter,
                                       const BufferedStream& stream) {
    while (!messages.flush()) {
        ::testing::AssertionResult waited = waitOn(waiter, stream);
        if (!waited)
            return waited << " (sending)";
    }
    return ::testing::AssertionSuccess();
}

// Writes every message back to back, then waits until they have gone.
::testing::AssertionResult sendAll(MessageStream& messages, Waiter& waiter,
                                   const BufferedStream& stream, const std::vector<size_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (!messages.writeMessage(messageFor(i, sizes[i])) && stream.failed())
            return ::testing::AssertionFailure()
                   << "writing message " << i << " failed with " << stream.getErrorCode();
    }
    return flushWithin(messages, waiter, stream);
}

::testing::AssertionResult send(MessageStream& messages, Waiter& waiter,
                                const BufferedStream& stream, const std::string& message) {
    messages.writeMessage(message);
    return flushWithin(messages, waiter, stream);
}

// Reads one message, waiting while it is on its way.
::testing::AssertionResult receive(MessageStream& messages, Waiter& waiter,
                                   const BufferedStream& stream, std::string& message) {
    while (!messages.readMessage(message)) {
        if (messages.getRefusedError() != 0)
            return ::testing::AssertionFailure() << "refused with " << messages.getRefusedError();
        ::testing::AssertionResult waited = waitOn(waiter, stream);
        if (!waited)
            return waited << " (receiving)";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult receiveAll(MessageStream& messages, Waiter& waiter,
                                      const BufferedStream& stream,
                                      const std::vector<size_t>& sizes) {
    std::string message;
    for (size_t i = 0; i < sizes.size(); ++i) {
        ::testing::AssertionResult got = receive(messages, waiter, stream, message);
        if (!got)
            return got << " at message " << i;
        if (message != messageFor(i, sizes[i]))
            return ::testing::AssertionFailure()
                   << "message " << i << " of " << sizes[i] << " bytes arrived as "
                   << message.size() << " other bytes";
    }
    return ::testing::AssertionSuccess();
}

// ---- An ostrel end connected to a raw peer

// Which end the library plays: a message-mode server with a raw client, or a client in message
// read mode of a raw message-mode server.
enum class OstrelEnd { Server, Client };

struct Connection {
    // Connects, then runs peer on the raw end. On failure stream is null and why says why.
    Connection(OstrelEnd end, std::function<std::string(HANDLE)> peerBody, bool withWaiter = true)
        : name(uniquePipeName()) {
        Waiter* w = withWaiter ? &waiter : nullptr;
        HANDLE raw = INVALID_HANDLE_VALUE;
        if (end == OstrelEnd::Server) {
            server = std::make_unique<LocalServerSocket>(name.c_str(), w);
            server->setPipeMode(PipeMode::message);
            // With a Waiter the first accept offers the instance and the client then finds it;
            // without one the accept blocks, and the client opens the pipe once it is offered.
            std::unique_ptr<NativeThread> opener;
            if (withWaiter) {
                server->acceptor.accept();
                raw = rawClient(name);
            } else {
                opener = std::make_unique<NativeThread>([&] {
                    auto give = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (!WaitNamedPipeA(pipePath(name).c_str(), waitLimitMs) &&
                           GetLastError() == ERROR_FILE_NOT_FOUND &&
                           std::chrono::steady_clock::now() < give) {
                    }
                    raw = rawClient(name);
                });
            }
            stream = takeAccepted(*server);
            opener.reset();
        } else {
            raw = rawMessageServer(name);
            auto client = std::make_unique<LocalClientSocket>(name.c_str(), w, 4096, 4096);
            client->connector.setReadMode(PipeMode::message);
            if (raw != INVALID_HANDLE_VALUE && client->connector.connect())
                stream = std::move(client);
            else
                why = "connect failed with " + std::to_string(client->getErrorCode());
        }
        if (raw == INVALID_HANDLE_VALUE) {
            why = "the raw end was not made: " + std::to_string(GetLastError());
            stream.reset();
            return;
        }
        if (!stream) {
            CloseHandle(raw);
            return;
        }
        messages = std::make_unique<MessageStream>(*stream);
        // The client has opened the pipe already, so the raw server's connect returns at once;
        // made here, before the test goes on, it cannot come after a close of the client
        // (which would fail it with ERROR_NO_DATA, 232).
        if (end == OstrelEnd::Client) {
            if (DWORD e = rawConnect(raw)) {
                why = "raw connect failed with " + std::to_string(e);
                messages.reset();
                stream.reset();
                CloseHandle(raw);
                return;
            }
        }
        peer = std::make_unique<RawPeer>(raw, peerBody);
    }
    // The ostrel end closes first, so that a peer still blocked in a call sees the pipe break.
    ~Connection() { close(); }
    std::string close() {
        messages.reset();
        stream.reset();
        return peer ? peer->join() : "";
    }

    std::string name;
    std::string why;
    Waiter waiter;
    std::unique_ptr<LocalServerSocket> server;
    std::unique_ptr<BufferedStream> stream;
    std::unique_ptr<MessageStream> messages;
    std::unique_ptr<RawPeer> peer;
};

struct ExchangeCase {
    OstrelEnd end;
    bool random;
};

std::string exchangeName(const ::testing::TestParamInfo<ExchangeCase>& info) {
    return std::string(info.param.end == OstrelEnd::Server ? "OstrelServer" : "OstrelClient") +
           (info.param.random ? "TenThousandRandomSizes" : "EdgeSizes");
}

class MessageExchange : public ::testing::TestWithParam<ExchangeCase> {};

// The ostrel end sends every message back to back while the peer reads them, then the peer
// sends them all back to back while the ostrel end reads.
TEST_P(MessageExchange, EveryMessageArrivesWholeAndInOrderBothWays) {
    const std::vector<size_t> sizes = GetParam().random ? randomSizes() : fixedSizes();
    Connection c(GetParam().end, [&sizes](HANDLE pipe) {
        std::string problem = rawReceiveAll(pipe, sizes);
        return problem.empty() ? rawSendAll(pipe, sizes) : problem;
    });
    ASSERT_TRUE(c.stream) << c.why;
    EXPECT_TRUE(c.stream->isMessageReadMode());
    ASSERT_TRUE(sendAll(*c.messages, c.waiter, *c.stream, sizes));
    ASSERT_TRUE(receiveAll(*c.messages, c.waiter, *c.stream, sizes));
    EXPECT_EQ(c.close(), "");
}

INSTANTIATE_TEST_SUITE_P(, MessageExchange,
                         ::testing::Values(ExchangeCase{OstrelEnd::Server, false},
                                           ExchangeCase{OstrelEnd::Server, true},
                                           ExchangeCase{OstrelEnd::Client, false},
                                           ExchangeCase{OstrelEnd::Client, true}),
                         exchangeName);

// Without a Waiter every call blocks until its message has gone or arrived.
TEST(MessagePipe, MessagesCrossBothWaysWithoutWaiter) {
    const std::vector<size_t> sizes = fixedSizes();
    for (OstrelEnd end : {OstrelEnd::Server, OstrelEnd::Client}) {
        Connection c(
            end,
            [&sizes](HANDLE pipe) {
                std::string problem = rawReceiveAll(pipe, sizes);
                return problem.empty() ? rawSendAll(pipe, sizes) : problem;
            },
            false);
        ASSERT_TRUE(c.stream) << c.why;
        for (size_t i = 0; i < sizes.size(); ++i)
            ASSERT_TRUE(c.messages->writeMessage(messageFor(i, sizes[i])))
                << "message " << i << ": " << c.stream->getErrorCode();
        std::string message;
        for (size_t i = 0; i < sizes.size(); ++i) {
            ASSERT_TRUE(c.messages->readMessage(message))
                << "message " << i << ": " << c.stream->getErrorCode();
            EXPECT_TRUE(message == messageFor(i, sizes[i])) << "message " << i;
        }
        EXPECT_EQ(c.close(), "");
    }
}

// A message longer than the limit fails its read with ERROR_MESSAGE_EXCEEDS_MAX_SIZE, refused
// whether it fits the reading buffer or spans several reads, and the stream stays on the next
// message; one exactly at the limit is read.
TEST(MessagePipe, MessagePastTheLimitFailsItsReadAndTheNextArrivesWhole) {
    struct Sent {
        size_t size;
        bool refused;
    };
    const std::vector<Sent> sent = {{1000, false}, {1001, true},     {0, false},  {20000, true},
                                    {7, false},    {4096 * 3, true}, {999, false}};
    for (OstrelEnd end : {OstrelEnd::Server, OstrelEnd::Client}) {
        Connection c(end, [&sent](HANDLE pipe) {
            for (size_t i = 0; i < sent.size(); ++i)
                if (DWORD e = rawWrite(pipe, messageFor(i, sent[i].size)))
                    return "raw write failed with " + std::to_string(e);
            return std::string();
        });
        ASSERT_TRUE(c.stream) << c.why;
        c.messages->setMaxMessageLength(1000);
        std::string message = "before";
        for (size_t i = 0; i < sent.size(); ++i) {
            const std::string previous = message;
            while (!c.messages->readMessage(message) && c.messages->getRefusedError() == 0)
                ASSERT_TRUE(waitOn(c.waiter, *c.stream)) << "message " << i;
            if (sent[i].refused) {
                EXPECT_EQ(c.messages->getRefusedError(),
                          static_cast<unsigned long>(ERROR_MESSAGE_EXCEEDS_MAX_SIZE))
                    << "message " << i;
                EXPECT_EQ(message, previous) << "a refused message leaves the string as it was";
                EXPECT_FALSE(c.stream->failed());
            } else {
                EXPECT_EQ(c.messages->getRefusedError(), 0ul) << "message " << i;
                EXPECT_TRUE(message == messageFor(i, sent[i].size)) << "message " << i;
            }
        }
        EXPECT_EQ(c.close(), "");
    }
}

// A client in byte read mode of a message-mode server reads the server's messages as one run of
// bytes, and each of its writes reaches the server as one message.
TEST(MessagePipe, ByteModeClientOfAMessageModeServer) {
    Waiter waiter;
    const std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_TRUE(server.setPipeMode(PipeMode::message));
    LocalClientSocket client(name.c_str(), &waiter, 4096, 4096);
    ::testing::AssertionResult why = ::testing::AssertionSuccess();
    std::unique_ptr<BufferedStream> accepted = connectAndAccept(waiter, server, client, why);
    ASSERT_TRUE(accepted) << why.message();
    EXPECT_FALSE(client.isMessageReadMode());
    MessageStream serverMessages(*accepted);
    for (const char* m : {"abc", "", "defg"})
        ASSERT_TRUE(send(serverMessages, waiter, *accepted, m));
    EXPECT_EQ(receiveThrough(client, &waiter, 7), "abcdefg");
    ASSERT_TRUE(sendThrough(client, &waiter, "xy"));
    ASSERT_TRUE(sendThrough(client, &waiter, "zzz"));
    std::string message;
    ASSERT_TRUE(receive(serverMessages, waiter, *accepted, message));
    EXPECT_EQ(message, "xy");
    ASSERT_TRUE(receive(serverMessages, waiter, *accepted, message));
    EXPECT_EQ(message, "zzz");
}

// A byte-type pipe cannot be read in message mode: the client's connect fails at once with
// ERROR_INVALID_PARAMETER and keeps no handle; a message reader of a byte stream is refused too.
TEST(MessagePipe, MessageModeClientOfAByteModeServerIsRefused) {
    Waiter waiter;
    const std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    EXPECT_FALSE(server.acceptor.accept());
    LocalClientSocket client(name.c_str(), &waiter, 4096, 4096);
    client.connector.setReadMode(PipeMode::message);
    EXPECT_FALSE(client.connector.connect(waitLimitMs));
    EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(client.connector.isConnected());
    EXPECT_EQ(client.getHandle(), nullptr);
    EXPECT_FALSE(client.isMessageReadMode());

    StreamPair bytes;
    ASSERT_TRUE(bytes.open(Transport::Pipe, &waiter, &waiter));
    MessageStream messages(*bytes.client);
    std::string message;
    EXPECT_FALSE(messages.readMessage(message));
    EXPECT_EQ(bytes.client->getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
}

TEST(MessagePipe, PipeModeIsSetBeforeTheFirstInstanceOnly) {
    Waiter waiter;
    LocalServerSocket server(uniquePipeName().c_str(), &waiter);
    EXPECT_EQ(server.getPipeMode(), PipeMode::byte);
    EXPECT_TRUE(server.setPipeMode(PipeMode::message));
    EXPECT_FALSE(server.acceptor.accept());
    EXPECT_FALSE(server.setPipeMode(PipeMode::byte));
    EXPECT_EQ(server.getPipeMode(), PipeMode::message);
}

// The length format of the data stream, for a peer that writes it by hand.
std::string lengthBytes(unsigned long long value) {
    std::string bytes;
    do {
        unsigned char group = value & 0x7F;
        value >>= 7;
        bytes.push_back(static_cast<char>(group | (value != 0 ? 0x80 : 0)));
    } while (value != 0);
    return bytes;
}

enum class ByteReader { BlockingDataStream, ServiceLoopDataReader };

class MessageBytes : public ::testing::TestWithParam<ByteReader> {};

// The data-stream readers read the bytes of the messages one after another, across an item cut
// between messages, an empty message and a message longer than the reading buffer; what the
// data stream writes reaches the peer as messages.
TEST_P(MessageBytes, DataStreamReadersReadTheBytesOfMessages) {
    const std::string big = pattern(10000, 5);
    const std::vector<std::string> sent = {lengthBytes(5) + "he",         "", "llo",
                                           lengthBytes(big.size()) + big, "", lengthBytes(0)};
    Connection c(OstrelEnd::Server, [&sent](HANDLE pipe) {
        for (const std::string& m : sent)
            if (DWORD e = rawWrite(pipe, m))
                return "raw write failed with " + std::to_string(e);
        std::string reply;
        if (DWORD e = rawRead(pipe, reply))
            return "raw read failed with " + std::to_string(e);
        return reply == lengthBytes(4) + "done" ? std::string() : "reply " + reply;
    });
    ASSERT_TRUE(c.stream) << c.why;
    std::vector<std::string> got;
    if (GetParam() == ByteReader::BlockingDataStream) {
        DataStream data(*c.stream);
        for (int i = 0; i < 3; ++i)
            got.push_back(data.readString());
        EXPECT_TRUE(data.isUsable()) << data.getErrorCode();
        data.writeString("done");
        EXPECT_TRUE(data.flush()) << data.getErrorCode();
    } else {
        DataReader reader(*c.stream);
        for (int i = 0; i < 3; ++i) {
            std::string s;
            while (!reader.readString(s)) {
                ASSERT_TRUE(reader.isUsable()) << reader.getErrorCode();
                ASSERT_TRUE(waitOn(c.waiter, *c.stream));
            }
            got.push_back(s);
        }
        std::string reply = lengthBytes(4) + "done";
        ASSERT_TRUE(send(*c.messages, c.waiter, *c.stream, reply));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "hello");
    EXPECT_TRUE(got[1] == big);
    EXPECT_EQ(got[2], "");
    EXPECT_FALSE(c.stream->isPeerClosed());
    EXPECT_EQ(c.close(), "");
}

INSTANTIATE_TEST_SUITE_P(, MessageBytes,
                         ::testing::Values(ByteReader::BlockingDataStream,
                                           ByteReader::ServiceLoopDataReader),
                         [](const ::testing::TestParamInfo<ByteReader>& info) {
                             return info.param == ByteReader::BlockingDataStream
                                        ? "BlockingDataStream"
                                        : "ServiceLoopDataReader";
                         });

// ---- The request-reply call

class MessageTransactInFlight : public ::testing::TestWithParam<bool> {};

bool transactWithin(Connection& c, const std::string& request, std::string& reply,
                    unsigned long timeoutMs) {
    for (int i = 0; i < 100; ++i) {
        if (c.messages->transact(request.data(), request.size(), reply, timeoutMs))
            return true;
        if (c.stream->failed() || c.messages->getRefusedError() != 0 ||
            c.stream->getWaiter() == nullptr)
            return false;
        if (!c.waiter.wait(waitLimitMs))
            return false;
    }
    return false;
}

// Against a raw server that answers each request with a reply of its own, one of them longer
// than the reading buffer; then one it does not answer in time: the call fails the stream with
// ERROR_TIMEOUT, not before its deadline, and leaves nothing in flight.
TEST_P(MessageTransactInFlight, RepliesArriveAndTheDeadlineEndsAnUnansweredCall) {
    const bool withWaiter = GetParam();
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Connection c(
        OstrelEnd::Client,
        [release](HANDLE pipe) {
            std::string request;
            for (int i = 0; i < 2; ++i) {
                if (DWORD e = rawRead(pipe, request))
                    return "raw read failed with " + std::to_string(e);
                if (DWORD e = rawWrite(pipe, "reply to " + request + pattern(i * 9000, 3)))
                    return "raw write failed with " + std::to_string(e);
            }
            if (DWORD e = rawRead(pipe, request))
                return "raw read failed with " + std::to_string(e);
            // The unanswered request: the reply comes only after the client has given up.
            WaitForSingleObject(release, waitLimitMs);
            rawWrite(pipe, "late");
            return std::string();
        },
        withWaiter);
    ASSERT_TRUE(c.stream) << c.why;
    std::string reply;
    ASSERT_TRUE(transactWithin(c, "one", reply, waitLimitMs)) << c.stream->getErrorCode();
    EXPECT_EQ(reply, "reply to one");
    EXPECT_FALSE(c.messages->isTransacting());
    ASSERT_TRUE(transactWithin(c, "two", reply, waitLimitMs)) << c.stream->getErrorCode();
    EXPECT_TRUE(reply == "reply to two" + pattern(9000, 3));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(transactWithin(c, "three", reply, 200));
    EXPECT_GE(millisecondsSince(start), 200);
    EXPECT_EQ(c.stream->getErrorCode(), static_cast<unsigned long>(ERROR_TIMEOUT));
    EXPECT_FALSE(c.messages->isTransacting());
    EXPECT_FALSE(c.messages->isWaiting());
    EXPECT_TRUE(reply == "reply to two" + pattern(9000, 3)) << "the reply is left as it was";
    SetEvent(release);
    EXPECT_EQ(c.close(), "");
    CloseHandle(release);
}

INSTANTIATE_TEST_SUITE_P(, MessageTransactInFlight, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithWaiter" : "WithoutWaiter";
                         });

// A raw client's TransactNamedPipe is served by a message-mode server that reads the request as
// a message and writes the reply as one; a reply longer than the client's buffer reaches it
// as TransactNamedPipe defines (ERROR_MORE_DATA, the rest read after).
TEST(MessageTransact, RawTransactNamedPipeClientIsServed) {
    Connection c(OstrelEnd::Server, [](HANDLE pipe) {
        const std::string longReply = pattern(6000, 9);
        for (const std::string& request : {std::string("ping"), std::string("long")}) {
            char reply[4096];
            DWORD n = 0;
            BOOL ok = TransactNamedPipe(pipe, const_cast<char*>(request.data()),
                                        static_cast<DWORD>(request.size()), reply, sizeof reply, &n,
                                        nullptr);
            DWORD e = ok ? 0 : GetLastError();
            std::string got(reply, n);
            if (e == ERROR_MORE_DATA) {
                std::string rest;
                e = rawRead(pipe, rest);
                got += rest;
            }
            if (e != 0)
                return "TransactNamedPipe failed with " + std::to_string(e);
            if (got != (request == "ping" ? std::string("pong") : longReply))
                return "reply of " + std::to_string(got.size()) + " bytes to " + request;
        }
        return std::string();
    });
    ASSERT_TRUE(c.stream) << c.why;
    std::string request;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(receive(*c.messages, c.waiter, *c.stream, request));
        const std::string reply = request == "ping" ? std::string("pong") : pattern(6000, 9);
        ASSERT_TRUE(send(*c.messages, c.waiter, *c.stream, reply));
    }
    EXPECT_EQ(c.close(), "");
}

// A client whose raw server reads nothing until released, with a message far larger than the
// pipe's buffer in flight and another one waiting behind it.
class MessageInFlight : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(c.stream) << c.why;
        EXPECT_FALSE(c.messages->writeMessage(pattern(1u << 20, 4)));
        EXPECT_FALSE(c.stream->failed()) << c.stream->getErrorCode();
        ASSERT_TRUE(c.messages->isWaiting());
        EXPECT_FALSE(c.messages->writeMessage("queued"));
        EXPECT_EQ(c.messages->getQueuedCount(), 1u);
    }
    void TearDown() override {
        SetEvent(release);
        EXPECT_EQ(c.close(), "");
        CloseHandle(release);
    }

    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Connection c{OstrelEnd::Client, [this](HANDLE) {
                     WaitForSingleObject(release, waitLimitMs);
                     return std::string();
                 }};
};

// The stream and its message writer are destroyed with the write in flight, which ends it
// before its copy goes.
TEST_F(MessageInFlight, StreamDestroyedWithALargeMessageWriteInFlight) {
    c.messages.reset();
    c.stream.reset();
}

// Once the stream's close has started, the message stream ends its write in flight, takes it out
// of the Waiter and refuses every call without failing the stream.
TEST_F(MessageInFlight, CloseEndsTheWriteInFlightAndEveryCallAfterIsRefused) {
    ASSERT_TRUE(c.stream->closeGracefully(waitLimitMs)) << c.stream->getErrorCode();
    std::string message = "kept";
    EXPECT_FALSE(c.messages->flush());
    EXPECT_EQ(c.messages->getOverlapped()->getWaiter(), nullptr);
    EXPECT_FALSE(c.messages->isWaiting());
    EXPECT_EQ(c.messages->getQueuedCount(), 0u);
    EXPECT_FALSE(c.messages->readMessage(message));
    EXPECT_FALSE(c.messages->writeMessage("after"));
    EXPECT_FALSE(c.messages->transact("request", 7, message, waitLimitMs));
    EXPECT_EQ(message, "kept");
    EXPECT_FALSE(c.stream->failed()) << c.stream->getErrorCode();
}

// ---- Reading messages by handlers, served by Waiter::run()

// What a reading by handlers has seen. Made before the peer, which waits on done; guard(), once
// the Waiter is there, stops a run that would go on past the bound.
struct HandledReading {
    HandledReading() : done(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~HandledReading() { CloseHandle(done); }
    void guard(Waiter& waiter) {
        timer = std::make_unique<Timer>(waiter);
        timer->setHandler([this, &waiter] {
            timedOut = true;
            waiter.stop();
        });
        timer->start(6 * waitLimitMs);
    }
    // The peer's body after it has written: it waits until every message has been taken (a
    // close sooner could drop what the pipe still holds), then returns, closing its end.
    std::string waitTaken() const {
        return WaitForSingleObject(done, 6 * waitLimitMs) == WAIT_OBJECT_0
                   ? ""
                   : "the messages were not all taken in time";
    }
    std::function<void(unsigned long)> onEnd() {
        return [this](unsigned long error) {
            ends.push_back(error);
            timer->cancel();
        };
    }

    HANDLE done;
    std::unique_ptr<Timer> timer;
    std::vector<std::string> messages;
    std::vector<unsigned long> ends;
    bool timedOut = false;
};

class MessageHandlers : public ::testing::TestWithParam<ExchangeCase> {};

std::string handledName(const ::testing::TestParamInfo<ExchangeCase>& info) {
    return std::string(info.param.end == OstrelEnd::Server ? "OstrelServer" : "OstrelClient") +
           (info.param.random ? "FiveHundredRandomSizes" : "EdgeSizes");
}

INSTANTIATE_TEST_SUITE_P(MessagePipe, MessageHandlers,
                         ::testing::Values(ExchangeCase{OstrelEnd::Server, false},
                                           ExchangeCase{OstrelEnd::Server, true},
                                           ExchangeCase{OstrelEnd::Client, false},
                                           ExchangeCase{OstrelEnd::Client, true}),
                         handledName);

TEST_P(MessageHandlers, EveryMessageArrivesWholeAndInOrderAndThePeersCloseEndsOnce) {
    std::vector<size_t> sizes = fixedSizes();
    if (GetParam().random) {
        sizes = randomSizes();
        sizes.resize(500);
    }
    HandledReading s;
    Connection c(GetParam().end, [&](HANDLE pipe) {
        std::string problem = rawSendAll(pipe, sizes);
        return problem.empty() ? s.waitTaken() : problem;
    });
    ASSERT_TRUE(c.stream) << c.why;
    s.guard(c.waiter);
    c.messages->startReading(
        [&](std::string& message) {
            s.messages.push_back(std::move(message));
            if (s.messages.size() == sizes.size())
                SetEvent(s.done);
        },
        s.onEnd());
    EXPECT_TRUE(s.messages.empty()) << "a message was delivered inside startReading";
    EXPECT_TRUE(c.waiter.run()) << c.waiter.getErrorCode();
    ASSERT_FALSE(s.timedOut) << s.messages.size() << " messages taken";
    ASSERT_EQ(s.messages.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
        ASSERT_TRUE(s.messages[i] == messageFor(i, sizes[i]))
            << "message " << i << " of " << sizes[i] << " bytes arrived as " << s.messages[i].size()
            << " other bytes";
    EXPECT_EQ(s.ends, std::vector<unsigned long>{0});
    EXPECT_EQ(c.close(), "");
}

// A message past the limit is dropped whole and counted; the next one arrives whole.
TEST(MessagePipe, HandlersPassOverAMessagePastTheLimitAndTakeTheNextWhole) {
    const std::vector<size_t> sizes = {1000, 1001, 0, 20000, 7, 4096 * 3, 999};
    const size_t kept = 4;
    for (OstrelEnd end : {OstrelEnd::Server, OstrelEnd::Client}) {
        HandledReading s;
        Connection c(end, [&](HANDLE pipe) {
            std::string problem = rawSendAll(pipe, sizes);
            return problem.empty() ? s.waitTaken() : problem;
        });
        ASSERT_TRUE(c.stream) << c.why;
        s.guard(c.waiter);
        c.messages->setMaxMessageLength(1000);
        c.messages->startReading(
            [&](std::string& message) {
                s.messages.push_back(message);
                if (s.messages.size() == kept)
                    SetEvent(s.done);
            },
            s.onEnd());
        EXPECT_TRUE(c.waiter.run());
        ASSERT_FALSE(s.timedOut);
        ASSERT_EQ(s.messages.size(), kept);
        size_t next = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (sizes[i] <= 1000) {
                EXPECT_TRUE(s.messages[next++] == messageFor(i, sizes[i])) << "message " << i;
            }
        }
        EXPECT_EQ(c.messages->getRefusedCount(), 3u);
        EXPECT_EQ(s.ends, std::vector<unsigned long>{0});
        EXPECT_EQ(c.close(), "");
    }
}

// A handler that destroys the message stream and the stream ends the reading: nothing is
// called after it, and the run ends with nothing parked.
TEST(MessagePipe, HandlerThatDestroysTheStreamsEndsTheReading) {
    for (OstrelEnd end : {OstrelEnd::Server, OstrelEnd::Client}) {
        Connection c(end, [](HANDLE pipe) {
            // The later writes may find the pipe broken.
            for (size_t i = 0; i < 3; ++i)
                rawWrite(pipe, messageFor(i, 10));
            return std::string();
        });
        ASSERT_TRUE(c.stream) << c.why;
        HandledReading s;
        s.guard(c.waiter);
        c.messages->startReading(
            [&](std::string& message) {
                s.messages.push_back(message);
                s.timer->cancel();
                c.messages.reset();
                c.stream.reset();
            },
            s.onEnd());
        EXPECT_TRUE(c.waiter.run());
        EXPECT_FALSE(s.timedOut);
        ASSERT_EQ(s.messages.size(), 1u);
        EXPECT_TRUE(s.messages[0] == messageFor(0, 10));
        EXPECT_TRUE(s.ends.empty());
        EXPECT_EQ(c.close(), "");
    }
}

// Reading by handlers needs message read mode: the end reports it, from the loop.
TEST(MessagePipe, HandlersOnAByteReadStreamEndWithInvalidParameter) {
    Connection c(OstrelEnd::Client, [](HANDLE) { return std::string(); });
    ASSERT_TRUE(c.stream) << c.why;
    c.stream->setMessageReadMode(false);
    std::vector<unsigned long> ends;
    c.messages->startReading([](std::string&) { ADD_FAILURE() << "a message was delivered"; },
                             [&](unsigned long error) { ends.push_back(error); });
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(c.waiter.run());
    EXPECT_EQ(ends, std::vector<unsigned long>{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(c.close(), "");
}

} // namespace
