#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using namespace ostrel::io;
using ostrel::test::uniquePipeName;

TEST(PipeSmoke, AcceptConnectExchange) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_FALSE(server.acceptor.accept());
    ASSERT_FALSE(server.failed());
    EXPECT_EQ(waiter.getNumEvents(), 1u);
    LocalClientSocket client(name.c_str(), &waiter, 4096, 4096);
    ASSERT_TRUE(client.connector.connect()) << client.getErrorCode();
    ASSERT_TRUE(waiter.wait(5000));
    ASSERT_TRUE(server.acceptor.accept());
    std::unique_ptr<BufferedStream> accepted(server.acceptor.getAcceptedBufferedStream(nullptr));
    ASSERT_TRUE(accepted);
    std::memcpy(client.getWritingBuffer()->getData(), "hello", 5);
    client.getWritingBuffer()->setLength(5);
    bool sent = client.getWritingBuffer()->write();
    ReadingBuffer* rb = accepted->getReadingBuffer();
    for (int i = 0; i < 100 && !(sent && rb->getLength() == 5); ++i) {
        if (!sent)
            sent = client.getWritingBuffer()->write();
        if (rb->read() && rb->getLength() == 5)
            break;
        ASSERT_FALSE(accepted->failed());
        ASSERT_TRUE(waiter.wait(5000));
    }
    ASSERT_EQ(rb->getLength(), 5u);
    EXPECT_EQ(std::string(rb->getData(), 5), "hello");
}
