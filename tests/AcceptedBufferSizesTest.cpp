// Accepted streams with the buffer sizes their server chose, over every transport: the sizes
// apply to the streams handed out after they were set, 4096 bytes each until then, and a size of
// 0 leaves that direction without a buffer.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

struct Sizes {
    bool set;
    unsigned long long reading, writing;
};

unsigned long long capacityOf(const ReadingBuffer* buffer) {
    return buffer != nullptr ? buffer->getCapacity() : 0;
}
unsigned long long capacityOf(const WritingBuffer* buffer) {
    return buffer != nullptr ? buffer->getCapacity() : 0;
}

// Connects a client with 8192-byte buffers and takes the server's end, with the sizes set first.
template <class Server, class Client>
std::unique_ptr<BufferedStream> acceptWithSizes(Server& server, Client& client, const Sizes& sizes,
                                                ::testing::AssertionResult& why) {
    if (sizes.set)
        server.acceptor.setStreamBufferSizes(sizes.reading, sizes.writing);
    why = connectWithin(client);
    if (!why)
        return nullptr;
    return takeAccepted(server);
}

class AcceptedBufferSizes : public testing::TestWithParam<std::tuple<Transport, Sizes>> {};

} // namespace

TEST_P(AcceptedBufferSizes, StreamsGetTheSizesTheServerChose) {
    const Transport transport = std::get<0>(GetParam());
    const Sizes sizes = std::get<1>(GetParam());
    Waiter waiter;
    Watchdog watchdog(20, "the connection and its exchange");
    std::unique_ptr<LocalServerSocket> pipeServer;
    std::unique_ptr<TCPServerSocket> tcpServer;
    std::unique_ptr<BufferedStream> client, accepted;
    ::testing::AssertionResult why = ::testing::AssertionSuccess();
    if (transport == Transport::Pipe) {
        std::string name = uniquePipeName();
        pipeServer = std::make_unique<LocalServerSocket>(name.c_str(), &waiter);
        EXPECT_EQ(pipeServer->acceptor.getStreamReadingBufferSize(), 4096u);
        EXPECT_EQ(pipeServer->acceptor.getStreamWritingBufferSize(), 4096u);
        ASSERT_FALSE(pipeServer->acceptor.accept());
        auto pipeClient = std::make_unique<LocalClientSocket>(name.c_str(), &waiter, 8192, 8192);
        accepted = acceptWithSizes(*pipeServer, *pipeClient, sizes, why);
        client = std::move(pipeClient);
    } else {
        const int family =
            transport == Transport::TCPIPv6 ? SocketAddress::ipv6Family : SocketAddress::ipv4Family;
        tcpServer = loopbackServer(family, &waiter);
        ASSERT_FALSE(tcpServer->failed()) << tcpServer->getErrorCode();
        EXPECT_EQ(tcpServer->acceptor.getStreamReadingBufferSize(), 4096u);
        EXPECT_EQ(tcpServer->acceptor.getStreamWritingBufferSize(), 4096u);
        auto tcpClient = loopbackClient(family, tcpServer->getPort(), &waiter, 8192, 8192);
        accepted = acceptWithSizes(*tcpServer, *tcpClient, sizes, why);
        client = std::move(tcpClient);
    }
    ASSERT_TRUE(why);
    ASSERT_NE(accepted, nullptr);
    const unsigned long long reading = sizes.set ? sizes.reading : 4096;
    const unsigned long long writing = sizes.set ? sizes.writing : 4096;
    EXPECT_EQ(capacityOf(accepted->getReadingBuffer()), reading);
    EXPECT_EQ(capacityOf(accepted->getWritingBuffer()), writing);

    // Each way, a write a pipe instance's 4096-byte system buffer takes at once (the other end is
    // served by this thread only after it).
    const std::string request = pattern(4000, 3), answer = pattern(4000, 4);
    ASSERT_TRUE(sendThrough(*client, &waiter, request));
    if (reading != 0) {
        EXPECT_TRUE(sameBytes(receiveThrough(*accepted, &waiter, request.size()), request));
    }
    if (writing != 0) {
        ASSERT_TRUE(sendThrough(*accepted, &waiter, answer));
        EXPECT_TRUE(sameBytes(receiveThrough(*client, &waiter, answer.size()), answer));
    }
    EXPECT_FALSE(accepted->failed()) << accepted->getErrorCode();
    EXPECT_FALSE(client->failed()) << client->getErrorCode();
}

INSTANTIATE_TEST_SUITE_P(
    EveryTransport, AcceptedBufferSizes,
    testing::Combine(testing::ValuesIn(allTransports),
                     testing::Values(Sizes{false, 0, 0}, Sizes{true, 8192, 8192},
                                     Sizes{true, 16384, 1024}, Sizes{true, 0, 4096},
                                     Sizes{true, 4096, 0})),
    [](const testing::TestParamInfo<std::tuple<Transport, Sizes>>& info) {
        const Sizes& sizes = std::get<1>(info.param);
        return transportName(std::get<0>(info.param)) +
               (sizes.set ? "Reading" + std::to_string(sizes.reading) + "Writing" +
                                std::to_string(sizes.writing)
                          : std::string("Default"));
    });
