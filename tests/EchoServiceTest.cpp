// The echo service example as its clients meet it: the program runs as a process of its own, and
// the tests talk to it over real sockets and pipes the way independent clients do (raw Windows
// calls, the data-stream format written by hand), or start the burst client beside it.
#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Fixtures.h"

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel::test;

namespace {

Bytes framed(const Bytes& text) {
    return varint(text.size()) + text;
}

// The echo service with its pipe name and the TCP port it reports.
struct EchoService {
    explicit EchoService(const std::string& options = "--quiet")
        : name(uniquePipeName()), child("echo_service.exe", name + " 0 " + options) {
        if (!child.waitFor("\n", 30)) {
            ADD_FAILURE() << "the echo service did not get ready: " << child.text();
            return;
        }
        std::string out = child.text();
        std::size_t at = out.find("TCP port ");
        if (out.compare(0, 6, "ready:") != 0 || at == std::string::npos) {
            ADD_FAILURE() << "unexpected first line: " << out;
            return;
        }
        port = static_cast<unsigned short>(std::atoi(out.c_str() + at + 9));
    }
    // Stops the service through its standard input; its whole output once it has exited.
    std::string stop(long& code) {
        child.closeInput();
        code = child.exitCode(20000);
        return child.allOutput(10);
    }

    std::string name;
    ChildProcess child;
    unsigned short port = 0;
};

// A client over a raw Windows handle: a TCP socket or a pipe end, every call blocking.
class RawClient {
public:
    // receiveBuffer, when not 0, is the socket's receive buffer, set before connecting so that the
    // system does not grow it.
    static RawClient tcp(unsigned short port, int receiveBuffer = 0) {
        static bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        EXPECT_TRUE(started);
        SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0x80);
        if (receiveBuffer != 0 &&
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                       sizeof receiveBuffer) != 0)
            ADD_FAILURE() << "SO_RCVBUF: " << WSAGetLastError();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "connect to port " << port << ": " << WSAGetLastError();
        DWORD ms = 10000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        return RawClient(reinterpret_cast<HANDLE>(s), true);
    }
    // Opens the service's pipe, waiting while its instance is taken or not offered yet.
    static RawClient pipe(const std::string& name) {
        std::string path = "\\\\.\\pipe\\" + name;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            DWORD error = GetLastError();
            if (h != INVALID_HANDLE_VALUE)
                return RawClient(h, false);
            if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) ||
                std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "cannot open " << path << ": " << error;
                return RawClient(INVALID_HANDLE_VALUE, false);
            }
            if (error == ERROR_PIPE_BUSY)
                WaitNamedPipeA(path.c_str(), 1000);
            else
                Sleep(1); // the service offers its next instance once it took the last one
        }
    }
    RawClient(RawClient&& other) noexcept : handle(other.handle), socket(other.socket) {
        other.handle = INVALID_HANDLE_VALUE;
    }
    ~RawClient() { close(); }
    RawClient& operator=(RawClient&&) = delete;

    void close() {
        if (handle == INVALID_HANDLE_VALUE)
            return;
        if (socket)
            closesocket(reinterpret_cast<SOCKET>(handle));
        else
            CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    bool send(const Bytes& b) {
        if (!socket)
            return writeAll(handle, b.data(), b.size());
        for (std::size_t done = 0; done < b.size();) {
            int n = ::send(reinterpret_cast<SOCKET>(handle), b.data() + done,
                           static_cast<int>(std::min<std::size_t>(b.size() - done, 1 << 20)), 0);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void shutdownSending() { shutdown(reinterpret_cast<SOCKET>(handle), SD_SEND); }
    // Up to size bytes, fewer only when the connection ended (closedByPeer) or failed. A socket
    // read is given a 10-s time-out, which Wine 8 does not always keep (a blocking recv was seen
    // to outlast it): each test's watchdog is the bound that holds.
    Bytes receive(std::size_t size) {
        Bytes b(size, '\0');
        std::size_t done = 0;
        closedByPeer = false;
        while (done < size) {
            long n = 0;
            if (socket) {
                n = recv(reinterpret_cast<SOCKET>(handle), &b[done], static_cast<int>(size - done),
                         0);
                closedByPeer = n == 0;
            } else {
                DWORD got = 0;
                if (ReadFile(handle, &b[done], static_cast<DWORD>(size - done), &got, nullptr)) {
                    n = static_cast<long>(got);
                } else {
                    DWORD error = GetLastError();
                    closedByPeer = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
                    n = -1;
                }
            }
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        b.resize(done);
        return b;
    }
    // True when the service closed the connection with nothing more to read.
    bool atEnd() { return receive(1).empty() && closedByPeer; }
    // The last receive ended at the end of the stream (not on a reset or a failure).
    bool wasClosedByPeer() const { return closedByPeer; }
    // One string sent and its echo back.
    ::testing::AssertionResult exchange(const Bytes& text) {
        if (!send(framed(text)))
            return ::testing::AssertionFailure() << "send failed: " << GetLastError();
        Bytes echo = receive(framed(text).size());
        return sameBytes(echo, framed(text));
    }

private:
    RawClient(HANDLE handle, bool socket) : handle(handle), socket(socket) {}

    HANDLE handle;
    bool socket;
    bool closedByPeer = false;
};

} // namespace

TEST(EchoService, AHalfClosingTCPClientGetsEveryEcho) {
    EchoService service;
    ASSERT_NE(service.port, 0);
    Watchdog deadline(30, "the half-closing client's echoes", service.child.handle());
    RawClient client = RawClient::tcp(service.port);
    Bytes sent;
    for (unsigned i = 0; i < 50; ++i)
        sent += framed(pattern(i == 25 ? 100000 : i * 37, i + 1));
    ASSERT_TRUE(client.send(sent));
    client.shutdownSending();
    EXPECT_TRUE(sameBytes(client.receive(sent.size() + 1), sent)) << "the echoes";
    EXPECT_TRUE(client.atEnd()) << "the connection was not closed after the echoes";
    long code = 0;
    std::string out = service.stop(code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("1 connections served (0 pipe, 1 TCP), 50 strings"), std::string::npos)
        << out;
}

// A string whose echo passes the service's 64 KiB backlog, and a small one behind it, sent
// before the client reads anything: both echoes arrive.
TEST(EchoService, AClientWhoseEchoBacklogPasses64KiBGetsItsNextEcho) {
    EchoService service;
    ASSERT_NE(service.port, 0);
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "TCP");
        Watchdog deadline(30, "the echoes after a 65,600-byte string", service.child.handle());
        RawClient client = pipe ? RawClient::pipe(service.name) : RawClient::tcp(service.port);
        Bytes sent = framed(pattern(65600, 3)) + framed("after the large one");
        ASSERT_TRUE(client.send(sent));
        EXPECT_TRUE(sameBytes(client.receive(sent.size()), sent));
        EXPECT_TRUE(client.exchange("and one more"));
    }
}

TEST(EchoService, TwoHundredConcurrentPipeAndTCPClientsAreAllEchoed) {
    EchoService service;
    ASSERT_NE(service.port, 0);
    ChildProcess burst("echo_burst.exe", service.name + " " + std::to_string(service.port) +
                                             " 100 100 20 --size 300");
    long code = burst.exitCode(90000);
    std::string report = burst.allOutput(10);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("burst: 200 connections (100 pipe, 100 TCP), 4000 strings"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(" 0 mismatched, 0 lost"), std::string::npos) << report;
    std::string out = service.stop(code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("200 connections served (100 pipe, 100 TCP), 4000 strings"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", 0 dropped"), std::string::npos) << out;
}

// The stop comes while clients are connected, one of them in the middle of a large echo that it
// has not read yet: every echo still arrives, then the end of the stream, and the exit code is 0.
TEST(EchoService, AStopThroughStandardInputDeliversEveryEchoAndExitsWithZero) {
    EchoService service;
    ASSERT_NE(service.port, 0);
    Watchdog deadline(60, "the stop with clients connected", service.child.handle());
    std::vector<RawClient> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(RawClient::tcp(service.port));
        clients.push_back(RawClient::pipe(service.name));
    }
    for (RawClient& c : clients)
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(c.exchange(pattern(100 + i * 50, i + 9)));
    // The first bytes of an echo show that the service has the whole string.
    RawClient large = RawClient::tcp(service.port);
    Bytes big = framed(pattern(300000, 5));
    ASSERT_TRUE(large.send(big));
    Bytes head = large.receive(16);
    ASSERT_EQ(head.size(), 16u);

    service.child.closeInput();
    EXPECT_TRUE(sameBytes(head + large.receive(big.size() - 16 + 1), big))
        << "the rest of the large echo";
    EXPECT_TRUE(large.atEnd()) << "the large echo's connection left open after the stop";
    for (RawClient& c : clients)
        EXPECT_TRUE(c.atEnd()) << "a connection left open after the stop";
    // Clients that have seen the end close, which ends the service's wait for them.
    large.close();
    for (RawClient& c : clients)
        c.close();
    long code = service.child.exitCode(20000);
    std::string out = service.child.allOutput(10);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("7 connections served (3 pipe, 4 TCP), 31 strings"), std::string::npos)
        << out;
    EXPECT_NE(out.find(", 0 dropped"), std::string::npos) << out;
}

// Two silent clients (one sent a string first) are closed after their idle time, the first
// having had its echo; an active client keeps being served throughout and after.
TEST(EchoService, IdleClientsAreClosedWhileAnActiveOneIsServed) {
    EchoService service("--quiet --idle 1000");
    ASSERT_NE(service.port, 0);
    Watchdog deadline(60, "the idle time-out", service.child.handle());
    RawClient silent = RawClient::tcp(service.port);
    RawClient once = RawClient::pipe(service.name);
    RawClient active = RawClient::tcp(service.port);
    ASSERT_TRUE(once.exchange("only this one"));

    std::atomic<bool> over{false};
    std::atomic<int> exchanges{0}, failures{0};
    std::thread talker([&] {
        while (!over) {
            if (active.exchange("still here"))
                ++exchanges;
            else
                ++failures;
        }
    });
    bool silentClosed = silent.atEnd();
    bool onceClosed = once.atEnd();
    over = true;
    talker.join();
    EXPECT_TRUE(silentClosed) << "the client that never sent was not closed";
    EXPECT_TRUE(onceClosed) << "the client that went silent was not closed";
    EXPECT_EQ(failures, 0);
    EXPECT_GT(exchanges, 0);
    EXPECT_TRUE(active.exchange("after the others were closed"));
    active.close();

    long code = 0;
    std::string out = service.stop(code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(", 2 closed idle"), std::string::npos) << out;
}

// A client that takes its echoes slowly is not idle: while its echoes pile up the service does not
// read it, so it cannot tell whether the client sends. The string sent behind a large one, whose
// echo the client reads only well after the idle time, is echoed too.
TEST(EchoService, AClientReadingItsEchoesLateIsNotClosedAsIdle) {
    // The idle time leaves room for a loaded machine to deliver the large string.
    EchoService service("--quiet --idle 1000");
    ASSERT_NE(service.port, 0);
    Watchdog deadline(60, "the echoes read late", service.child.handle());
    // A small receive buffer keeps most of the large echo in the service's backlog.
    RawClient client = RawClient::tcp(service.port, 16384);
    Bytes sent = framed(pattern(12 << 20, 7)) + framed("the string behind it");
    // The service reads the whole large string before its echo holds it back.
    ASSERT_TRUE(client.send(sent));
    // Not a synchronisation: the client takes nothing for several idle times.
    Sleep(3500);
    EXPECT_TRUE(sameBytes(client.receive(sent.size()), sent)) << "the echoes read late";
    EXPECT_TRUE(client.atEnd()) << "the client was not closed once it went idle";
    long code = 0;
    std::string out = service.stop(code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("1 connections served (0 pipe, 1 TCP), 2 strings"), std::string::npos)
        << out;
    EXPECT_NE(out.find(", 1 closed idle"), std::string::npos) << out;
}

// The client example over both transports: the pipe by its name, waiting for an instance if
// need be, and TCP by a host name as a user types it, its addresses tried in turn (the service
// listens on 127.0.0.1 only, whichever family "localhost" gives first).
TEST(EchoService, TheClientExampleReachesTheServiceOverBothTransports) {
    EchoService service;
    ASSERT_NE(service.port, 0);
    const std::string cases[] = {
        "pipe " + service.name + " 3",
        "tcp " + std::to_string(service.port) + " 3 localhost",
    };
    for (const std::string& arguments : cases) {
        SCOPED_TRACE(arguments);
        ChildProcess client("echo_client.exe", arguments);
        long code = client.exitCode(30000);
        std::string report = client.allOutput(10);
        EXPECT_EQ(code, 0) << report;
        EXPECT_NE(report.find(" client: 3 strings"), std::string::npos) << report;
    }
}

// A client still sending when the stop comes gets whole echoes of every string the service took,
// then the end of the stream, and the service counts it as closed, not dropped. A service that
// closed the socket with the client's last bytes unread would reset the connection instead, and
// the reset may reach the client before it has read its echoes (some runs in a few dozen).
TEST(EchoService, AClientStillSendingAtTheStopGetsItsEchoesAndTheEnd) {
    EchoService service;
    ASSERT_NE(service.port, 0);
    Watchdog deadline(60, "the stop while a client sends", service.child.handle());
    RawClient client = RawClient::tcp(service.port);
    const Bytes one = framed(pattern(1000, 3));
    std::atomic<bool> over{false};
    std::thread sender([&] {
        while (!over && client.send(one)) {
        }
    });
    Bytes echoes = client.receive(one.size());
    EXPECT_TRUE(sameBytes(echoes, one)) << "the first echo";
    service.child.closeInput();
    for (;;) {
        Bytes more = client.receive(64 * one.size());
        echoes += more;
        if (more.size() < 64 * one.size())
            break;
    }
    bool cleanEnd = client.wasClosedByPeer();
    over = true;
    client.shutdownSending();
    sender.join();
    EXPECT_TRUE(cleanEnd) << "the echoes ended on a reset, a failure or the time-out";
    EXPECT_EQ(echoes.size() % one.size(), 0u) << "an echo was cut off";
    for (std::size_t at = 0; at + one.size() <= echoes.size(); at += one.size())
        if (echoes.compare(at, one.size(), one) != 0) {
            ADD_FAILURE() << "the echo at offset " << at << " differs";
            break;
        }
    client.close();
    long code = service.child.exitCode(20000);
    std::string out = service.child.allOutput(10);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(", 0 dropped"), std::string::npos) << out;
}

// A TCP client closed as idle is told the end first, and closed once it closes too: what it sends
// after the end is read and dropped, and it counts as closed idle, not dropped. On Windows a socket
// closed at once would answer those bytes with a reset; under Wine 8 a reset reads as the end of
// the stream, so here the test shows the graceful path working, not the reset it avoids.
TEST(EchoService, AnIdleTCPClientThatSendsAfterTheEndIsClosedWithoutAReset) {
    // The idle time is also how long the service waits for the client's close after the end.
    EchoService service("--idle 3000");
    ASSERT_NE(service.port, 0);
    Watchdog deadline(60, "the idle client's close", service.child.handle());
    RawClient client = RawClient::tcp(service.port);
    ASSERT_TRUE(client.atEnd()) << "the idle client was not told the end";
    ASSERT_TRUE(client.send(framed("after the end")));
    client.shutdownSending();
    EXPECT_TRUE(service.child.waitFor("tcp client 1: 0 strings, 0 bytes echoed, closed idle", 30))
        << service.child.text();
    EXPECT_TRUE(client.atEnd()) << "the connection ended on a reset";
    long code = 0;
    std::string out = service.stop(code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(", 1 closed idle, 0 dropped"), std::string::npos) << out;
}

// A second service on a pipe name already taken says so and exits with 1, before it claims to
// be ready.
TEST(EchoService, APipeNameInUseEndsTheServiceBeforeItIsReady) {
    EchoService first;
    ASSERT_NE(first.port, 0);
    ChildProcess second("echo_service.exe", first.name + " 0 --quiet");
    long code = second.exitCode(20000);
    second.closeInput();
    std::string out = second.allOutput(10);
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(out.find("ready:"), std::string::npos) << out;
    EXPECT_NE(out.find("echo service: pipe server \\\\.\\pipe\\" + first.name + " failed: "),
              std::string::npos)
        << out;
}

// A string that takes longer than the idle time to arrive, its bytes coming all along, is not
// idleness: the connection stays and the string is echoed.
TEST(EchoService, AClientSendingALongStringSlowlyIsNotClosedAsIdle) {
    EchoService service("--quiet --idle 1000");
    ASSERT_NE(service.port, 0);
    Watchdog deadline(60, "the slowly sent string", service.child.handle());
    RawClient client = RawClient::tcp(service.port);
    const Bytes string = framed(pattern(1500, 4));
    // Pieces 100 ms apart: far less than the idle time between two, more than it in all.
    for (std::size_t at = 0; at < string.size(); at += 100) {
        ASSERT_TRUE(client.send(string.substr(at, 100)));
        Sleep(100);
    }
    EXPECT_TRUE(sameBytes(client.receive(string.size()), string)) << "the echo";
    client.close();
    long code = 0;
    std::string out = service.stop(code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("1 connections served (0 pipe, 1 TCP), 1 strings"), std::string::npos)
        << out;
    EXPECT_NE(out.find(", 0 closed idle"), std::string::npos) << out;
}

// Started with its standard input at its end (as from /dev/null, or in the background of a
// script), the service gets ready, says why it stops and exits with 0.
TEST(EchoService, StartedWithNoInputItSaysWhyItStops) {
    ChildProcess service("echo_service.exe", uniquePipeName() + " 0 --quiet");
    service.closeInput();
    long code = service.exitCode(20000);
    std::string out = service.allOutput(10);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.compare(0, 6, "ready:"), 0) << out;
    EXPECT_NE(out.find("stopping: standard input ended (--ignore-input"), std::string::npos) << out;
}

// With --ignore-input the end of standard input stops nothing: the service serves a client
// afterwards and stops on its connection count.
TEST(EchoService, IgnoringItsInputItServesUntilItsConnectionCount) {
    EchoService service("--quiet --ignore-input 1");
    ASSERT_NE(service.port, 0);
    service.child.closeInput();
    {
        RawClient client = RawClient::pipe(service.name);
        EXPECT_TRUE(client.exchange("after the end of the input"));
    }
    long code = service.child.exitCode(20000);
    std::string out = service.child.allOutput(10);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("stopping: 1 connections served"), std::string::npos) << out;
    EXPECT_EQ(out.find("standard input"), std::string::npos) << out;
    EXPECT_NE(out.find("1 connections served (1 pipe, 0 TCP), 1 strings"), std::string::npos)
        << out;
}

// The TCP client example prints each answer of the service on a line of its own.
TEST(EchoService, TheTCPClientExamplePrintsEachEcho) {
    EchoService service;
    ASSERT_NE(service.port, 0);
    ChildProcess client("tcp_client.exe",
                        "127.0.0.1 " + std::to_string(service.port) + " one \"two words\" three",
                        true);
    EXPECT_EQ(client.exitCode(30000), 0) << client.errors(10);
    std::string out = client.allOutput(10);
    EXPECT_EQ(out, "one\r\ntwo words\r\nthree\r\n") << out;
    EXPECT_EQ(client.errors(10), "");
}

// A client waiting for a pipe that nobody serves says so once, and connects when the service
// comes.
TEST(EchoService, AClientWaitingForThePipeSaysSoAndConnectsWhenItIsServed) {
    std::string name = uniquePipeName();
    ChildProcess client("echo_client.exe", "pipe " + name + " 2", true);
    std::string line = "pipe: waiting up to 20 s for \\\\.\\pipe\\" + name;
    ASSERT_TRUE(client.waitForError(line, 10)) << "the client did not say what it waits for";
    ChildProcess service("echo_service.exe", name + " 0 --quiet");
    EXPECT_EQ(client.exitCode(30000), 0) << client.errors(10);
    EXPECT_NE(client.allOutput(10).find("pipe client: 2 strings"), std::string::npos);
    std::string said = client.errors(10);
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once: " << said;
}
