// Named pipes against hostile or careless peers and names: a client that opens and closes at
// once, names that would leave the pipe namespace or be rewritten, a name another server holds
// first, streams of a server without a Waiter used with one, and clients that arrive in a burst
// and wait for a free instance. After each hostile action the server still serves a good client.
#include "ostrel/io/BlockingStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalPipePath.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// Runs named pipe servers and clients through probes, malformed names, occupied names, bursts,
// time-outs and destruction in mid-wait, and checks the error codes, the handles and what stays
// parked in a Waiter. Where a server and its clients share one Waiter, a single thread plays both
// sides, and getNumEvents() then counts the parked operations of both together. A side that would
// block without a Waiter gets a thread of its own, joined before its results are read. After a
// disturbance, goodClientIsServed() makes one full exchange with the same server, which shows that
// it still accepts and still moves bytes both ways.
std::string pipePath(const std::string& name) {
    return "\\\\.\\pipe\\" + name;
}

// A well-behaved client: connects (waiting for a free instance), sends "hello", and expects
// "world" back. With a Waiter, the server's loop is run by serve() on this thread.
::testing::AssertionResult goodClientIsServed(Waiter& waiter, LocalServerSocket& server) {
    std::string name = std::string(server.acceptor.getPath()).substr(9);
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    ::testing::AssertionResult connected = ::testing::AssertionSuccess();
    // connectAndAccept() reports through connected why it has no stream, and that result is
    // returned as this function's own.
    std::unique_ptr<BufferedStream> accepted = connectAndAccept(waiter, server, client, connected);
    if (!accepted)
        return connected;
    // Both sends come before both receives, so this one thread never needs one side to read while
    // the other is still writing.
    if (!sendThrough(client, &waiter, "hello") || !sendThrough(*accepted, &waiter, "world"))
        return ::testing::AssertionFailure() << "a send failed";
    std::string atServer = receiveThrough(*accepted, &waiter, 5);
    std::string atClient = receiveThrough(client, &waiter, 5);
    if (atServer != "hello" || atClient != "world")
        return ::testing::AssertionFailure()
               << "the server got '" << atServer << "', the client '" << atClient << "'";
    return ::testing::AssertionSuccess();
}

// Opens the pipe as a raw client and closes it at once: a health-check probe.
void probe(const std::string& name) {
    // OPEN_EXISTING does not wait for an instance: with none free the call fails at once, so the
    // caller must have an instance made before it probes.
    HANDLE h = CreateFileA(pipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // A fatal assertion leaves only this function; the calling test goes on with its next
    // statement.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the probe could not open the pipe: " << GetLastError();
    CloseHandle(h);
}

// A helper program of the tests' directory; waits a bounded time for it and ends it only if it
// has not ended by then.
class ChildProcess {
public:
    // Starts the program that lies beside the running test executable, whatever the current
    // directory is. If the start fails, the test is marked as failed and handle() stays null,
    // which callers check before they wait on it.
    ChildProcess(const std::string& program, const std::string& arguments) {
        char exe[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
        std::string path(exe, n);
        // Adding 1 keeps the separator: "C:\t\tests.exe" becomes "C:\t\", ready for the program's
        // name. With no separator at all, npos + 1 wraps to 0 and the whole path is erased,
        // leaving the bare program name.
        path.erase(path.find_last_of("\\/") + 1);
        path += program;
        // The quotes keep a directory with spaces in one argument. The arguments are appended as
        // they are, so the caller separates them with spaces and none may contain one itself.
        std::string line = "\"" + path + "\" " + arguments;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info))
            ADD_FAILURE() << "could not start " << path << ": " << GetLastError();
        else
            CloseHandle(info.hThread);
    }
    // Waits for the process before closing its handle, so no helper outlives its test. After an
    // earlier exitCode() the process has already ended and the wait returns at once.
    ~ChildProcess() {
        if (info.hProcess != nullptr) {
            exitCode(waitLimitMs);
            CloseHandle(info.hProcess);
        }
    }
    // A copy would hold the same process handle, and it would be closed twice.
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    HANDLE handle() const { return info.hProcess; }
    // The exit code once the process has ended; -1 after it had to be ended here.
    long exitCode(DWORD timeoutMs) {
        if (WaitForSingleObject(info.hProcess, timeoutMs) != WAIT_OBJECT_0) {
            // Termination is only started by this call, so a second bounded wait follows to let
            // the process really end. The 99 given here is not reported; the caller gets -1.
            TerminateProcess(info.hProcess, 99);
            WaitForSingleObject(info.hProcess, waitLimitMs);
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    PROCESS_INFORMATION info{};
};

// 32 client threads that wait for a free instance without a Waiter, against a server loop that
// keeps the given number of instances offered.
void burstOfBlockingClients(unsigned instances) {
    // The number of instances is added to each failure message, since the same code runs for
    // several of them.
    SCOPED_TRACE(std::to_string(instances) + " instances offered at once");
    constexpr int clients = 32;
    Watchdog dog(30, "a burst of 32 clients being served");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter, instances);
    std::atomic<int> served{0};
    // Each thread writes only the element of its own index and the vector never changes its size,
    // so no lock is needed. The elements are read after the joins.
    std::vector<unsigned long> errors(clients, 0);
    std::vector<std::thread> threads;
    // The clients start before the first instance is offered: early ones see 2, later ones 231.
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            LocalClientSocket client(name.c_str(), nullptr, 64, 64);
            // The wait is bounded, so every thread ends by itself even if the server loop below
            // stops early, and the joins can finish.
            if (!client.connector.connect(10000)) {
                errors[i] = client.getErrorCode();
                return;
            }
            // An open pipe alone does not count as served. The "!" arrives only when the server
            // has collected this connection and written to its stream.
            if (receiveThrough(client, nullptr, 1) == "!")
                ++served;
            else
                errors[i] = client.getErrorCode() != 0 ? client.getErrorCode() : 1;
        });
    std::vector<std::unique_ptr<BufferedStream>> accepted;
    while (static_cast<int>(accepted.size()) < clients) {
        std::unique_ptr<BufferedStream> stream = takeAccepted(server);
        if (!stream)
            break;
        // This check is not fatal on purpose: returning from here would destroy threads that are
        // still joinable, which ends the whole program.
        EXPECT_TRUE(sendThrough(*stream, &waiter, "!"));
        // The streams are kept until the function returns, after the joins, so the server does not
        // close a connection while its client may still be reading.
        accepted.push_back(std::move(stream));
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(served, clients);
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(errors[i], 0u) << "client " << i;
}

} // namespace

// --- A client that opens the pipe and closes it before the server's connect call ---

TEST(PipeProbe, InstanceLeftByAClientThatClosedIsOfferedAgain) {
    for (bool withWaiter : {true, false}) {
        SCOPED_TRACE(withWaiter ? "with a Waiter" : "blocking");
        Watchdog dog(20, "connecting a good client after a probe");
        Waiter waiter;
        std::string name = uniquePipeName();
        LocalServerSocketBase base(std::make_unique<EventFactory>(),
                                   withWaiter ? &waiter : nullptr);
        LocalAcceptor acceptor(&base, name.c_str());
        // The instance is made without a connect call, which leaves room for the probe to open and
        // close it first. A full accept would join the two steps and the order under test could
        // not be set up.
        ASSERT_TRUE(base.createNamedPipe(acceptor.getPath())) << base.getErrorCode();
        // Remembered so that the end of the round can tell an instance offered again from a new
        // one put in its place.
        void* instance = base.getHandle();
        probe(name);

        std::unique_ptr<LocalClientSocket> client;
        std::thread good;
        if (withWaiter) {
            // The system answers the connect with 232; the instance is offered again.
            EXPECT_FALSE(base.connectNamedPipe(acceptor.getOverlapped()));
            ASSERT_FALSE(base.failed()) << "the probe failed the server: " << base.getErrorCode();
            client = std::make_unique<LocalClientSocket>(name.c_str(), nullptr, 16, 16);
            ASSERT_TRUE(client->connector.connect()) << client->getErrorCode();
            Overlapped& connecting = *acceptor.getOverlapped();
            // The event is waited on directly, since only the one connect is of interest here and
            // no loop is run. The result is fetched after it is signalled.
            ASSERT_EQ(WaitForSingleObject(connecting.getHandle(), waitLimitMs), WAIT_OBJECT_0)
                << "the connect offered again did not complete";
            unsigned long bytes = 0;
            EXPECT_TRUE(connecting.getResult(bytes, base.getHandle())) << base.getErrorCode();
        } else {
            client = std::make_unique<LocalClientSocket>(name.c_str(), nullptr, 16, 16);
            // The blocking connectNamedPipe() below returns only when a client has come, so the
            // client needs its own thread. Its time-out lets it wait until the probed instance is
            // free again.
            good = std::thread([&] { client->connector.connect(waitLimitMs); });
            EXPECT_TRUE(base.connectNamedPipe(nullptr)) << base.getErrorCode();
            good.join();
            ASSERT_TRUE(client->connector.isConnected()) << client->getErrorCode();
        }
        EXPECT_EQ(base.getHandle(), instance) << "the instance was replaced";
        // The handles are compared before this line because takeHandle() moves the instance out of
        // base and into a stream, over which the exchange then runs.
        LocalSocket server(std::make_unique<EventFactory>(), nullptr, base.takeHandle(), 16, 16);
        EXPECT_TRUE(sendThrough(*client, nullptr, "ping"));
        EXPECT_EQ(receiveThrough(server, nullptr, 4), "ping");
    }
}

// Each round needs the server idle with its connect parked: accept() must first return false
// without an error. The probe and the good client are both collected within the round, so the next
// one starts from the same state.
TEST(PipeProbe, ServerKeepsServingAfterProbes) {
    Watchdog dog(20, "serving good clients between probes");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(server.acceptor.accept()) << server.getErrorCode();
        ASSERT_FALSE(server.failed()) << server.getErrorCode();
        // A probe that reaches the listening instance is a connection that ends at once.
        probe(name);
        std::unique_ptr<BufferedStream> probed = takeAccepted(server);
        ASSERT_TRUE(probed);
        // The probe connected but sent nothing, so the read ends with no bytes and the stream
        // reports the broken pipe. The error belongs to that stream alone; the server goes on to
        // the next client.
        EXPECT_EQ(receiveThrough(*probed, &waiter, 1), "");
        EXPECT_EQ(probed->getErrorCode(), static_cast<unsigned long>(ERROR_BROKEN_PIPE));
        EXPECT_TRUE(goodClientIsServed(waiter, server));
    }
}

// --- Names ---

TEST(PipeNames, RefusedNamesOpenNothingOnEitherSide) {
    // A real file that the names below would reach if they were pasted into the path.
    char directory[MAX_PATH];
    // The directory comes back with a trailing backslash, so the file name can be appended
    // directly.
    ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
    std::string file = std::string(directory) + uniquePipeName() + ".txt";
    HANDLE created =
        CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(created);
    // Pasted behind the prefix, this gives \\.\pipe\..\C:\dir\file.txt for a file in C:\dir. The
    // ".." removes "pipe", which leaves \\.\C:\dir\file.txt, the file itself.
    std::string escape = "..\\" + file;
    // Opens the pasted path without the library, to show that it does reach the file. Without this
    // control, a refusal further down could also mean that the path led nowhere.
    HANDLE reached = CreateFileA(pipePath(escape).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(reached, INVALID_HANDLE_VALUE) << "the path no longer reaches the file; the test "
                                                "would prove nothing";
    CloseHandle(reached);
    // Windows treats "/" in such a path like "\", so the same escape is tried with every separator
    // turned round.
    std::string forward = escape;
    for (char& c : forward)
        if (c == '\\')
            c = '/';

    Waiter waiter;
    std::string good = uniquePipeName();
    LocalServerSocket server(good.c_str(), &waiter);
    // Besides the escapes, the list has names that the system would rewrite: a trailing dot or
    // space is dropped and "a\..\a" folds to "a", so such a name could end at the good server's
    // pipe instead of one of its own.
    const std::vector<std::string> refused = {"",
                                              ".",
                                              "..",
                                              escape,
                                              forward,
                                              "..\\..\\" + good,
                                              good + "\\..\\" + good,
                                              "x/../" + good,
                                              ".\\" + good,
                                              good + ".",
                                              good + " ",
                                              good + "\t",
                                              std::string("\x01") + good,
                                              "sub\\" + good};
    for (const std::string& name : refused) {
        SCOPED_TRACE("name '" + name + "'");
        LocalServerSocket badServer(name.c_str(), &waiter);
        EXPECT_EQ(badServer.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_NAME));
        EXPECT_STREQ(badServer.acceptor.getPath(), "");
        EXPECT_FALSE(badServer.acceptor.accept());
        EXPECT_EQ(badServer.getHandle(), nullptr) << "an instance was made";
        // The cast gives both elements of the list the same type; the loop cannot deduce one from
        // &waiter and a plain nullptr.
        for (Waiter* w : {&waiter, static_cast<Waiter*>(nullptr)}) {
            LocalClientSocket client(name.c_str(), w, 64, 64);
            EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_NAME));
            // The name was already refused when the client was made. A connect with a time-out
            // must neither open anything nor replace that error with one of its own, such as that
            // of a missing pipe.
            EXPECT_FALSE(client.connector.connect(100));
            EXPECT_EQ(client.getHandle(), nullptr) << "something was opened";
            EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_NAME));
        }
        // The good server shares this Waiter but has not been asked to accept yet, so even one
        // event here would come from a refused name.
        EXPECT_EQ(waiter.getNumEvents(), 0u);
    }
    // The file was never held open: it can be deleted, and the server serves on.
    EXPECT_TRUE(DeleteFileA(file.c_str())) << GetLastError();
    EXPECT_TRUE(goodClientIsServed(waiter, server));
}

// The counterpart to the refused names: characters that look odd but leave the path as written
// must pass unchanged, and a client must be able to connect through the result.
TEST(PipeNames, UnusualNamesThatStayInTheNamespaceKeepWorking) {
    Watchdog dog(20, "serving clients of unusual names");
    for (std::string tail : {"a:b", "with spaces inside", "dots.in.the.middle", "UPPER-lower",
                             "star*and?question", "..leading-dots", "ümlaut", "CON", "NUL"}) {
        SCOPED_TRACE(tail);
        Waiter waiter;
        // The unique name comes first, so each tail stands at the end of a longer name: "CON" and
        // "NUL" are not whole names here, and the dots of "..leading-dots" do not start one.
        std::string name = uniquePipeName() + tail;
        LocalServerSocket server(name.c_str(), &waiter);
        EXPECT_EQ(std::string(server.acceptor.getPath()), pipePath(name));
        EXPECT_TRUE(goodClientIsServed(waiter, server));
    }
}

TEST(PipeNames, PathIsMadeOrRefusedWithTheDocumentedCodes) {
    std::string path;
    EXPECT_EQ(makeLocalPipePath("abc", path), 0u);
    EXPECT_EQ(path, "\\\\.\\pipe\\abc");
    EXPECT_EQ(makeLocalPipePath(nullptr, path), static_cast<unsigned long>(ERROR_INVALID_NAME));
    EXPECT_EQ(path, "");
    EXPECT_EQ(makeLocalPipePath(std::string(246, 'x').c_str(), path), 0u);
    EXPECT_EQ(path.size(), 255u);
    EXPECT_EQ(makeLocalPipePath(std::string(247, 'x').c_str(), path),
              static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(path, "");
    // A name too long and malformed is refused as malformed.
    EXPECT_EQ(makeLocalPipePath(std::string(300, '/').c_str(), path),
              static_cast<unsigned long>(ERROR_INVALID_NAME));
}

// --- A name another server holds first ---

TEST(PipeSquatting, NameHeldByAnotherProcessFailsTheServerAndReachesNoClient) {
    Watchdog dog(30, "detecting a pipe name held by another process");
    std::string name = uniquePipeName();
    // The events are named after the unique pipe name, so the helper can open them from its
    // command line and parallel runs do not meet.
    NamedEvent ready(name + "-ready"), quit(name + "-quit");
    ChildProcess squatter("pipe_squatter.exe", name + " " + ready.name + " " + quit.name);
    ASSERT_NE(squatter.handle(), nullptr);
    HANDLE both[2] = {ready.handle, squatter.handle()};
    // Waits for either handle. WAIT_OBJECT_0 means that the ready event was set; a helper that
    // ended early gives WAIT_OBJECT_0 + 1 and fails here without using up the time-out.
    ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, waitLimitMs), WAIT_OBJECT_0)
        << "the squatter did not take the name";

    for (bool withWaiter : {true, false}) {
        SCOPED_TRACE(withWaiter ? "with a Waiter" : "blocking");
        Waiter waiter;
        LocalServerSocket server(name.c_str(), withWaiter ? &waiter : nullptr);
        EXPECT_FALSE(server.acceptor.accept());
        unsigned long error = server.getErrorCode();
        // Either code is accepted. What matters is that the server fails, keeps no handle, hands
        // out no stream and leaves nothing in the Waiter.
        EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) << error;
        EXPECT_EQ(server.getHandle(), nullptr) << "an instance was kept";
        EXPECT_EQ(server.acceptor.getAcceptedBufferedStream(nullptr), nullptr);
        EXPECT_EQ(waiter.getNumEvents(), 0u);
    }
    SetEvent(quit.handle);
    // The quit event is set first, so the helper can end by itself. One that had to be ended by
    // force gives -1 and fails this check too.
    EXPECT_EQ(squatter.exitCode(waitLimitMs), 0) << "a client reached the squatter";

    // Once the name is free again a server takes it.
    Waiter waiter;
    // exitCode() has waited for the helper's end, and with the process its pipe handles are gone,
    // so the name can be taken now.
    LocalServerSocket server(name.c_str(), &waiter);
    EXPECT_TRUE(goodClientIsServed(waiter, server));
}

// Both servers live in one process and share one Waiter, so a connect parked by the second would
// show in the count. The first must have made its instance before the second tries; otherwise the
// second would get the name.
TEST(PipeSquatting, SecondServerOfTheSameNameFailsAndTheFirstServesOn) {
    Watchdog dog(20, "two servers of one name");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket first(name.c_str(), &waiter);
    ASSERT_FALSE(first.acceptor.accept());
    ASSERT_FALSE(first.failed()) << first.getErrorCode();
    LocalServerSocket second(name.c_str(), &waiter);
    EXPECT_FALSE(second.acceptor.accept());
    EXPECT_EQ(second.getErrorCode(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(second.getHandle(), nullptr);
    EXPECT_EQ(waiter.getNumEvents(), 1u) << "only the first server's connect is parked";
    // Later instances of the first server are made as before, client after client.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(goodClientIsServed(waiter, first)) << "client " << i;
}

// --- A server without a Waiter whose streams are used with one ---

TEST(PipeWaiterless, AcceptedStreamGivenAWaiterGoesPendingAndCanBeInterrupted) {
    Watchdog dog(20, "an interruptible read on a stream of a blocking server");
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), nullptr);
    LocalClientSocket client(name.c_str(), nullptr, 64, 64);
    // Without a Waiter accept() blocks until a client comes, so the client connects from another
    // thread.
    std::thread connecting([&] { client.connector.connect(waitLimitMs); });
    ASSERT_TRUE(server.acceptor.accept()) << server.getErrorCode();
    connecting.join();
    ASSERT_TRUE(client.connector.isConnected()) << client.getErrorCode();

    Waiter waiter;
    // The server has no Waiter, yet its stream is given one. The stream's reads must then go
    // pending, although the connection was accepted by a blocking call.
    std::unique_ptr<BufferedStream> stream(server.acceptor.getAcceptedBufferedStream(&waiter));
    ASSERT_TRUE(stream);
    BlockingStream blocking(*stream);
    // The read goes pending instead of blocking inside the system.
    ASSERT_FALSE(stream->getReadingBuffer()->read());
    ASSERT_FALSE(stream->failed()) << stream->getErrorCode();
    // The interrupt may land before fill() begins or while it waits. Both orders must end the same
    // way, because the interrupted state lasts until it is cleared.
    std::thread interrupter([&] { blocking.interrupt(); });
    EXPECT_FALSE(blocking.fill());
    interrupter.join();
    EXPECT_TRUE(blocking.isInterrupted());

    // The pending read is collected once bytes come.
    blocking.clearInterrupt();
    // The read started before the interrupt is still pending, so these bytes must reach the caller
    // through it. If the interrupt had dropped that read, "late" could arrive incomplete or not at
    // all.
    ASSERT_TRUE(sendThrough(client, nullptr, "late"));
    char got[4] = {};
    EXPECT_TRUE(blocking.read(got, 4));
    EXPECT_EQ(std::string(got, 4), "late");
}

// Runs the four combinations of a Waiter for the server and one for the stream, each with a
// transfer in both directions.
TEST(PipeWaiterless, StreamsWorkWithOrWithoutAWaiterWhateverTheServerHas) {
    Watchdog dog(20, "exchanges over streams of either kind of server");
    for (bool serverWaiter : {true, false})
        for (bool streamWaiter : {true, false}) {
            SCOPED_TRACE(std::string(serverWaiter ? "server with" : "server without") +
                         " a Waiter, " + (streamWaiter ? "one" : "none") + " given to the stream");
            // Two separate Waiters, so a stream that is given one does not merely work through the
            // server's.
            Waiter loop, given;
            std::string name = uniquePipeName();
            LocalServerSocket server(name.c_str(), serverWaiter ? &loop : nullptr);
            LocalClientSocket client(name.c_str(), nullptr, 4096, 4096);
            std::thread connecting([&] { client.connector.connect(waitLimitMs); });
            // A server without a Waiter blocks in accept() and leaves the loop at its first call;
            // one with a Waiter first returns false and needs the loop to wait for the client.
            while (!server.acceptor.accept() && !server.failed())
                ASSERT_TRUE(loop.wait(waitLimitMs)) << "no client within 5 s";
            connecting.join();
            ASSERT_FALSE(server.failed()) << server.getErrorCode();
            std::unique_ptr<BufferedStream> stream(
                server.acceptor.getAcceptedBufferedStream(streamWaiter ? &given : nullptr));
            ASSERT_TRUE(stream);
            // Given none, the stream has the server's Waiter, if any.
            Waiter* w = stream->getWaiter();
            // 20000 bytes are almost five times the 4096 asked for as buffer size, so a transfer
            // needs several rounds of writing and reading. The two patterns have different seeds,
            // so bytes of the wrong direction would not compare equal.
            const std::string down = pattern(20000, 1), up = pattern(20000, 2);
            std::string gotUp;
            // The peer sends first and then receives, while this thread does the reverse. If both
            // sent first, each could wait for the other to read.
            std::thread peer([&] {
                sendThrough(client, nullptr, down);
                gotUp = receiveThrough(client, nullptr, up.size());
            });
            EXPECT_TRUE(sameBytes(receiveThrough(*stream, w, down.size()), down))
                << "stream error " << stream->getErrorCode();
            EXPECT_TRUE(sendThrough(*stream, w, up));
            peer.join();
            EXPECT_TRUE(sameBytes(gotUp, up));
        }
}

// --- Waiting for a free instance ---

TEST(PipeConnectTimeout, WithoutAWaiterFailsAtTheDeadlineWithTheLastError) {
    Watchdog dog(20, "connects that time out");
    std::string name = uniquePipeName();
    {
        SCOPED_TRACE("no pipe of that name");
        LocalClientSocket client(name.c_str(), nullptr, 16, 16);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.connector.connect(150));
        EXPECT_GE(millisecondsSince(start), 150) << "it gave up early";
        EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    }
    {
        SCOPED_TRACE("the only instance taken");
        Waiter waiter;
        LocalServerSocket server(name.c_str(), &waiter);
        // This one accept() offers the only instance. It is not called again, so once the first
        // client has taken the instance no other appears and the second client stays busy until
        // its deadline.
        ASSERT_FALSE(server.acceptor.accept());
        LocalClientSocket first(name.c_str(), nullptr, 16, 16);
        // A time-out of 0 is enough because the instance is already offered.
        ASSERT_TRUE(first.connector.connect(0)) << first.getErrorCode();
        LocalClientSocket second(name.c_str(), nullptr, 16, 16);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(second.connector.connect(150));
        EXPECT_GE(millisecondsSince(start), 150) << "it gave up early";
        EXPECT_EQ(second.getErrorCode(), static_cast<unsigned long>(ERROR_PIPE_BUSY));
        // A time-out is final for a connector: its stream has failed, so another call returns
        // false and does not begin a new wait.
        EXPECT_FALSE(second.connector.connect(150)) << "a failed connector tried again";
    }
}

// False with no error and isWaiting() true means "call again after the Waiter wakes". The retry is
// itself an event of the Waiter, so the loop is woken even while no server exists.
TEST(PipeConnectTimeout, WithAWaiterParksARetryAndConnectsOnceAnInstanceIsOffered) {
    Watchdog dog(20, "a parked connect");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    EXPECT_FALSE(client.connector.connect(waitLimitMs));
    EXPECT_FALSE(client.failed()) << client.getErrorCode();
    EXPECT_TRUE(client.connector.isWaiting());
    // Calls while waiting keep the one retry parked.
    EXPECT_FALSE(client.connector.connect(waitLimitMs));
    EXPECT_TRUE(client.connector.isWaiting());
    ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the retry did not wake the Waiter";

    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_FALSE(server.acceptor.accept());
    // Client and server share the Waiter, so a wake may belong to either. The loop therefore asks
    // the connector again after each wake, not relying on which event ended the wait.
    while (!client.connector.connect(waitLimitMs)) {
        ASSERT_FALSE(client.failed()) << client.getErrorCode();
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "nothing woke the Waiter";
    }
    EXPECT_FALSE(client.connector.isWaiting());
    std::unique_ptr<BufferedStream> accepted = takeAccepted(server);
    ASSERT_TRUE(accepted);
    // Both the client's retry and the server's connect have been collected, so nothing may be left
    // in the shared Waiter.
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_TRUE(sendThrough(client, &waiter, "up"));
    EXPECT_EQ(receiveThrough(*accepted, &waiter, 2), "up");
}

// Each pass is one wake by the retry. At least one pass shows that the connect was parked and did
// not fail outright; fewer than 100 passes in a wait of 100 ms means less than one wake per
// millisecond on average.
TEST(PipeConnectTimeout, WithAWaiterFailsAtTheDeadlineAndLeavesTheWaiter) {
    Watchdog dog(20, "a parked connect reaching its deadline");
    Waiter waiter;
    LocalClientSocket client(uniquePipeName().c_str(), &waiter, 64, 64);
    int passes = 0;
    while (!client.connector.connect(100) && !client.failed()) {
        ++passes;
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the retry did not wake the Waiter";
    }
    EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_GE(passes, 1);
    // Retries pause between attempts: the loop was woken far fewer times than a spin would be.
    EXPECT_LT(passes, 100);
}

// A read before the pipe is open fails the stream (no handle yet); the connect that was waiting
// must not leave its retry parked, or its expired timer would wake every later wait at once.
TEST(PipeConnectTimeout, StreamThatFailsWhileItsConnectWaitsLeavesTheWaiter) {
    Watchdog dog(20, "a parked connect on a stream that failed");
    Waiter waiter;
    LocalClientSocket client(uniquePipeName().c_str(), &waiter, 64, 64);
    ASSERT_FALSE(client.connector.connect(waitLimitMs));
    ASSERT_TRUE(client.connector.isWaiting());
    EXPECT_FALSE(client.getReadingBuffer()->read());
    ASSERT_TRUE(client.failed()) << "a read without a handle did not fail the stream";
    unsigned long error = client.getErrorCode();
    // This call finds the stream already failed: it returns false, takes the retry out of the
    // Waiter and leaves the first error in place.
    EXPECT_FALSE(client.connector.connect(waitLimitMs));
    EXPECT_EQ(client.getErrorCode(), error) << "the stream's first error was replaced";
    EXPECT_FALSE(client.connector.isWaiting());
    EXPECT_EQ(waiter.getNumEvents(), 0u) << "the retry stayed parked";
}

TEST(PipeConnectInFlight, ClientDestroyedWhileItsConnectWaits) {
    Watchdog dog(20, "destroying waiting clients");
    for (int i = 0; i < 20; ++i) {
        Waiter waiter;
        auto client =
            std::make_unique<LocalClientSocket>(uniquePipeName().c_str(), &waiter, 64, 64);
        ASSERT_FALSE(client->connector.connect(waitLimitMs));
        ASSERT_TRUE(client->connector.isWaiting());
        // Even rounds let the retry's event fire before the client goes; odd rounds destroy the
        // client soon after parking. The Waiter outlives the client in both and must be left
        // empty.
        if (i % 2 == 0) {
            ASSERT_TRUE(waiter.wait(waitLimitMs));
        }
        client.reset();
        EXPECT_EQ(waiter.getNumEvents(), 0u);
    }
}

TEST(PipeBurst, ThirtyTwoBlockingClientsAllConnectWithinTheirTimeOut) {
    // With one instance nearly every client finds the pipe busy and has to wait its turn; with
    // four, several connect at once.
    for (unsigned instances : {1u, 4u})
        burstOfBlockingClients(instances);
}

TEST(PipeBurst, ClientsInOneLoopAllConnectWithinTheirTimeOut) {
    constexpr int clients = 32;
    Watchdog dog(30, "a burst of 32 clients in one loop being served");
    Waiter clientLoop;
    std::string name = uniquePipeName();
    std::atomic<bool> stop{false};
    std::atomic<int> accepts{0};
    // The server runs in its own thread with its own Waiter, so the event count of clientLoop
    // covers the clients alone.
    std::thread serverThread([&] {
        Waiter waiter;
        LocalServerSocket server(name.c_str(), &waiter);
        // Keeps every accepted stream open until the server thread ends, so no client loses its
        // connection during the burst.
        std::vector<std::unique_ptr<BufferedStream>> kept;
        while (!stop && !server.failed()) {
            if (server.acceptor.accept()) {
                kept.emplace_back(server.acceptor.getAcceptedBufferedStream(nullptr));
                ++accepts;
                continue;
            }
            // The wait is short so that stop is noticed within about 100 ms even when no client
            // comes. After an accept the loop skips it and asks for the next connection at once.
            waiter.wait(100);
        }
    });
    std::vector<std::unique_ptr<LocalClientSocket>> sockets;
    for (int i = 0; i < clients; ++i)
        sockets.push_back(std::make_unique<LocalClientSocket>(name.c_str(), &clientLoop, 64, 64));
    int connected = 0;
    while (connected < clients) {
        // The count starts anew on each pass, so connect() is also called on clients that are
        // already connected and must return true for them again.
        connected = 0;
        for (auto& s : sockets) {
            if (s->connector.connect(10000))
                ++connected;
            else
                ASSERT_FALSE(s->failed()) << "a client failed with " << s->getErrorCode();
        }
        // After the last client has connected no retry is parked, and a wait would have nothing to
        // wake it.
        if (connected < clients) {
            ASSERT_TRUE(clientLoop.wait(waitLimitMs)) << "the client loop was not woken";
        }
    }
    EXPECT_EQ(clientLoop.getNumEvents(), 0u);
    // Each client is a connection of the server, which counts them on its own thread.
    for (ULONGLONG start = GetTickCount64();
         accepts < clients && GetTickCount64() - start < static_cast<ULONGLONG>(waitLimitMs);)
        Sleep(1);
    // Set only after the server has counted all clients or the limit has passed. A client can be
    // connected before the server collects it, so stopping earlier could leave the count short.
    stop = true;
    serverThread.join();
    EXPECT_EQ(accepts, clients) << "the server did not accept every client within " << waitLimitMs
                                << " ms";
}

// A connect is parked for each instance, so the count of 4 shows that all are offered before any
// client comes. The clients can then connect without the server running in between.
TEST(PipeInstances, ServerOffersSeveralInstancesAtOnceAndHandsOutEach) {
    Watchdog dog(20, "four instances offered at once");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter, 4);
    EXPECT_FALSE(server.acceptor.accept());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    EXPECT_EQ(waiter.getNumEvents(), 4u);
    // Four clients connect in one go, with no accept in between; a fifth finds them all taken.
    std::vector<std::unique_ptr<LocalClientSocket>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<LocalClientSocket>(name.c_str(), &waiter, 64, 64));
        ASSERT_TRUE(clients.back()->connector.connect())
            << i << ": " << clients.back()->getErrorCode();
    }
    LocalClientSocket fifth(name.c_str(), nullptr, 0, 0);
    // Without a time-out the connect does not wait, so it reports the busy pipe at once.
    EXPECT_FALSE(fifth.connector.connect());
    EXPECT_EQ(fifth.getErrorCode(), static_cast<unsigned long>(ERROR_PIPE_BUSY));

    std::vector<std::unique_ptr<BufferedStream>> accepted;
    for (int i = 0; i < 4; ++i) {
        accepted.push_back(takeAccepted(server));
        ASSERT_TRUE(accepted.back()) << "connection " << i;
        // Connection i sends one letter, 'a' to 'd', which marks the client that it belongs to.
        ASSERT_TRUE(
            sendThrough(*accepted.back(), &waiter, std::string(1, static_cast<char>('a' + i))));
    }
    // Every client got the bytes of exactly one connection.
    std::string seen;
    for (auto& client : clients)
        seen += receiveThrough(*client, &waiter, 1);
    // The server may hand out connections in another order than the clients came, so only the set
    // is compared: "cabd" passes, while "aabc" would show one connection missing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "abcd");
    // Offered again: the next accept parks four instances, and a good client is served.
    EXPECT_FALSE(server.acceptor.accept());
    EXPECT_EQ(waiter.getNumEvents(), 4u);
    EXPECT_TRUE(goodClientIsServed(waiter, server));
}

TEST(PipeInstancesInFlight, ServerDestroyedWithSeveralConnectsPendingOrDone) {
    Watchdog dog(30, "destroying servers with four instances offered");
    for (int i = 0; i < 20; ++i) {
        Waiter waiter;
        std::string name = uniquePipeName();
        // Declared outside the inner block so that the clients outlive the server and their ends
        // can be tested after it is gone.
        std::vector<std::unique_ptr<LocalClientSocket>> clients;
        {
            // The inner block destroys the server with i % 5 of its connects done and the rest
            // pending: none done in round 0, all four in round 4. Twenty rounds go through each
            // mix four times.
            LocalServerSocket server(name.c_str(), &waiter, 4);
            ASSERT_FALSE(server.acceptor.accept());
            ASSERT_EQ(waiter.getNumEvents(), 4u);
            // Some instances get a client whose connect is never collected.
            for (int c = 0; c < i % 5; ++c) {
                clients.push_back(std::make_unique<LocalClientSocket>(name.c_str(), nullptr, 0, 0));
                ASSERT_TRUE(clients.back()->connector.connect()) << clients.back()->getErrorCode();
            }
        }
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        // Every instance went with the server: the connected clients' ends are broken and no
        // new client finds an instance.
        for (auto& client : clients)
            EXPECT_FALSE(writeAll(client->getHandle(), "x", 1))
                << "an instance outlived its server";
        LocalClientSocket late(name.c_str(), nullptr, 0, 0);
        EXPECT_FALSE(late.connector.connect()) << "an instance outlived its server";
    }
}
