#ifndef OSTREL_TESTS_HARNESS_H
#define OSTREL_TESTS_HARNESS_H

// What every transport's tests need: one bound on waits, transfers through a stream's buffers,
// a write that stays pending, accepting and connecting within the bound, connected stream pairs
// over a pipe or TCP on 127.0.0.1 or ::1, a thread that runs a blocking stream, and helper
// processes.
#include "ostrel/io/BlockingStream.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace ostrel::test {

// The one bound on a single wait in the tests: something that should happen at once may take
// this long before the test fails and says what did not happen.
constexpr int waitLimitMs = 5000;

// Milliseconds of the steady clock since start, for checks that a wait did not end early.
long long millisecondsSince(std::chrono::steady_clock::time_point start);

// ---- Transfers through a stream's buffers

// One direction of a transfer, run step by step: step() makes what progress it can (without
// blocking when the stream has a Waiter) and tells whether the transfer is complete.
class TransferStep {
public:
    TransferStep(ostrel::io::BufferedStream& stream, std::string what)
        : stream(stream), what(std::move(what)) {}
    virtual ~TransferStep() = default;
    virtual bool step() = 0;

    ostrel::io::BufferedStream& stream;
    std::string what;
    std::string problem; // set when the transfer cannot go on although the stream has not failed
    bool done = false;
};

// Sends data through the writing buffer, a buffer-full at a time.
class SendBytes : public TransferStep {
public:
    SendBytes(ostrel::io::BufferedStream& stream, std::string data, std::string what = "sending")
        : TransferStep(stream, std::move(what)), data(std::move(data)) {}
    bool step() override;

    std::string data;
    size_t offset = 0;
};

// Receives expected bytes through the reading buffer; a read of 0 bytes (the end of a TCP
// stream, an empty pipe message) is a problem.
class ReceiveBytes : public TransferStep {
public:
    ReceiveBytes(ostrel::io::BufferedStream& stream, size_t expected,
                 std::string what = "receiving")
        : TransferStep(stream, std::move(what)), expected(expected) {}
    bool step() override;

    size_t expected;
    std::string received;
    bool ended = false;
};

// Runs the transfers until all are complete. With a Waiter they run together, waiting whenever
// none can go on; without one each step blocks until its transfer is complete or failed.
::testing::AssertionResult runTransfers(ostrel::io::Waiter* waiter,
                                        const std::vector<TransferStep*>& transfers);

// Sends bytes through the stream's writing buffer; true when all were sent.
bool sendThrough(ostrel::io::BufferedStream& stream, ostrel::io::Waiter* waiter,
                 const std::string& bytes);
// Receives through the reading buffer until size bytes have arrived, the stream ends or fails,
// or (with a Waiter) a wait sees nothing within the bound. Returns what arrived.
std::string receiveThrough(ostrel::io::BufferedStream& stream, ostrel::io::Waiter* waiter,
                           size_t size);

// Writes buffer-fulls (the whole writing buffer each time) until a write stays in flight, the
// peer reading nothing. Success when one does and the stream has not failed.
::testing::AssertionResult writeUntilPending(ostrel::io::BufferedStream& stream);

// ---- Accepting and connecting within the bound

// Calls attempt() until it returns true; after each false, the owner not failed, waits on the
// owner's Waiter (at most 100 waits of waitLimitMs). Without a Waiter the first false is final.
::testing::AssertionResult retryWithin(const char* what, const ostrel::io::Overlappable& owner,
                                       const std::function<bool()>& attempt);

// accept() of a LocalServerSocket or TCPServerSocket until a connection is ready.
template <class Server> testing::AssertionResult acceptWithin(Server& server) {
    return retryWithin("a connection accepted", server, [&] { return server.acceptor.accept(); });
}
// connect() of a LocalClientSocket or TCPClientSocket until connected.
template <class Client> testing::AssertionResult connectWithin(Client& client) {
    return retryWithin("the connection made", client, [&] { return client.connector.connect(); });
}
// Accepts within the bound and takes the stream (bound to streamWaiter, or else the server's);
// null, with the failure added, when nothing was accepted.
template <class Server>
std::unique_ptr<ostrel::io::BufferedStream>
takeAccepted(Server& server, ostrel::io::Waiter* streamWaiter = nullptr) {
    ::testing::AssertionResult accepted = acceptWithin(server);
    if (!accepted) {
        ADD_FAILURE() << accepted.message();
        return nullptr;
    }
    return std::unique_ptr<ostrel::io::BufferedStream>(
        server.acceptor.getAcceptedBufferedStream(streamWaiter));
}

// Connects client to server while both park in waiter (a pipe client waits for an instance the
// server offers in its accept), then accepts it; null, with the failure in why, when either
// fails or nothing happens within the bound.
template <class Server, class Client>
std::unique_ptr<ostrel::io::BufferedStream> connectAndAccept(ostrel::io::Waiter& waiter,
                                                             Server& server, Client& client,
                                                             ::testing::AssertionResult& why) {
    while (!client.connector.connect(waitLimitMs)) {
        if (client.failed()) {
            why = ::testing::AssertionFailure() << "connect failed with " << client.getErrorCode();
            return nullptr;
        }
        if (!server.acceptor.accept() && server.failed()) {
            why = ::testing::AssertionFailure() << "accept failed with " << server.getErrorCode();
            return nullptr;
        }
        if (!waiter.wait(waitLimitMs)) {
            why = ::testing::AssertionFailure() << "no connection within the bound";
            return nullptr;
        }
    }
    std::unique_ptr<ostrel::io::BufferedStream> accepted = takeAccepted(server);
    why = accepted ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << "the client was not accepted";
    return accepted;
}

// ---- TCP on the loopback addresses of both families

// 127.0.0.1 as the in_addr constructors take it.
in_addr loopback();
// A socket handle as the library hands it out (void*), for Windows Sockets calls.
SOCKET raw(void* socket);

// The address families the TCP tests run over (SocketAddress::ipv4Family, ipv6Family), and a
// name for a test parameter.
extern const int loopbackFamilies[2];
std::string familyName(int family);
// 127.0.0.1 or ::1 with port.
ostrel::io::SocketAddress loopbackAddress(int family, unsigned short port);
// 0.0.0.0 or :: with port.
ostrel::io::SocketAddress anyAddress(int family, unsigned short port);
// A server on an ephemeral port: for IPv4 on every interface through TCPServerSocket(port,
// waiter, backlog), for IPv6 on ::1.
std::unique_ptr<ostrel::io::TCPServerSocket>
loopbackServer(int family, ostrel::io::Waiter* waiter,
               int backlog = ostrel::io::TCPServerSocket::maxBacklog);
// A client for the loopback address of the family: IPv4 through the in_addr constructor.
std::unique_ptr<ostrel::io::TCPClientSocket> loopbackClient(int family, unsigned short port,
                                                            ostrel::io::Waiter* waiter,
                                                            unsigned long long readingBufferSize,
                                                            unsigned long long writingBufferSize);

// ---- Connected pairs over either transport

enum class Transport { Pipe, TCPIPv4, TCPIPv6 };
extern const Transport allTransports[3];
std::string transportName(Transport transport);
// For GoogleTest's parameter output.
void PrintTo(Transport transport, std::ostream* out);

// A client connected to a server of the transport and the server's end of the connection, the
// client's side on clientWaiter and the server's on serverWaiter (they may be the same).
struct StreamPair {
    ::testing::AssertionResult open(Transport transport, ostrel::io::Waiter* serverWaiter,
                                    ostrel::io::Waiter* clientWaiter,
                                    unsigned long long readingBufferSize = 4096,
                                    unsigned long long writingBufferSize = 4096);

    std::unique_ptr<ostrel::io::LocalServerSocket> pipeServer;
    std::unique_ptr<ostrel::io::TCPServerSocket> tcpServer;
    std::unique_ptr<ostrel::io::BufferedStream> client;
    std::unique_ptr<ostrel::io::BufferedStream> accepted;
};

// ---- A thread for a blocking stream

// Runs steps on a thread of its own, one at a time, for a whole test. It must outlive every
// transfer it started: the system cancels a thread's pending I/O when the thread ends.
class WorkerThread {
public:
    WorkerThread();
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts step on the worker and returns at once.
    void start(std::function<void()> step);
    // Waits until the step started last has returned; the test process ends (see Watchdog) if
    // it has not within seconds.
    void finish(const std::string& what, int seconds = 10);
    void run(const std::string& what, std::function<void()> step);

private:
    void loop();

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> job;
    bool busy = false, stopping = false;
    std::thread thread;
};

// Runs fill() of the stream on the worker, which finds no data, while this thread interrupts it.
// The interrupt may land before or during the wait; either way fill must return false,
// interrupted, without failing the stream.
void interruptAFill(WorkerThread& worker, ostrel::io::BlockingStream& stream);

// ---- Helper processes

// A program of tests/helpers, started from the directory of the running test program. The error
// mode is set first and inherited, so that a helper that crashes ends at once instead of showing
// a dialog. The destructor waits a bounded time for the helper and ends it if it is still running.
class HelperProcess {
public:
    // standardOutput, when given, is the helper's standard output (an inheritable handle; the
    // helper then inherits the inheritable handles of this process).
    HelperProcess(const std::string& program, const std::string& arguments,
                  HANDLE standardOutput = nullptr);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool started() const { return process != nullptr; }
    HANDLE getHandle() const { return process; }
    // Why it did not start.
    const std::string& getProblem() const { return problem; }
    // The exit code once the helper has ended; -1 when it had not ended within timeoutMs and was
    // ended here.
    long exitCode(DWORD timeoutMs);

private:
    HANDLE process = nullptr;
    std::string problem;
};

} // namespace ostrel::test

#endif
