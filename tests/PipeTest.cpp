// Named-pipe servers, acceptors and clients: transfers end to end in one process (with a Waiter
// and blocking) and across two processes, the accept states, the streams handed out, a client
// that came before the server's connect call, connect errors, long names, and teardown with
// connects in flight (transfers in flight: TransportTest).
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// 102400 bytes, which is 25 fills of a 4096-byte buffer, so a transfer of this size cannot pass in
// one piece and the refill and drain steps of the buffers are exercised too.
constexpr size_t bulk = 100 * 1024;

// The prefix is 9 characters long once the escapes are resolved, so a name of 246 characters gives
// a path of 255. LocalNames below relies on that sum.
std::string pipePath(const std::string& name) {
    return "\\\\.\\pipe\\" + name;
}

// Waits until an instance of the pipe listens for a client; a blocking accept gives no sign.
bool listening(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // While no instance of the name exists, WaitNamedPipeA returns at once with
        // ERROR_FILE_NOT_FOUND and ignores its time-out, so the loop around it does the waiting
        // for the server to appear. If instances exist but none listens, the call itself waits,
        // for up to waitLimitMs.
        if (WaitNamedPipeA(path.c_str(), waitLimitMs))
            return true;
        // A missing name is the one error worth another try. Others, such as the time-out of the
        // call itself, end the wait with false.
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return false;
    }
    return false;
}

// A client on a thread of its own, for servers whose accept blocks: it connects as soon as the
// instance listens.
class ClientThread {
public:
    // The thread starts inside the constructor and keeps this, so the object must stay where it is
    // until join() has run. The name is captured by value and does not depend on the caller's
    // string. Destroying the object without join() would destroy a joinable std::thread, which
    // ends the process through std::terminate.
    ClientThread(const std::string& name, Waiter* waiter)
        : thread([this, name, waiter] {
              if (!listening(pipePath(name)))
                  return;
              client = std::make_unique<LocalClientSocket>(name.c_str(), waiter, 4096, 4096);
              // The result is dropped here because join() reads it back from the connector and
              // reports a failure on the test's own thread. If the pipe did not listen, client
              // stays null and join() reports that instead.
              client->connector.connect();
          }) {}
    // The connected client, or null.
    std::unique_ptr<LocalClientSocket> join() {
        // Joining first orders the thread's writes to client before the reads below; no lock
        // guards that member.
        thread.join();
        EXPECT_TRUE(client) << "the pipe did not listen within " << waitLimitMs << " ms";
        if (client && !client->connector.isConnected()) {
            ADD_FAILURE() << "connect failed with " << client->getErrorCode();
            client.reset();
        }
        return std::move(client);
    }

private:
    // Must stay declared before thread: members are initialised in declaration order, and the
    // thread may assign client as soon as it starts. In the reverse order the initialisation of
    // client could run after that assignment or race with it.
    std::unique_ptr<LocalClientSocket> client;
    std::thread thread;
};

} // namespace

TEST(Pipe, BytesCrossBothWaysThroughOneWaiter) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    // With a Waiter, accept() returns false both when the connect is pending and when it failed,
    // so the check of failed() after it tells the two apart. The call must come before the
    // client's connect, because it makes the instance that the client opens.
    ASSERT_FALSE(server.acceptor.accept());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    // Buffer sizes of the client's own choosing, neither of them the server's 4096.
    LocalClientSocket client(name.c_str(), &waiter, 1000, 3000);
    ASSERT_TRUE(client.connector.connect()) << client.getErrorCode();
    std::unique_ptr<BufferedStream> accepted = takeAccepted(server);
    ASSERT_TRUE(accepted);

    // The two directions carry different patterns, so bytes echoed or delivered to the wrong end
    // would not compare equal. Against the client's buffer sizes, 102400 is 102 * 1000 + 400 and
    // also 34 * 3000 + 400, so both end on a partly filled buffer, while 25 * 4096 comes out even
    // on the server's side.
    const std::string toClient = pattern(bulk, 1), toServer = pattern(bulk, 2);
    SendBytes down(*accepted, toClient, "server to client: sending");
    SendBytes up(client, toServer, "client to server: sending");
    ReceiveBytes atClient(client, bulk, "server to client: receiving");
    ReceiveBytes atServer(*accepted, bulk, "client to server: receiving");
    // One thread drives both senders and both receivers together. Running them one after another
    // would leave a sender of 100 KB without a reader.
    ASSERT_TRUE(runTransfers(&waiter, {&down, &up, &atClient, &atServer}));
    EXPECT_TRUE(sameBytes(atClient.received, toClient));
    EXPECT_TRUE(sameBytes(atServer.received, toServer));
}

TEST(Pipe, BytesCrossBothWaysWithoutWaiter) {
    Watchdog dog(30, "a blocking exchange of 100 KB each way");
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), nullptr);
    const std::string toClient = pattern(bulk, 3), toServer = pattern(bulk, 4);
    std::string clientGot;
    bool clientSent = false;
    // Without a Waiter, accept() holds the calling thread until a client comes, so the client
    // needs a thread of its own. Its early returns leave clientSent false and clientGot empty,
    // which the checks after the join report.
    std::thread clientThread([&] {
        if (!listening(pipePath(name)))
            return;
        LocalClientSocket client(name.c_str(), nullptr, 4096, 4096);
        if (!client.connector.connect())
            return;
        // The order mirrors the server's: the client sends first while the server receives first.
        // If both sent first, each could block on a full pipe with nobody reading.
        clientSent = sendThrough(client, nullptr, toServer);
        clientGot = receiveThrough(client, nullptr, bulk);
    });
    bool accepted = server.acceptor.accept();
    std::unique_ptr<BufferedStream> stream(server.acceptor.getAcceptedBufferedStream(nullptr));
    std::string serverGot;
    bool serverSent = false;
    if (stream) {
        // No overlapped record means that the stream's reads block, as expected when neither the
        // server nor the call names a Waiter.
        EXPECT_EQ(stream->getReadingBuffer()->getOverlapped(), nullptr);
        serverGot = receiveThrough(*stream, nullptr, bulk);
        serverSent = sendThrough(*stream, nullptr, toClient);
    }
    // The join comes before the first ASSERT because a failing ASSERT returns from the test, and a
    // std::thread still joinable at that point would end the process. It also makes the thread's
    // results readable here, which is why the outcome of accept() was kept in a variable.
    clientThread.join();
    ASSERT_TRUE(accepted) << "the blocking accept failed with " << server.getErrorCode();
    EXPECT_TRUE(clientSent);
    EXPECT_TRUE(serverSent);
    EXPECT_TRUE(sameBytes(serverGot, toServer));
    EXPECT_TRUE(sameBytes(clientGot, toClient));
}

TEST(PipeTwoProcesses, HelperClientExchangesBytesBothWays) {
    for (const char* mode : {"waiter", "blocking"}) {
        SCOPED_TRACE(std::string("helper ") + mode);
        Waiter waiter;
        std::string name = uniquePipeName();
        LocalServerSocket server(name.c_str(), &waiter);
        // The instance has to exist before the helper starts, so that the helper finds the pipe
        // when it connects.
        ASSERT_FALSE(server.acceptor.accept()) << server.getErrorCode();
        // 307200 bytes go one way and 204800 the other. Unequal counts make a mix-up of the two
        // directions show.
        const size_t toHelper = 3 * bulk, fromHelper = 2 * bulk;
        HelperProcess helper("pipe_peer.exe", name + " " + mode + " " + std::to_string(toHelper) +
                                                  " " + std::to_string(fromHelper));
        ASSERT_TRUE(helper.started()) << helper.getProblem();
        {
            // The stream lives in this inner scope so that the server's end is closed before the
            // wait for the helper's exit.
            std::unique_ptr<BufferedStream> accepted = takeAccepted(server);
            ASSERT_TRUE(accepted);
            SendBytes sending(*accepted, pattern(toHelper, 1));
            ReceiveBytes receiving(*accepted, fromHelper);
            EXPECT_TRUE(runTransfers(&waiter, {&sending, &receiving}));
            EXPECT_TRUE(sameBytes(receiving.received, pattern(fromHelper, 2)));
        }
        EXPECT_EQ(helper.exitCode(10000), 0) << "-1: the helper did not end within 10 s";
    }
}

TEST(LocalAcceptor, MovesThroughIdleWaitingAcceptedAndIdleAgain) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);

    // Idle: no instance yet, so a client finds no pipe, and there is nothing to take.
    EXPECT_EQ(server.getHandle(), nullptr);
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
    {
        LocalClientSocket early(name.c_str(), nullptr, 0, 0);
        EXPECT_FALSE(early.connector.connect());
        EXPECT_EQ(early.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    }

    // Waiting: parked once however often accept() is called.
    for (int i = 0; i < 3; ++i) {
        // A repeated call must neither make a second instance nor register a second event: the
        // count stays at 1 after the first, second and third call.
        ASSERT_FALSE(server.acceptor.accept());
        ASSERT_FALSE(server.failed()) << server.getErrorCode();
        ASSERT_EQ(waiter.getNumEvents(), 1u);
    }
    // Kept to show later that the instance which waited is the very one that is accepted and
    // handed out.
    void* first = server.getHandle();
    ASSERT_NE(first, nullptr);
    // Asking for the stream too early gives null and must leave the waiting instance in place, as
    // the unchanged handle shows.
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
    EXPECT_EQ(server.getHandle(), first);

    // Accepted: accept() stays true and makes no new instance; the only instance is taken.
    LocalClientSocket one(name.c_str(), &waiter, 4096, 4096);
    ASSERT_TRUE(one.connector.connect()) << one.getErrorCode();
    // The Waiter sees the connect complete, and the accept() that follows turns this into the
    // accepted state. From then on no event is registered, so the count drops to 0.
    ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the connect did not complete";
    ASSERT_TRUE(server.acceptor.accept()) << server.getErrorCode();
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_TRUE(server.acceptor.accept());
    EXPECT_EQ(server.getHandle(), first);
    // Each call makes a fresh client because a failed one does not try again. ERROR_PIPE_BUSY
    // differs from ERROR_FILE_NOT_FOUND: the name exists, but no instance of it is free.
    auto busy = [&] {
        LocalClientSocket another(name.c_str(), nullptr, 0, 0);
        EXPECT_FALSE(another.connector.connect());
        return another.getErrorCode();
    };
    EXPECT_EQ(busy(), static_cast<unsigned long>(ERROR_PIPE_BUSY));

    // Taking the stream moves the instance out of the server: the stream has the old handle, the
    // server has none, and the acceptor is idle. The caller owns the returned pointer.
    std::unique_ptr<BufferedStream> s1(server.acceptor.getAcceptedBufferedStream(nullptr));
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->getHandle(), first);
    EXPECT_EQ(server.getHandle(), nullptr);
    EXPECT_FALSE(server.acceptor.isAccepted());
    EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
    // The name still exists through the handle that s1 holds, so the error is busy and not a
    // missing file.
    EXPECT_EQ(busy(), static_cast<unsigned long>(ERROR_PIPE_BUSY))
        << "no new instance until the next accept";

    // Idle again: the next accept offers a new instance under the same path.
    EXPECT_FALSE(server.acceptor.accept());
    EXPECT_EQ(waiter.getNumEvents(), 1u);
    EXPECT_NE(server.getHandle(), nullptr);
    LocalClientSocket two(name.c_str(), &waiter, 4096, 4096);
    ASSERT_TRUE(two.connector.connect()) << two.getErrorCode();
    std::unique_ptr<BufferedStream> s2 = takeAccepted(server);
    ASSERT_TRUE(s2);

    // Each connection carries its own bytes.
    SendBytes toOne(*s1, "to one"), toTwo(*s2, "to two"), fromOne(one, "from one"),
        fromTwo(two, "from two");
    // The counts are the lengths of the texts: 8 for "from one" and "from two", 6 for "to one" and
    // "to two". Since the paired texts are equally long, a mix-up of connections shows as wrong
    // text and not as a stalled read.
    ReceiveBytes a(*s1, 8), b(*s2, 8), c(one, 6), d(two, 6);
    ASSERT_TRUE(runTransfers(&waiter, {&toOne, &toTwo, &fromOne, &fromTwo, &a, &b, &c, &d}));
    EXPECT_EQ(a.received, "from one");
    EXPECT_EQ(b.received, "from two");
    EXPECT_EQ(c.received, "to one");
    EXPECT_EQ(d.received, "to two");
}

TEST(LocalAcceptor, AcceptedStreamIsBoundToTheGivenWaiterOrElseTheServers) {
    Watchdog dog(30, "four accepts");
    Waiter serverWaiter, givenWaiter;
    struct Case {
        Waiter* server;
        Waiter* given;
        Waiter* expected;
    };
    // The given Waiter wins, then the server's, and with neither the stream blocks. In the last
    // case the accept itself blocks, yet the stream handed out is bound to a Waiter and has an
    // overlapped record.
    for (Case c : {Case{&serverWaiter, nullptr, &serverWaiter},
                   Case{&serverWaiter, &givenWaiter, &givenWaiter}, Case{nullptr, nullptr, nullptr},
                   Case{nullptr, &givenWaiter, &givenWaiter}}) {
        SCOPED_TRACE(std::string(c.server ? "server with" : "server without") + " a Waiter, " +
                     (c.given ? "one given" : "none given"));
        std::string name = uniquePipeName();
        LocalServerSocket server(name.c_str(), c.server);
        std::unique_ptr<BufferedStream> stream;
        std::unique_ptr<LocalClientSocket> client;
        // With a Waiter, accept() returns while the connect is pending, so one thread can play
        // both ends. Without one it blocks, and the client has to come from another thread.
        if (c.server != nullptr) {
            ASSERT_FALSE(server.acceptor.accept());
            client = std::make_unique<LocalClientSocket>(name.c_str(), nullptr, 4096, 4096);
            ASSERT_TRUE(client->connector.connect()) << client->getErrorCode();
            stream = takeAccepted(server, c.given);
        } else {
            ClientThread connecting(name, nullptr);
            // EXPECT and not ASSERT: a return from here would skip join() and destroy a running
            // thread.
            EXPECT_TRUE(server.acceptor.accept()) << server.getErrorCode();
            client = connecting.join();
            stream.reset(server.acceptor.getAcceptedBufferedStream(c.given));
        }
        ASSERT_TRUE(stream);
        // The tests in PipeSecurityTest.cpp cast accepted streams to LocalSocket without a check
        // and depend on this.
        EXPECT_NE(dynamic_cast<LocalSocket*>(stream.get()), nullptr);
        EXPECT_EQ(stream->getWaiter(), c.expected);
        ASSERT_NE(stream->getReadingBuffer(), nullptr);
        ASSERT_NE(stream->getWritingBuffer(), nullptr);
        EXPECT_EQ(stream->getReadingBuffer()->getCapacity(), 4096u);
        EXPECT_EQ(stream->getWritingBuffer()->getCapacity(), 4096u);
        EXPECT_EQ(stream->getReadingBuffer()->getOverlapped() != nullptr, c.expected != nullptr);
        EXPECT_EQ(server.getHandle(), nullptr);
    }
}

// Drives by hand the two steps of an accept, creating the instance and connecting it, so that a
// client can open the pipe between them. Windows then reports ERROR_PIPE_CONNECTED from
// ConnectNamedPipe, a failure by its return value although the client is there, and
// connectNamedPipe() has to count it as success.
TEST(LocalServerSocketBase, ClientThatOpenedBeforeTheConnectCallIsConnected) {
    for (bool withWaiter : {true, false}) {
        SCOPED_TRACE(withWaiter ? "overlapped" : "blocking");
        Watchdog dog(10, "connecting a client that came first, and the teardown after it");
        Waiter waiter;
        std::string name = uniquePipeName();
        LocalServerSocketBase base(std::make_unique<EventFactory>(),
                                   withWaiter ? &waiter : nullptr);
        {
            LocalAcceptor acceptor(&base, name.c_str());
            // From here on the instance can be opened, although no connect call has been made on
            // it.
            ASSERT_TRUE(base.createNamedPipe(acceptor.getPath())) << base.getErrorCode();
            LocalClientSocket client(name.c_str(), nullptr, 16, 16);
            ASSERT_TRUE(client.connector.connect()) << client.getErrorCode();

            EXPECT_TRUE(base.connectNamedPipe(acceptor.getOverlapped()));
            EXPECT_FALSE(base.failed()) << base.getErrorCode();
            // Nothing is pending, so nothing may be registered: the system does not signal the
            // event for such a connect, and a Waiter would wait for it in vain.
            EXPECT_EQ(waiter.getNumEvents(), 0u);

            // takeHandle() passes the instance from the base to this socket, which serves as the
            // server's end from here on.
            LocalSocket server(std::make_unique<EventFactory>(), nullptr, base.takeHandle(), 16,
                               16);
            EXPECT_TRUE(sendThrough(client, nullptr, "ping"));
            EXPECT_EQ(receiveThrough(server, nullptr, 4), "ping");
            EXPECT_TRUE(sendThrough(server, nullptr, "pong"));
            EXPECT_EQ(receiveThrough(client, nullptr, 4), "pong");
        } // The acceptor goes with no connect in flight, whatever the record was left holding.
    }
}

TEST(LocalAcceptor, FailureIsFinal) {
    Waiter waiter;
    {
        SCOPED_TRACE("the acceptor's event object cannot be made");
        std::string name = uniquePipeName();
        LocalServerSocketBase base(std::make_unique<FailingEventFactory>(ERROR_NO_SYSTEM_RESOURCES),
                                   &waiter);
        // The event object is already asked for in the constructor, so the error stands on the
        // base before accept() is called.
        LocalAcceptor acceptor(&base, name.c_str());
        EXPECT_EQ(base.getErrorCode(), static_cast<unsigned long>(ERROR_NO_SYSTEM_RESOURCES));
        EXPECT_FALSE(acceptor.accept());
        EXPECT_EQ(base.getHandle(), nullptr) << "an instance was made";
        EXPECT_EQ(waiter.getNumEvents(), 0u);
    }
    {
        SCOPED_TRACE("the instance cannot be made");
        std::string name = uniquePipeName();
        // Another server holds the name with room for one instance only.
        HANDLE holder = CreateNamedPipeA(pipePath(name).c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 4096,
                                         4096, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
        LocalServerSocket server(name.c_str(), &waiter);
        EXPECT_FALSE(server.acceptor.accept());
        // The code itself is left open; it is kept to show that the second accept() does not
        // replace it.
        unsigned long error = server.getErrorCode();
        EXPECT_NE(error, 0u);
        // With the holder gone the name is free and a new attempt could succeed. That makes the
        // next accept() a real test that the failure is remembered.
        CloseHandle(holder);
        EXPECT_FALSE(server.acceptor.accept());
        EXPECT_EQ(server.getErrorCode(), error);
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        LocalClientSocket client(name.c_str(), nullptr, 0, 0);
        EXPECT_FALSE(client.connector.connect());
        EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND))
            << "the failed server made an instance after all";
    }
}

TEST(LocalConnector, ConnectAfterSuccessOrFailureMakesNoCall) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalClientSocket early(name.c_str(), &waiter, 64, 64);
    EXPECT_FALSE(early.connector.connect());
    EXPECT_EQ(early.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    // A failed open leaves INVALID_HANDLE_VALUE, whereas a client that did not try to open
    // anything has a null handle, as in LocalNames below. Code that tests for "no handle" has to
    // consider both.
    EXPECT_EQ(early.getHandle(), INVALID_HANDLE_VALUE);

    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_FALSE(server.acceptor.accept());
    // The pipe listens now; the failed client stays failed without trying again.
    EXPECT_FALSE(early.connector.connect());
    EXPECT_EQ(early.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(early.getHandle(), INVALID_HANDLE_VALUE);

    LocalClientSocket late(name.c_str(), &waiter, 64, 64);
    ASSERT_TRUE(late.connector.connect()) << late.getErrorCode();
    void* handle = late.getHandle();
    // Another open would find the only instance taken and fail with 231.
    EXPECT_TRUE(late.connector.connect());
    EXPECT_EQ(late.getHandle(), handle);
    EXPECT_FALSE(late.failed()) << late.getErrorCode();
    // The server's side completes as well, with the one client that opened the pipe.
    EXPECT_TRUE(acceptWithin(server));
}

TEST(LocalNames, PathsUpTo255CharactersWorkAndLongerOnesAreRefusedOnBothSides) {
    // With the 9 characters of the prefix the paths are 254, 255, 256 and 309 long, so the limit
    // falls between the second and the third.
    for (size_t length : {245u, 246u, 247u, 300u}) {
        SCOPED_TRACE(length);
        Waiter waiter;
        std::string name = uniquePipeName();
        // Padding at the end keeps the unique front of the name, so the long names of different
        // runs do not meet.
        name.resize(length, 'n');
        const bool fits = pipePath(name).size() <= 255;
        LocalServerSocket server(name.c_str(), &waiter);
        LocalClientSocket client(name.c_str(), &waiter, 64, 64);
        const std::string expected = fits ? pipePath(name) : "";
        EXPECT_EQ(std::string(server.acceptor.getPath()), expected);
        EXPECT_EQ(std::string(client.connector.getPath()), expected);
        if (!fits) {
            // Never cut: a cut name would reach the pipe of another, shorter one.
            EXPECT_EQ(server.getErrorCode(),
                      static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
            EXPECT_EQ(client.getErrorCode(),
                      static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
            EXPECT_FALSE(server.acceptor.accept());
            EXPECT_EQ(server.getHandle(), nullptr) << "an instance was made";
            EXPECT_FALSE(client.connector.connect());
            // Null and not INVALID_HANDLE_VALUE: connect() returned before it tried to open
            // anything.
            EXPECT_EQ(client.getHandle(), nullptr) << "something was opened";
            continue;
        }
        ASSERT_FALSE(server.acceptor.accept()) << server.getErrorCode();
        ASSERT_TRUE(client.connector.connect()) << client.getErrorCode();
        EXPECT_TRUE(acceptWithin(server));
    }
}

TEST(PipeInFlight, ServerDestroyedWithConnectPending) {
    Watchdog dog(30, "destroying 50 servers with a connect in flight");
    for (int i = 0; i < 50; ++i) {
        // The Waiter is declared outside the inner scope because it must outlive the server, whose
        // teardown has to take the pending connect's event out of it.
        Waiter waiter;
        std::string name = uniquePipeName();
        {
            LocalServerSocket server(name.c_str(), &waiter);
            ASSERT_FALSE(server.acceptor.accept());
            ASSERT_FALSE(server.failed()) << server.getErrorCode();
            ASSERT_EQ(waiter.getNumEvents(), 1u);
        }
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        // The name belongs to this round alone, so a connect that succeeds could have reached no
        // instance but the destroyed server's.
        LocalClientSocket client(name.c_str(), nullptr, 0, 0);
        EXPECT_FALSE(client.connector.connect()) << "the instance outlived its server";
    }
}

TEST(PipeInFlight, AcceptorDestroyedWithConnectPendingBeforeAClientArrives) {
    Watchdog dog(30, "destroying 50 acceptors with a connect in flight");
    for (int i = 0; i < 50; ++i) {
        Waiter waiter;
        std::string name = uniquePipeName();
        LocalServerSocketBase base(std::make_unique<EventFactory>(), &waiter);
        {
            // The overlapped record belongs to the acceptor, while the instance belongs to the
            // base, which lives on. The system writes to that record when a connect ends, so the
            // acceptor may not go before its connect is over; otherwise the client below would
            // complete it in freed memory.
            LocalAcceptor acceptor(&base, name.c_str());
            ASSERT_FALSE(acceptor.accept());
            ASSERT_EQ(waiter.getNumEvents(), 1u);
        }
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        // The instance lives on with the server socket; a client reaching it now must find
        // nobody's record to complete.
        LocalClientSocket client(name.c_str(), nullptr, 0, 0);
        // Success is expected here, unlike in the test above: ending the connect does not close
        // the instance, and a client can open it without a connect call in flight.
        EXPECT_TRUE(client.connector.connect()) << client.getErrorCode();
    }
}
