/*
 * Drives asynchronous streams, sockets and helper programs from tests so that a stalled step
 * becomes a reported failure instead of a hang. Transfers and connection attempts share one
 * pattern: try, check whether the stream or socket failed, wait on its Waiter, try again.
 * StreamPair::open builds on that to produce both ends of a connection. Blocking streams run on a
 * WorkerThread instead, where a mutex guards the job and its flags and a Watchdog bounds the wait
 * for a step. Helper programs are found beside the running executable and are ended by force when
 * they overstay.
 */
#include "support/Harness.h"

#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ostrel::test {

using namespace ostrel::io;

bool SendBytes::step() {
    WritingBuffer& buffer = *stream.getWritingBuffer();
    for (;;) {
        // While a transfer is pending the buffer still holds what it sends.
        if (buffer.getLength() == 0 && offset < data.size()) {
            // Takes at most one buffer-full: 10000 bytes through a capacity of 4096 go out as
            // 4096, 4096 and 1808.
            size_t n = std::min<size_t>(buffer.getCapacity(), data.size() - offset);
            std::memcpy(buffer.getData(), data.data() + offset, n);
            buffer.setLength(n);
            // Advanced when the bytes are copied, not when they are sent. A later step() therefore
            // finds the buffer occupied, skips the copy and carries on with the same write.
            offset += n;
        }
        // False means pending or failed; runTransfers tells them apart through stream.failed().
        if (!buffer.write())
            return false;
        // Reaching the end of data proves completion only here, after write() has returned true
        // for the last piece. Empty data still goes through one write() call.
        if (offset == data.size())
            return true;
    }
}

bool ReceiveBytes::step() {
    ReadingBuffer& buffer = *stream.getReadingBuffer();
    while (received.size() < expected) {
        if (!buffer.read())
            return false;
        if (buffer.getLength() == 0) {
            // Returning false alone would look like a pending read, so the problem text is what
            // makes runTransfers stop.
            ended = true;
            problem = "the stream ended after " + std::to_string(received.size()) + " bytes";
            return false;
        }
        // The whole read is kept, so received may end up longer than expected when the peer sent
        // more.
        received.append(buffer.getData(), buffer.getLength());
        // Marks the bytes as consumed once they have been copied; a nonzero length after the next
        // read then means new data.
        buffer.setLength(0);
    }
    return true;
}

::testing::AssertionResult runTransfers(Waiter* waiter,
                                        const std::vector<TransferStep*>& transfers) {
    // An overall limit beside the one on each wait: a transfer that trickles along would satisfy
    // every single wait and still never end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
        bool all = true;
        for (TransferStep* t : transfers) {
            // A completed transfer is not stepped again, but its stream is still checked for
            // failure in later rounds.
            if (!t->done)
                t->done = t->step();
            if (t->stream.failed())
                return ::testing::AssertionFailure()
                       << t->what << ": the stream failed with error " << t->stream.getErrorCode();
            if (!t->problem.empty())
                return ::testing::AssertionFailure() << t->what << ": " << t->problem;
            all = all && t->done;
        }
        if (all)
            return ::testing::AssertionSuccess();
        if (waiter == nullptr)
            return ::testing::AssertionFailure() << "a transfer went pending without a Waiter";
        // Reached only after each transfer had its turn and at least one is unfinished, so both
        // directions get to advance before the thread waits.
        if (!waiter->wait(waitLimitMs))
            return ::testing::AssertionFailure()
                   << "no transfer made progress within " << waitLimitMs << " ms (Waiter error "
                   << waiter->getErrorCode() << ")";
        // Looked at only after a successful wait, so a run can pass 40 s by the length of one wait
        // and the steps around it.
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "the transfers did not end within 40 s";
    }
}

bool sendThrough(BufferedStream& stream, Waiter* waiter, const std::string& bytes) {
    SendBytes sending(stream, bytes);
    // Only success or failure survives the conversion to bool; the message explaining a failure is
    // dropped.
    return runTransfers(waiter, {&sending});
}

std::string receiveThrough(BufferedStream& stream, Waiter* waiter, size_t size) {
    ReceiveBytes receiving(stream, size);
    // The result is ignored on purpose of the return value: a caller recognizes a failed or ended
    // transfer by a string shorter than size.
    runTransfers(waiter, {&receiving});
    return receiving.received;
}

::testing::AssertionResult writeUntilPending(BufferedStream& stream) {
    WritingBuffer& writing = *stream.getWritingBuffer();
    // The bound ends the loop when the peer keeps taking data and no write ever stays pending.
    for (int i = 0; i < 100000; ++i) {
        // The length is set only on an empty buffer, because a pending write still owns its
        // contents. The bytes sent are whatever the buffer happens to hold.
        if (writing.getLength() == 0)
            writing.setLength(writing.getCapacity());
        if (writing.write())
            continue;
        if (stream.failed())
            return ::testing::AssertionFailure() << "writing failed with " << stream.getErrorCode();
        if (writing.getOverlapped() != nullptr && writing.getOverlapped()->isInFlight())
            return ::testing::AssertionSuccess();
        // The write went pending and the system completed it since (a socket's buffers took
        // it): the next write() collects it and goes on until the peer's buffers are full.
    }
    return ::testing::AssertionFailure() << "no write stayed in flight";
}

::testing::AssertionResult retryWithin(const char* what, const Overlappable& owner,
                                       const std::function<bool()>& attempt) {
    // waits counts the waits already made, so 100 waits allow 101 attempts, at up to 5 s each
    // about 500 s in the worst case.
    for (int waits = 0; !attempt(); ++waits) {
        if (owner.failed())
            return ::testing::AssertionFailure()
                   << what << ": failed with error " << owner.getErrorCode();
        if (owner.getWaiter() == nullptr)
            return ::testing::AssertionFailure() << what << ": not done, and no Waiter to wait on";
        if (waits == 100 || !owner.getWaiter()->wait(waitLimitMs))
            return ::testing::AssertionFailure()
                   << what << ": did not happen within " << waitLimitMs << " ms";
    }
    return ::testing::AssertionSuccess();
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    // The cast drops fractions: 99.9 ms counts as 99, which matters when a check compares against
    // an exact lower limit.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

in_addr loopback() {
    return TCPClientSocket::str2address("127.0.0.1");
}

SOCKET raw(void* socket) {
    return reinterpret_cast<SOCKET>(socket);
}

const int loopbackFamilies[2] = {SocketAddress::ipv4Family, SocketAddress::ipv6Family};

std::string familyName(int family) {
    // Any value other than ipv6Family is treated as IPv4, here and in the address, server and
    // client helpers below.
    return family == SocketAddress::ipv6Family ? "IPv6" : "IPv4";
}

SocketAddress loopbackAddress(int family, unsigned short port) {
    return family == SocketAddress::ipv6Family ? SocketAddress::ipv6Loopback(port)
                                               : SocketAddress::ipv4Loopback(port);
}

SocketAddress anyAddress(int family, unsigned short port) {
    return family == SocketAddress::ipv6Family ? SocketAddress::ipv6Any(port)
                                               : SocketAddress::ipv4Any(port);
}

std::unique_ptr<TCPServerSocket> loopbackServer(int family, Waiter* waiter, int backlog) {
    // Port 0 lets the system choose a free port; getPort() tells which one, as StreamPair::open
    // uses it for the client.
    if (family == SocketAddress::ipv6Family)
        return std::make_unique<TCPServerSocket>(SocketAddress::ipv6Loopback(0), waiter, backlog);
    return std::make_unique<TCPServerSocket>(0, waiter, backlog);
}

std::unique_ptr<TCPClientSocket> loopbackClient(int family, unsigned short port, Waiter* waiter,
                                                unsigned long long readingBufferSize,
                                                unsigned long long writingBufferSize) {
    if (family == SocketAddress::ipv6Family)
        return std::make_unique<TCPClientSocket>(SocketAddress::ipv6Loopback(port), waiter,
                                                 readingBufferSize, writingBufferSize);
    return std::make_unique<TCPClientSocket>(TCPClientSocket::str2address("127.0.0.1"), port,
                                             waiter, readingBufferSize, writingBufferSize);
}

const Transport allTransports[3] = {Transport::Pipe, Transport::TCPIPv4, Transport::TCPIPv6};

std::string transportName(Transport transport) {
    switch (transport) {
    case Transport::Pipe:
        return "Pipe";
    case Transport::TCPIPv4:
        return "TCPIPv4";
    default:
        return "TCPIPv6";
    }
}

void PrintTo(Transport transport, std::ostream* out) {
    *out << transportName(transport);
}

::testing::AssertionResult StreamPair::open(Transport transport, Waiter* serverWaiter,
                                            Waiter* clientWaiter,
                                            unsigned long long readingBufferSize,
                                            unsigned long long writingBufferSize) {
    // Without a Waiter, retryWithin would give up on the first accept that is not ready.
    // clientWaiter may be null if the client connects at the first attempt.
    if (serverWaiter == nullptr)
        return ::testing::AssertionFailure() << "a stream pair needs a Waiter on the server side";
    if (transport == Transport::Pipe) {
        std::string name = uniquePipeName();
        pipeServer = std::make_unique<LocalServerSocket>(name.c_str(), serverWaiter);
        // The accept has to be started before the client connects, so that an instance is waiting
        // for it. The expected result is false without failure: nobody can have connected yet, so
        // true is an error too.
        if (pipeServer->acceptor.accept() || pipeServer->failed())
            return ::testing::AssertionFailure()
                   << "the pipe server did not wait for a client (error "
                   << pipeServer->getErrorCode() << ")";
        auto pipeClient = std::make_unique<LocalClientSocket>(name.c_str(), clientWaiter,
                                                              readingBufferSize, writingBufferSize);
        ::testing::AssertionResult connected = connectWithin(*pipeClient);
        if (!connected)
            return connected;
        // Moved into the base-class member only now, because connectWithin needs the concrete type
        // to reach its connector.
        client = std::move(pipeClient);
        accepted = takeAccepted(*pipeServer);
    } else {
        int family =
            transport == Transport::TCPIPv6 ? SocketAddress::ipv6Family : SocketAddress::ipv4Family;
        tcpServer = loopbackServer(family, serverWaiter);
        if (tcpServer->failed())
            return ::testing::AssertionFailure()
                   << "the server failed with error " << tcpServer->getErrorCode();
        // No accept is needed first, unlike for the pipe: a listening TCP socket completes
        // connections into its backlog.
        auto tcpClient = loopbackClient(family, tcpServer->getPort(), clientWaiter,
                                        readingBufferSize, writingBufferSize);
        ::testing::AssertionResult connected = connectWithin(*tcpClient);
        if (!connected)
            return connected;
        client = std::move(tcpClient);
        accepted = takeAccepted(*tcpServer);
    }
    // takeAccepted has already recorded a test failure if the accept itself failed; this makes
    // open() report it to its caller as well.
    if (accepted == nullptr)
        return ::testing::AssertionFailure() << "no connection was accepted";
    return ::testing::AssertionSuccess();
}

// thread is the last member declared, so the mutex, the condition and the flags exist before
// loop() uses them.
WorkerThread::WorkerThread() : thread([this] { loop(); }) {}

WorkerThread::~WorkerThread() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, or the worker could test its condition, miss the notification and
        // sleep forever while join() waits.
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void WorkerThread::start(std::function<void()> step) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // There is a single slot, not a queue: starting again before the worker has picked up the
        // last step replaces that step.
        job = std::move(step);
        // Set here rather than by the worker, so that a finish() called right after start() cannot
        // mistake a job not yet picked up for a finished one.
        busy = true;
    }
    changed.notify_all();
}

void WorkerThread::finish(const std::string& what, int seconds) {
    // Declared before the lock, so it is destroyed after it and covers the wait for the mutex too.
    // If nothing was started, the wait below returns at once.
    Watchdog deadline(seconds, what);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !busy; });
}

void WorkerThread::run(const std::string& what, std::function<void()> step) {
    start(std::move(step));
    finish(what);
}

void WorkerThread::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || job; });
        // Stopping counts only when no job is left, so a step handed over just before destruction
        // still runs.
        if (!job)
            return;
        std::function<void()> step = std::move(job);
        // A moved-from std::function has an unspecified state; clearing it keeps the wait above
        // from seeing the same job twice.
        job = nullptr;
        // The step runs unlocked so that other threads can call start() or finish() meanwhile.
        lock.unlock();
        step();
        lock.lock();
        // The lock is held from here until the next wait, by which time the local step is
        // destroyed. finish() therefore returns only after the step's captures are gone.
        busy = false;
        changed.notify_all();
    }
}

void interruptAFill(WorkerThread& worker, BlockingStream& stream) {
    // Starts as true so that the check below proves fill() returned false. The worker writes it
    // through a reference, so it is read only after finish().
    bool filled = true;
    worker.start([&] { filled = stream.fill(); });
    EXPECT_TRUE(stream.interrupt()) << GetLastError();
    worker.finish("the interrupted fill returning");
    EXPECT_FALSE(filled);
    EXPECT_TRUE(stream.isInterrupted());
    EXPECT_FALSE(stream.failed()) << stream.getErrorCode();
}

HelperProcess::HelperProcess(const std::string& program, const std::string& arguments,
                             HANDLE standardOutput) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    // A result equal to the buffer size means the path was cut off, so it is treated like a
    // failure.
    if (n == 0 || n >= MAX_PATH) {
        problem = "GetModuleFileNameA failed: " + std::to_string(GetLastError());
        return;
    }
    std::string path(self, n);
    // Keeps the directory with its separator: C:/build/tests.exe and helper.exe give
    // C:/build/helper.exe. Without a separator, npos + 1 wraps to 0 and only program remains.
    path = path.substr(0, path.find_last_of("\\/") + 1) + program;
    // The quotes keep a path with spaces together as the first argument. The arguments are
    // appended unchanged, so the caller must quote them where needed.
    std::string line = "\"" + path + "\"" + (arguments.empty() ? "" : " " + arguments);
    // No fault dialog and no critical-error box: a crashing helper ends at once. Children inherit
    // the error mode.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (standardOutput != nullptr) {
        // This flag replaces all three standard handles, so input and error are filled with this
        // process's own.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = standardOutput;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION info{};
    // Handles are inherited only when an output handle was given, since the helper could not use
    // it otherwise.
    if (!CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, standardOutput != nullptr, 0,
                        nullptr, nullptr, &startup, &info)) {
        problem = "could not start " + path + ": error " + std::to_string(GetLastError());
        return;
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
}

HelperProcess::~HelperProcess() {
    if (process == nullptr)
        return;
    // Allows 10 s, after which exitCode() terminates the helper; one that has already ended costs
    // no wait.
    exitCode(2 * waitLimitMs);
    CloseHandle(process);
}

long HelperProcess::exitCode(DWORD timeoutMs) {
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process, 99);
        // TerminateProcess only requests the end, so this gives the process up to 5 s to be really
        // gone.
        WaitForSingleObject(process, waitLimitMs);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // long has 32 bits on Windows, so a crash code such as 0xC0000005 comes out as -1073741819. An
    // exit code of 0xFFFFFFFF looks the same as a timeout.
    return static_cast<long>(code);
}

} // namespace ostrel::test
