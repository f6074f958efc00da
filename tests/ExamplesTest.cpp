// The example programs as a user runs them: their command lines, what they print on standard
// output and standard error, and their exit codes. Each concept example runs on its own or with
// its peer example; the echo service's own tests are in EchoServiceTest.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Process.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Fixtures.h"

#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/_win32/Waiter.h"

#include <winsock2.h>

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace ostrel::test;

namespace {

// The exit code and both outputs of a program that ends by itself.
struct Finished {
    long code;
    std::string out, err;
};

Finished run(const std::string& program, const std::string& arguments) {
    ChildProcess child(program, arguments, true);
    child.closeInput();
    long code = child.exitCode(30000);
    return {code, child.allOutput(10), child.errors(10)};
}

// A TCP port on 127.0.0.1 that nothing listens on and nothing else can bind while it is held:
// bound with SO_EXCLUSIVEADDRUSE and never put to listening, so a connect is refused.
class HeldPort {
public:
    HeldPort() {
        WSADATA data;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL on = TRUE;
        setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), length), 0)
            << WSAGetLastError();
        EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() {
        closesocket(socket);
        WSACleanup();
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::string text() const { return std::to_string(port); }
    std::string address() const { return "127.0.0.1:" + text(); }

private:
    SOCKET socket;
    unsigned short port = 0;
};

struct BadInput {
    const char* program;
    const char* arguments;
    const char* message; // after "<program>: "
};

// Each argument that must be a number, with text that is not one or is out of range.
const BadInput badInputs[] = {
    {"echo_service", "x abc", "TCP port \"abc\" is not a whole number from 0 to 65535"},
    {"echo_service", "x 70000", "TCP port \"70000\" is not a whole number from 0 to 65535"},
    {"echo_service", "x -1", "TCP port \"-1\" is not a whole number from 0 to 65535"},
    {"echo_service", "x 80x", "TCP port \"80x\" is not a whole number from 0 to 65535"},
    {"echo_service", "x 65536", "TCP port \"65536\" is not a whole number from 0 to 65535"},
    {"echo_service", "x \"\"", "TCP port \"\" is not a whole number from 0 to 65535"},
    {"echo_service", "x 0 -1", "connections \"-1\" is not a whole number from 0 to 4294967295"},
    {"echo_service", "x 0 4294967296",
     "connections \"4294967296\" is not a whole number from 0 to 4294967295"},
    {"echo_service", "x 0 --idle 5q", "--idle \"5q\" is not a whole number from 0 to 4294967295"},
    {"echo_service", "x 0 --idle", "--idle \"\" is not a whole number from 0 to 4294967295"},
    {"echo_client", "tcp 65536 3", "TCP port \"65536\" is not a whole number from 1 to 65535"},
    {"echo_client", "tcp 0 3", "TCP port \"0\" is not a whole number from 1 to 65535"},
    {"echo_client", "tcp 80x 3", "TCP port \"80x\" is not a whole number from 1 to 65535"},
    {"echo_client", "tcp 5000 -1", "count \"-1\" is not a whole number from 0 to 4294967295"},
    {"echo_client", "pipe x abc", "count \"abc\" is not a whole number from 0 to 4294967295"},
    {"echo_client", "pipe x +3", "count \"+3\" is not a whole number from 0 to 4294967295"},
    {"echo_burst", "x abc 1 1 1", "TCP port \"abc\" is not a whole number from 1 to 65535"},
    {"echo_burst", "x 70000 1 1 1", "TCP port \"70000\" is not a whole number from 1 to 65535"},
    {"echo_burst", "x 5000 abc 1 1", "pipe clients \"abc\" is not a whole number from 0 to 100000"},
    {"echo_burst", "x 5000 1 -1 1", "TCP clients \"-1\" is not a whole number from 0 to 100000"},
    {"echo_burst", "x 5000 1 1 0", "strings each \"0\" is not a whole number from 1 to 4294967295"},
    {"echo_burst", "x 5000 1 1 1 --size 80x",
     "--size \"80x\" is not a whole number from 0 to 16777216"},
    {"pipe_server", "x 0", "clients \"0\" is not a whole number from 1 to 4294967295"},
    {"tcp_client", "localhost 70000 hi",
     "TCP port \"70000\" is not a whole number from 1 to 65535"},
    {"data_loop", "-5", "records \"-5\" is not a whole number from 0 to 4294967295"},
    {"run_limited", "abc x", "milliseconds \"abc\" is not a whole number from 1 to 86400000"},
    {"run_limited", "0 x", "milliseconds \"0\" is not a whole number from 1 to 86400000"},
};

void PrintTo(const BadInput& bad, std::ostream* out) {
    *out << bad.program << " " << bad.arguments;
}

class ExampleArguments : public ::testing::TestWithParam<BadInput> {};

std::string caseName(const ::testing::TestParamInfo<BadInput>& info) {
    return std::string(info.param.program) + "_" + std::to_string(info.index);
}

} // namespace

// A bad number is named on standard error, nothing is done, and the exit code is 2.
TEST_P(ExampleArguments, ABadNumberIsNamedWithExitCode2) {
    const BadInput& bad = GetParam();
    Finished r = run(std::string(bad.program) + ".exe", bad.arguments);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err, std::string(bad.program) + ": " + bad.message + "\r\n");
    EXPECT_EQ(r.out, "");
}
INSTANTIATE_TEST_SUITE_P(Examples, ExampleArguments, ::testing::ValuesIn(badInputs), caseName);

// A command line of the wrong shape shows the usage on standard error, with exit code 2.
TEST(Examples, AWrongCommandLineShowsTheUsage) {
    const char* const cases[][2] = {
        {"echo_service", ""},       {"echo_service", "x 0 3 4"}, {"echo_service", "x 0 --bogus"},
        {"echo_client", "udp 1 2"}, {"echo_client", "pipe x"},   {"echo_burst", "x 1 1 1"},
        {"pipe_server", "x"},       {"tcp_client", "localhost"}, {"data_loop", "1 2"},
        {"blocking_worker", "x"},   {"run_limited", "100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " " + c[1]);
        Finished r = run(std::string(c[0]) + ".exe", c[1]);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.compare(0, 7 + std::strlen(c[0]), std::string("usage: ") + c[0]), 0)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A refused connection and a port in use are said on standard error with the address, and the
// exit code is 1.
TEST(Examples, AFailureNamesTheAddressOnStandardError) {
    HeldPort held;
    const std::string name = uniquePipeName();
    const struct {
        std::string program, arguments, message;
    } cases[] = {
        {"echo_client", "tcp " + held.text() + " 1", "tcp: cannot connect to " + held.address()},
        {"tcp_client", "127.0.0.1 " + held.text() + " hi",
         "tcp_client: cannot connect to " + held.address()},
        {"echo_burst", name + " " + held.text() + " 0 1 1",
         "TCP client: cannot connect to " + held.address()},
        {"echo_service", name + " " + held.text(),
         "echo service: TCP server on " + held.address() + " failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.arguments);
        Finished r = run(c.program + ".exe", c.arguments);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("ready:"), std::string::npos) << r.out;
    }
}

// The blocking worker exchanges its strings with the pipe server, then waits in a read that the
// interrupt ends (when its standard input ends); the server has then served its one client.
TEST(Examples, TheBlockingWorkerTalksToThePipeServerAndEndsOnAnInterrupt) {
    const std::string name = uniquePipeName();
    ChildProcess server("pipe_server.exe", name + " 1", true);
    ASSERT_TRUE(server.waitFor("listening on \\\\.\\pipe\\" + name, 30)) << server.errors(10);
    ChildProcess worker("blocking_worker.exe", name + " alice bob", true);
    ASSERT_TRUE(worker.waitFor("hello, alice\r\nhello, bob\r\n", 30)) << worker.errors(10);
    worker.closeInput();
    EXPECT_EQ(worker.exitCode(30000), 0) << worker.errors(10);
    EXPECT_EQ(worker.allOutput(10), "hello, alice\r\nhello, bob\r\ninterrupted\r\n");
    EXPECT_EQ(worker.errors(10), "");
    EXPECT_EQ(server.exitCode(30000), 0) << server.errors(10);
    EXPECT_NE(server.allOutput(10).find("served 1 clients"), std::string::npos);
    EXPECT_EQ(server.errors(10), "");
}

// The worker's read that waits for more also ends when the server's process goes: the pipe's end
// is the peer's clean close.
TEST(Examples, TheBlockingWorkerSeesTheServerClose) {
    const std::string name = uniquePipeName();
    ChildProcess server("pipe_server.exe", name + " 1", true);
    ASSERT_TRUE(server.waitFor("listening on \\\\.\\pipe\\" + name, 30)) << server.errors(10);
    ChildProcess worker("blocking_worker.exe", name + " alice", true);
    ASSERT_TRUE(worker.waitFor("hello, alice\r\n", 30)) << worker.errors(10);
    ASSERT_TRUE(TerminateProcess(server.handle(), 7)) << GetLastError();
    EXPECT_TRUE(worker.waitFor("the server closed the connection\r\n", 30)) << worker.errors(10);
    worker.closeInput(); // the main thread reads its input to the end before it exits
    EXPECT_EQ(worker.exitCode(30000), 0) << worker.errors(10);
    EXPECT_EQ(worker.allOutput(10), "hello, alice\r\nthe server closed the connection\r\n");
    EXPECT_EQ(worker.errors(10), "");
}

// A worker whose standard input ends before its names are answered says so and exits with 1. The
// server here takes the connection and never answers, so the interrupt always comes first.
TEST(Examples, TheBlockingWorkerSaysWhenItsInputEndedBeforeTheAnswers) {
    using namespace ostrel::io;
    const std::string name = uniquePipeName();
    Waiter waiter;
    LocalServerSocket server(name.c_str(), &waiter, PipeAccess::currentUserOnly());
    ASSERT_FALSE(server.acceptor.accept()); // offers the instance; no client yet
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    Finished r = run("blocking_worker.exe", name + " alice bob");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const std::string said = "standard input ended after 0 of 2 answers from \\\\.\\pipe\\" + name;
    EXPECT_NE(r.err.find("blocking_worker: " + said), std::string::npos) << r.err;
}

// A pipe name that another process serves already: a second server says so on standard error
// (errorText's text for the code it records) and exits with 1; the first goes on serving.
TEST(Examples, AServerWhosePipeNameIsTakenSaysSo) {
    const std::string name = uniquePipeName();
    ChildProcess first("pipe_server.exe", name + " 1", true);
    ASSERT_TRUE(first.waitFor("listening on \\\\.\\pipe\\" + name, 30)) << first.errors(10);
    const struct {
        std::string program, arguments, message;
    } cases[] = {
        {"pipe_server", name + " 1", "pipe_server: cannot serve \\\\.\\pipe\\" + name + ": "},
        {"echo_service", name + " 0",
         "echo service: pipe server \\\\.\\pipe\\" + name + " failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Finished r = run(c.program + ".exe", c.arguments);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("another process already serves a pipe of that name"),
                  std::string::npos)
            << r.err;
    }
    ChildProcess worker("blocking_worker.exe", name + " alice", true);
    ASSERT_TRUE(worker.waitFor("hello, alice\r\n", 30)) << worker.errors(10);
    worker.closeInput();
    EXPECT_EQ(worker.exitCode(30000), 0) << worker.errors(10);
    EXPECT_EQ(first.exitCode(30000), 0) << first.errors(10);
}

// The examples that need no peer. The timer ticks at least once before its stop (periods that
// pass during a pause count as one, so no upper count holds); the workers' sums all arrive,
// whatever order they come in.
TEST(Examples, TheOnesThatRunAloneSucceed) {
    const struct {
        const char *program, *arguments;
        std::vector<std::string> expected;
    } cases[] = {
        {"data_loop",
         "20000",
         {"20000 records received, then the end of the stream\r\nboth ends closed\r\n"}},
        {"timer", "", {"tick 1\r\n", "stopped after "}},
        {"wake_up",
         "",
         {": 499999500000\r\n", ": 1499999500000\r\n", ": 2499999500000\r\n", ": 3499999500000\r\n",
          "4 sums received\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Finished r = run(std::string(c.program) + ".exe", c.arguments);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        for (const std::string& line : c.expected)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << " in " << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// The README's loop on handlers: the TCP client's strings come back byte for byte, its graceful
// close is answered with the service's, and the end of standard input stops the loop from
// another thread.
TEST(Examples, TheHandlerEchoAnswersTheTCPClientAndStopsAtTheEndOfItsInput) {
    ChildProcess service("handler_echo.exe", "0", true);
    ASSERT_TRUE(service.waitFor("\n", 30)) << service.errors(10);
    const std::string ready = service.text();
    const std::size_t at = ready.find("TCP port ");
    ASSERT_NE(at, std::string::npos) << ready;
    const std::string port = std::to_string(std::atoi(ready.c_str() + at + 9));
    Finished r = run("tcp_client.exe", "127.0.0.1 " + port + " alice bob");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "alice\r\nbob\r\n");
    EXPECT_EQ(r.err, "");
    service.closeInput();
    EXPECT_EQ(service.exitCode(30000), 0) << service.errors(10);
    EXPECT_NE(service.text().find("handler echo: 1 connections served"), std::string::npos)
        << service.text();
}

// The TCP client against the echo service: every echo printed, then its graceful close, which
// the service sees as the client's clean close.
TEST(Examples, TheTCPClientGetsItsEchoesFromTheEchoServiceAndCloses) {
    ChildProcess service("echo_service.exe", uniquePipeName() + " 0", true);
    ASSERT_TRUE(service.waitFor("\n", 30)) << service.errors(10);
    const std::string ready = service.text();
    const std::size_t at = ready.find("TCP port ");
    ASSERT_NE(at, std::string::npos) << ready;
    const std::string port = std::to_string(std::atoi(ready.c_str() + at + 9));
    Finished r = run("tcp_client.exe", "127.0.0.1 " + port + " alice bob");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "alice\r\nbob\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(service.waitFor("tcp client 1: 2 strings, 8 bytes echoed, client closed\r\n", 30))
        << service.text();
    service.closeInput();
    EXPECT_EQ(service.exitCode(30000), 0) << service.errors(10);
}

// A client that sends what is not a string gets the answers it is owed, then the pipe's end; the
// server says why the client ended and counts it as served.
TEST(Examples, ThePipeServerAnswersWhatIsOwedBeforeClosingAClientThatBreaksTheFormat) {
    const std::string name = uniquePipeName();
    ChildProcess server("pipe_server.exe", name + " 1", true);
    ASSERT_TRUE(server.waitFor("listening on \\\\.\\pipe\\" + name, 30)) << server.errors(10);
    Watchdog watchdog(30, "the answer and the close of the pipe");
    const std::string path = "\\\\.\\pipe\\" + name;
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    // A string, then a length with an eleventh byte.
    const Bytes request = varint(5) + "alice" + repeat(0x80, 11);
    EXPECT_TRUE(writeAll(pipe, request.data(), request.size()));
    const Bytes expected = varint(12) + "hello, alice";
    Bytes answer(expected.size(), '\0');
    EXPECT_TRUE(readAll(pipe, &answer[0], answer.size()));
    EXPECT_EQ(answer, expected);
    char more = 0;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(pipe, &more, 1, &n, nullptr)) << "a byte after the answer";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(pipe);
    EXPECT_EQ(server.exitCode(30000), 0) << server.errors(10);
    EXPECT_NE(server.allOutput(10).find("served 1 clients"), std::string::npos);
    EXPECT_NE(server.errors(10).find("pipe_server: a client of " + path + " ended: "),
              std::string::npos)
        << server.errors(10);
}

// The program's lines come out as they are, each labelled with its stream, then its exit code.
TEST(Examples, RunLimitedPrintsTheProgramsLinesAndItsExitCode) {
    Finished r = run("run_limited.exe", "60000 process_child.exe args \"a b\" \"\"");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("out: argv 4\r\n"), std::string::npos) << r.out;
    // "a b" in hex, as the child prints each argument.
    EXPECT_NE(r.out.find("out: 612062\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exit code 0\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    r = run("run_limited.exe", "60000 process_child.exe bogus");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("err: process_child: unknown mode \"bogus\"\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("exit code 2\r\n"), std::string::npos) << r.out;
}

TEST(Examples, RunLimitedEndsAProgramAtTheLimitAndNamesOneThatDoesNotStart) {
    Finished r = run("run_limited.exe", "300 process_child.exe sleep");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("time limit of 300 ms reached: ending the program\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("exit code 1\r\n"), std::string::npos) << r.out;

    r = run("run_limited.exe", "300 no-such-program.exe");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("run_limited: no-such-program.exe did not start: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

// Arguments reach the program unchanged through run_limited, whatever characters they hold.
TEST(Examples, RunLimitedPassesArgumentsOnUnchanged) {
    ostrel::io::Waiter waiter;
    ostrel::io::ProcessOptions options;
    options.arguments = {
        "run_limited.exe", "60000", "process_child.exe", "args", "caf\xC3\xA9 \xE6\x97\xA5",
        "\"q\"",           "tail\\"};
    options.output = ostrel::io::ProcessStream::pipe;
    // The examples are found beside this program.
    char path[MAX_PATH];
    std::string directory(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
    options.program = directory.substr(0, directory.find_last_of("\\/") + 1) + "run_limited.exe";
    ostrel::io::Process process(options, &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    std::string out;
    ostrel::io::BufferedStream& stream = *process.getOutput();
    ostrel::io::ReadingBuffer& buffer = *stream.getReadingBuffer();
    while (!stream.failed() || !process.exited()) {
        while (buffer.read() && buffer.getLength() > 0) {
            out.append(buffer.getData(), buffer.getLength());
            buffer.setLength(0);
        }
        if (stream.failed() && process.exited())
            break;
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << out;
    }
    EXPECT_EQ(process.getExitCode(), 0u) << out;
    // The child's arguments, each in hex: "café 日", "\"q\"", "tail\".
    for (const char* hex :
         {"out: 636166c3a920e697a5\r\n", "out: 227122\r\n", "out: 7461696c5c\r\n"})
        EXPECT_NE(out.find(hex), std::string::npos) << hex << " in " << out;
}
