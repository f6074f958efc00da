// soak: long runs of ostrel against the installed package, one scenario per call, one line of
// figures each (scripts/soak runs them all).
//
//   soak cycles <pipe|tcp> <count>      connect, exchange checksummed data, close; count times
//   soak teardown <count>               destroy connections with reads and writes in flight, in
//                                       every order (run it under Wine's heap checker)
//   soak hostile <count>                malformed and adversarial data-stream input from a peer
//   soak peers <pipe> <port> <seconds>  hostile peers and well-behaved clients against a
//                                       running echo_service
//
// Exit code 0 when the scenario's figures show no failure and every figure printed with a bound
// stays within it.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Bytes.h"

#include <winsock2.h>

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel::io;
using ostrel::test::varint;

namespace {

// Uses the steady clock, so a change of the system time during a long run cannot distort the
// printed duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's committed private memory and its peak, in bytes.
PROCESS_MEMORY_COUNTERS memory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

// The value of a handle made now: it grows only when the handle table keeps slots that were
// never released (GetProcessHandleCount answers 0 under Wine).
std::uintptr_t newHandleValue() {
    // Windows hands out handle values as multiples of 4 and reuses the slots of closed handles. If
    // every earlier handle was closed, this value stays about where it was. Each handle that is
    // kept pushes it up by about 4. The probe closes its own handle, so measuring adds nothing to
    // the growth.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto value = reinterpret_cast<std::uintptr_t>(h);
    CloseHandle(h);
    return value;
}

// Each byte is mixed in before the multiplication, so the result depends on the order of the bytes
// as well as their values. The unsigned overflow is intended and well defined. Reading through
// unsigned char matters: a signed char of 0x80 or more would sign-extend and change the upper bits
// too.
std::uint64_t checksum(const std::string& bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// Waits up to 10 s for a free instance, parked in the Waiter.
std::unique_ptr<BufferedStream> openPipe(const std::string& name, Waiter& waiter) {
    auto client = std::make_unique<LocalClientSocket>(name.c_str(), &waiter, 4096, 4096);
    // connect() answers false both while it is still trying and after a failure, so failed() has
    // to tell the two apart before the loop waits again. The stream works with the caller's Waiter
    // through a pointer, which is why callers declare the Waiter before the stream.
    while (!client->connector.connect(10000)) {
        if (client->failed())
            return nullptr;
        waiter.wait(1000);
    }
    return client;
}

std::unique_ptr<BufferedStream> openTcp(unsigned short port, Waiter& waiter) {
    auto client = std::make_unique<TCPClientSocket>(TCPClientSocket::str2address("127.0.0.1"), port,
                                                    &waiter, 4096, 4096);
    // Bounded in time, not in waits: other events of the Waiter may end many waits at once.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (!client->connector.connect()) {
        if (client->failed() || GetTickCount64() >= deadline)
            return nullptr;
        waiter.wait(100);
    }
    return client;
}

// ---- An echo server loop on a thread of its own (DataReader and DataWriter, called again).

class EchoConnection {
public:
    // In the initialiser list, stream names the raw pointer parameter, so reader and writer bind
    // to the object itself. The member unique_ptr takes ownership of the same object. Because it
    // is declared first, it is destroyed after the reader and writer that refer to the stream.
    explicit EchoConnection(BufferedStream* stream)
        : stream(stream), reader(*stream), writer(*stream) {}
    // Echoes as much as is possible without blocking. True means keep the connection and call
    // again after the next wait; false means destroy it. Each pass reads strings until the writer
    // is full or the input runs dry, then flushes. If the writer was full and the flush emptied
    // it, the loop goes round again, since more input may already be buffered and no new event
    // would announce it.
    bool serve() {
        for (;;) {
            bool notYet = false;
            while (!writer.isFull()) {
                if (!reader.readString(message)) {
                    notYet = reader.isUsable();
                    break;
                }
                writer.writeString(message);
            }
            // This comes before the check of the reader, so strings received ahead of the peer's
            // end of stream are still echoed before the connection is dropped. An unfinished flush
            // keeps the connection, even if the reader has ended; a later call takes it up again.
            if (writer.getBacklog() != 0 && !writer.flush())
                return !writer.failed();
            if (!reader.isUsable())
                return false;
            if (notYet)
                return true;
        }
    }

private:
    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
    std::string message;
};

// Runs the server on its own thread, so that cycles() can use blocking reads on the client side
// without starving the side that answers. The constructor returns only after the server is up or
// has failed, which ok tells. The destructor wakes the loop and joins it.
class EchoLoop {
public:
    EchoLoop(bool pipe, std::string name) : pipe(pipe), name(std::move(name)) {
        std::promise<bool> up;
        std::future<bool> started = up.get_future();
        thread = std::thread([this, &up] { run(up); });
        // Blocks until run() has called set_value. That keeps the local promise alive while the
        // thread uses it, and makes the thread's writes to port and stop visible here before
        // anyone reads them.
        ok = started.get();
    }
    ~EchoLoop() {
        stop.wake();
        thread.join();
    }
    bool ok = false;
    unsigned short port = 0;

private:
    void run(std::promise<bool>& up) {
        // Declared first so that it is destroyed last: the wake-up, the servers and the
        // connections all work with this Waiter. The connections are declared last and go first.
        Waiter waiter;
        WakeUp wakeUp(waiter);
        // Must be set before set_value below, because the destructor may use stop as soon as the
        // constructor has returned.
        stop = wakeUp.getLink();
        std::unique_ptr<LocalServerSocket> pipeServer;
        std::unique_ptr<TCPServerSocket> tcpServer;
        if (pipe) {
            pipeServer = std::make_unique<LocalServerSocket>(name.c_str(), &waiter);
        } else {
            tcpServer = std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, 0, &waiter);
            port = tcpServer->getPort();
        }
        // The cast gives both branches of the conditional the same base type, so the result is a
        // reference to the live server rather than a copy. It serves for the checks that do not
        // depend on the transport.
        Overlappable& server = pipe ? static_cast<Overlappable&>(*pipeServer) : *tcpServer;
        up.set_value(!server.failed() && !wakeUp.failed());
        std::vector<std::unique_ptr<EchoConnection>> connections;
        while (!wakeUp.collect()) {
            // Takes connections until accept() answers false, because one wake-up may stand for
            // several of them. False can also mean that the listener failed, which is checked
            // right after the loop.
            for (;;) {
                bool ready = pipe ? pipeServer->acceptor.accept() : tcpServer->acceptor.accept();
                if (!ready)
                    break;
                BufferedStream* s = pipe ? pipeServer->acceptor.getAcceptedBufferedStream(nullptr)
                                         : tcpServer->acceptor.getAcceptedBufferedStream(nullptr);
                connections.push_back(std::make_unique<EchoConnection>(s));
            }
            if (server.failed()) {
                std::printf("echo loop: server failed with %lu\n", server.getErrorCode());
                break;
            }
            for (std::size_t i = 0; i < connections.size();) {
                if (connections[i]->serve()) {
                    ++i;
                    continue;
                }
                // The last connection takes the slot of the finished one, and i stays put so that
                // the moved one is served in this same pass. With connections A, B, C and B
                // finished, C moves to index 1 and is served next. If the finished one is itself
                // the last, pop_back() destroys it.
                connections[i] = std::move(connections.back());
                connections.pop_back();
            }
            waiter.wait(-1);
        }
    }

    bool pipe;
    std::string name;
    WakeUp::Link stop;
    std::thread thread;
};

// The process id keeps names apart between soak processes running at once, and the counter keeps
// them apart within one. The counter is not synchronised; its callers all run on the main thread.
std::string uniqueName(const char* tag) {
    static int counter = 0;
    return std::string("ostrel-soak-") + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++counter);
}

// ---- cycles

// Growth bounds after the warm-up, from runs of up to 100,000 cycles per transport: no handle
// slot kept and 20-28 KiB of commit, flat after the first 20,000 cycles. A leak of one handle per
// cycle passes the handle bound after 16 cycles, one of 64 bytes per cycle the commit bound after
// 2,000.
constexpr long long handleSlotBound = 16;
constexpr long long commitBoundKiB = 128;

// Each cycle builds and destroys a Waiter, a client stream and a DataStream, while one EchoLoop
// lives through the whole run. Anything that either side keeps per cycle therefore adds up between
// the two measurements. A failed cycle is counted and the run goes on.
int cycles(bool pipe, long count) {
    std::string name = uniqueName("cycles");
    EchoLoop server(pipe, name);
    if (!server.ok) {
        std::printf("cycles %s: the server did not start\n", pipe ? "pipe" : "tcp");
        return 1;
    }
    // The fixed seed gives the same sequence of payload sizes and bytes in every run, so figures
    // can be compared between runs.
    std::mt19937 rng(12345);
    long failures = 0;
    unsigned long long sent = 0, verified = 0;
    std::uintptr_t handleBefore = 0;
    SIZE_T commitBefore = 0;
    // First-use allocations fall before the baseline and do not count as growth. A count of 2,000
    // gives a warm-up of 100 cycles, a count of 500 gives 50, and below 10 the baseline is taken
    // before the first cycle.
    long warmUp = std::min(100L, count / 10);
    auto started = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (i == warmUp) {
            handleBefore = newHandleValue();
            commitBefore = memory().PagefileUsage;
        }
        Waiter waiter;
        std::unique_ptr<BufferedStream> stream =
            pipe ? openPipe(name, waiter) : openTcp(server.port, waiter);
        if (!stream) {
            ++failures;
            continue;
        }
        DataStream data(*stream);
        std::string payload(1 + rng() % 9000, '\0');
        for (char& c : payload)
            c = static_cast<char>(rng());
        std::uint64_t sum = checksum(payload);
        // Counted before the exchange is known to succeed, while verified grows only at the end of
        // a good cycle. The difference is therefore the payload of the cycles that broke off,
        // printed as bytes lost. A cycle that never connected adds to neither.
        sent += payload.size();
        data.writeString(payload);
        // The checksum travels as a second string. Its echo shows that the stream is still in step
        // after the payload, not just that the payload survived.
        data.writeString(std::to_string(sum));
        if (!data.flush()) {
            ++failures;
            continue;
        }
        std::string echo = data.readString();
        std::string echoSum = data.readString();
        if (!data.isUsable() || checksum(echo) != sum || echoSum != std::to_string(sum)) {
            ++failures;
            continue;
        }
        verified += echo.size();
    }
    double seconds = secondsSince(started);
    std::uintptr_t handleAfter = newHandleValue();
    SIZE_T commitAfter = memory().PagefileUsage;
    // The signed conversion lets a value lower than the baseline count as negative growth instead
    // of wrapping to a huge number. Dividing by 4 turns handle values into slots: from 0x1A4 to
    // 0x1E8 is 68, so 17 slots, one over the bound of 16.
    long long handleGrowth =
        (static_cast<long long>(handleAfter) - static_cast<long long>(handleBefore)) / 4;
    long long commitGrowth =
        static_cast<long long>(commitAfter) - static_cast<long long>(commitBefore);
    const bool handlesOk = handleGrowth <= handleSlotBound;
    // The division drops the fraction of a KiB, so growth of up to 132,095 bytes still counts as
    // 128 KiB and passes.
    const bool commitOk = commitGrowth / 1024 <= commitBoundKiB;
    std::printf("cycles %s: %ld connect-exchange-close cycles, %ld failures, %llu bytes lost, "
                "handle-slot growth %lld (bound %lld%s), commit growth %lld KiB "
                "(bound %lld KiB%s), %.1f s\n",
                pipe ? "pipe" : "tcp", count, failures, sent - verified, handleGrowth,
                handleSlotBound, handlesOk ? "" : ": EXCEEDED", commitGrowth / 1024, commitBoundKiB,
                commitOk ? "" : ": EXCEEDED", seconds);
    return failures == 0 && sent == verified && handlesOk && commitOk ? 0 : 1;
}

// ---- teardown

// A connected pair of streams; each may get a read and a write in flight.
struct Pair {
    std::unique_ptr<BufferedStream> server, client;
};

// Parks a read (the peer sends nothing) and a write that the peer does not take; true when the
// write is still in flight (a socket's buffers may take several MB at once).
bool putInFlight(BufferedStream& stream, std::unique_ptr<DataReader>& reader,
                 std::unique_ptr<DataWriter>& writer) {
    // Both objects go to the caller's pointers so that they outlive this call; the caller decides
    // when they are destroyed.
    reader = std::make_unique<DataReader>(stream);
    writer = std::make_unique<DataWriter>(stream);
    std::string s;
    reader->readString(s);
    static const std::string block(64 * 1024, 'x');
    // At most 512 blocks of 64 KiB, 32 MiB in all, are offered. A flush that answers false without
    // a failure means that the write is parked, which is the state wanted here. If everything was
    // taken, the answer is false and the teardown goes ahead without a write in flight.
    for (int i = 0; i < 512; ++i) {
        writer->writeString(block);
        if (!writer->flush())
            return !writer->failed();
    }
    return false;
}

int teardown(long count) {
    // One Waiter serves all the iterations, so anything that a destroyed object left behind in it
    // would be met by the waits of the following ones.
    Waiter waiter;
    std::string name = uniqueName("teardown");
    long inFlightWrites = 0, setupFailures = 0;
    std::vector<int> order = {0, 1, 2, 3, 4};
    auto started = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        bool pipe = i % 2 == 0;
        // Objects: 0 listener (accept pending), 1 and 2 the first pair's server and client (the
        // server with a read and a write in flight), 3 and 4 the second pair's (the client so).
        std::unique_ptr<LocalServerSocket> pipeServer;
        std::unique_ptr<TCPServerSocket> tcpServer;
        Pair pairs[2];
        if (pipe)
            pipeServer = std::make_unique<LocalServerSocket>(name.c_str(), &waiter);
        else
            tcpServer = std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, 0, &waiter);
        bool ok = true;
        for (Pair& p : pairs) {
            if (pipe) {
                // The client connects from this same thread, so nobody else could start the accept
                // while openPipe() waits. Its outcome is picked up by the loop below. TCP needs no
                // such call, because the system completes connections into the listener's backlog
                // by itself.
                pipeServer->acceptor.accept();
                p.client = openPipe(name, waiter);
            } else {
                p.client = openTcp(tcpServer->getPort(), waiter);
            }
            // Bounded in time: the client's events in the same Waiter may end many waits at once.
            const ULONGLONG deadline = GetTickCount64() + 10000;
            while (p.client && GetTickCount64() < deadline) {
                bool ready = pipe ? pipeServer->acceptor.accept() : tcpServer->acceptor.accept();
                if (ready) {
                    p.server.reset(pipe ? pipeServer->acceptor.getAcceptedBufferedStream(nullptr)
                                        : tcpServer->acceptor.getAcceptedBufferedStream(nullptr));
                    break;
                }
                waiter.wait(100);
            }
            ok = ok && p.client && p.server;
        }
        if (!ok) {
            ++setupFailures;
            continue;
        }
        // The next accept is left pending.
        if (pipe)
            pipeServer->acceptor.accept();
        else
            tcpServer->acceptor.accept();
        std::unique_ptr<DataReader> readers[2];
        std::unique_ptr<DataWriter> writers[2];
        inFlightWrites += putInFlight(*pairs[0].server, readers[0], writers[0]) ? 1 : 0;
        inFlightWrites += putInFlight(*pairs[1].client, readers[1], writers[1]) ? 1 : 0;
        // The readers and writers refer to the streams, so they must go before any stream does.
        // What follows destroys only the five objects whose order is being varied.
        readers[0].reset();
        readers[1].reset();
        writers[0].reset();
        writers[1].reset();
        for (int object : order) {
            switch (object) {
            case 0:
                // Only one of the two listeners exists in an iteration; resetting the empty
                // pointer does nothing.
                pipeServer.reset();
                tcpServer.reset();
                break;
            case 1:
                pairs[0].server.reset();
                break;
            case 2:
                pairs[0].client.reset();
                break;
            case 3:
                pairs[1].server.reset();
                break;
            case 4:
                pairs[1].client.reset();
                break;
            }
        }
        // Each order is used once over a pipe and once over TCP.
        if (i % 2 == 1 && !std::next_permutation(order.begin(), order.end()))
            std::sort(order.begin(), order.end());
    }
    std::printf("teardown: %ld teardowns (%ld of the 120 orders of 5 objects, each over a pipe "
                "and TCP), %ld of %ld writes still in flight, %ld set-up failures, %.1f s\n",
                count, std::min(120L, (count + 1) / 2), inFlightWrites, 2 * count, setupFailures,
                secondsSince(started));
    // The number of writes in flight is only reported, since it depends on how much the system
    // buffers. Damage done by a teardown shows as a crash or through a heap checker, not in this
    // result.
    return setupFailures == 0 ? 0 : 1;
}

// ---- hostile input

std::string hostileInput(std::mt19937_64& rng, unsigned long long limit) {
    std::string in;
    switch (rng() % 8) {
    case 0: // random bytes
        for (unsigned n = rng() % 64; n > 0; --n)
            in.push_back(static_cast<char>(rng()));
        break;
    case 1: // well-formed strings, cut anywhere
        for (int n = 1 + rng() % 4; n > 0; --n)
            in += varint(rng() % 300) + std::string(rng() % 300, 'a');
        // The new size may be anything from 0 to the full length, both included, so a cut can fall
        // inside a length, inside the text, or nowhere.
        in.resize(rng() % (in.size() + 1));
        break;
    case 2: // over-long lengths: ten or more continuation bytes
        in.assign(10 + rng() % 6, static_cast<char>(0x80 | (rng() & 0x7F)));
        break;
    case 3: // a string longer than the limit, or far longer
        in = varint(rng() % 2 ? limit + 1 + rng() % 1000 : ~0ull - rng() % 1000);
        break;
    // The announced length lies between limit - 999 and limit, so it must be accepted. The body is
    // then either limit bytes, with any surplus read as the next items, or a third of that, which
    // ends the stream inside the string.
    case 4: // a large string within the limit, whole or truncated
        in = varint(limit - rng() % 1000);
        in += std::string(static_cast<std::size_t>(rng() % 2 ? limit : limit / 3), 'b');
        break;
    // The exponent runs from 7 to 63 in steps of 7, and the value is that power of two or one
    // less. The pair 127 and 128, for instance, sits where a length grows from one 7-bit group to
    // two.
    case 5: // lengths at the edges of the format
        in = varint((1ull << (7 * (1 + rng() % 9))) - rng() % 2);
        break;
    // The items follow the order in which hostile() reads: a string, a length, a 32-bit number,
    // then a bool. The last byte is between 2 and 251. The zero bytes give the same number in
    // either byte order.
    case 6: // a bool other than 0 or 1 among good values
        in = varint(3) + "abc" + varint(5) + std::string(4, '\0') + std::string(1, 2 + rng() % 250);
        break;
    default: // nothing at all
        break;
    }
    return in;
}

// Hands inputs to a peer thread that writes each to its pipe end and closes it.
class Peer {
public:
    // The writing needs its own thread: an input can be over 1 MiB and the pipe buffers are 4,096
    // bytes, so a write from the reading thread would block with nobody left to read. The thread
    // member is declared last, so the mutex, the condition and the queue exist before run()
    // starts.
    Peer() : thread([this] { run(); }) {}
    ~Peer() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            over = true;
        }
        changed.notify_all();
        thread.join();
    }
    // Takes over the pipe handle: run() closes it after writing, and the caller must not use it
    // again.
    void send(HANDLE pipe, std::string bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back({pipe, std::move(bytes)});
        changed.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return over || !jobs.empty(); });
            // An empty queue here means that over is set. Jobs still queued at that moment are
            // carried out first, so their handles get closed too.
            if (jobs.empty())
                return;
            auto job = std::move(jobs.front());
            jobs.erase(jobs.begin());
            // Unlocked before the write, which can block until the reader makes room; send() would
            // otherwise block with it.
            lock.unlock();
            DWORD written = 0;
            if (!job.second.empty())
                WriteFile(job.first, job.second.data(), static_cast<DWORD>(job.second.size()),
                          &written, nullptr);
            // Closing the handle is what gives the reader its end of stream. It happens even when
            // the write failed, as it does when the reading side has rejected the input and closed
            // its end first.
            CloseHandle(job.first);
        }
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<HANDLE, std::string>> jobs;
    bool over = false;
    std::thread thread;
};

int hostile(long count) {
    const unsigned long long limit = 1ull << 20;
    std::mt19937_64 rng(777);
    Peer peer;
    std::map<std::string, long> outcomes;
    long hangs = 0, items = 0;
    // The peak is a high-water mark of the whole process and never falls, so the later subtraction
    // cannot go below zero. It also catches a brief large allocation that current usage would
    // miss.
    SIZE_T peakBefore = memory().PeakPagefileUsage;
    auto started = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        std::string path = "\\\\.\\pipe\\" + uniqueName("hostile");
        HANDLE server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                         4096, 0, nullptr);
        // The client can open the pipe as soon as the instance exists, without a pending connect
        // on the server side. This end is opened without the overlapped flag, so the peer thread's
        // WriteFile blocks until it is done.
        HANDLE client = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
            outcomes["pipe set-up failed"] += 1;
            if (server != INVALID_HANDLE_VALUE)
                CloseHandle(server);
            if (client != INVALID_HANDLE_VALUE)
                CloseHandle(client);
            continue;
        }
        Waiter waiter;
        // From here the stream works with the server end and the peer thread gets the client end;
        // this function closes neither. The stream is declared after the Waiter and so is
        // destroyed before it.
        BufferedStream stream(std::make_unique<EventFactory>(), &waiter, server, 4096, 4096);
        peer.send(client, hostileInput(rng, limit));
        std::string outcome;
        if (i % 2 == 0) {
            DataReader reader(stream);
            reader.setMaxStringLength(limit);
            for (int op = 0; outcome.empty(); ++op) {
                std::string s;
                unsigned long long n = 0;
                std::uint32_t u = 0;
                bool b = false;
                bool done = op % 4 == 0   ? reader.readString(s)
                            : op % 4 == 1 ? reader.readLength(n)
                            : op % 4 == 2 ? reader.readUInt32(u)
                                          : reader.readBool(b);
                if (done) {
                    ++items;
                } else if (!reader.isUsable()) {
                    outcome = reader.isEndOfStream()
                                  ? "end of stream"
                                  : "error " + std::to_string(reader.getErrorCode());
                } else if (!waiter.wait(5000)) {
                    outcome = "hang";
                    ++hangs;
                }
            }
        } else {
            DataStream data(stream);
            data.setMaxStringLength(limit);
            // A blocking read that sees nothing for 5 s is a hang: the interrupt ends it.
            std::atomic<bool> finished{false};
            HANDLE over = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            // One guard covers all the reads of an input, so its 5 s run from here until the loop
            // ends. It uses data from a second thread, hence the join before data goes out of
            // scope.
            std::thread guard([&] {
                if (WaitForSingleObject(over, 5000) != WAIT_OBJECT_0)
                    data.interrupt();
            });
            for (int op = 0; data.isUsable(); ++op) {
                if (op % 4 == 0)
                    data.readString();
                else if (op % 4 == 1)
                    data.readLength();
                else if (op % 4 == 2)
                    data.readUInt32();
                else
                    data.readBool();
                items += data.isUsable() ? 1 : 0;
            }
            // The order matters: the event releases the guard, the join makes sure that it no
            // longer uses the handle or data, and only then is the handle closed.
            SetEvent(over);
            guard.join();
            CloseHandle(over);
            if (data.isInterrupted()) {
                outcome = "hang";
                ++hangs;
            } else {
                outcome = data.isEndOfStream() ? "end of stream"
                                               : "error " + std::to_string(data.getErrorCode());
            }
        }
        outcomes[outcome] += 1;
    }
    SIZE_T peakGrowth = memory().PeakPagefileUsage - peakBefore;
    std::string seen;
    for (auto& o : outcomes)
        seen += (seen.empty() ? "" : ", ") + o.first + ": " + std::to_string(o.second);
    // Each reader may hold a string of the limit and its copy, plus a buffer-full.
    const bool peakOk = peakGrowth < 8 * limit;
    std::printf("hostile input: %ld inputs (half DataReader, half DataStream), 0 crashes, %ld "
                "hangs (bound 0), %ld items read, peak commit growth %llu KiB (bound %llu KiB%s) "
                "with a string limit of %llu KiB, outcomes: %s, %.1f s\n",
                count, hangs, items, static_cast<unsigned long long>(peakGrowth) / 1024,
                8 * limit / 1024, peakOk ? "" : ": EXCEEDED", limit / 1024, seen.c_str(),
                secondsSince(started));
    return hangs == 0 && peakOk ? 0 : 1;
}

// ---- hostile peers against a running echo_service

struct PeerCounts {
    // Shared by all the threads, hence atomic. Probes and silent clients are counted as attempts,
    // even when the connection was refused; half-closers, floods and resets are counted only once
    // connected. Only served and failed decide the exit code.
    std::atomic<long> served{0}, failed{0}, probes{0}, silent{0}, halfClosers{0}, floods{0},
        resets{0};
};

SOCKET rawTcp(unsigned short port) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0x80);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Bounds each recv() to 10 s, so a service that stops answering yields a short echo instead of
    // a thread that never ends.
    DWORD ms = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    return s;
}

bool sendAll(SOCKET s, const std::string& b) {
    for (std::size_t done = 0; done < b.size();) {
        int n = send(s, b.data() + done, static_cast<int>(b.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns fewer bytes than asked for when the peer closes, the connection fails or the receive
// timeout passes; the caller judges by comparing the content.
std::string receiveAll(SOCKET s, std::size_t size) {
    std::string b(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        int n = recv(s, &b[done], static_cast<int>(size - done), 0);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    b.resize(done);
    return b;
}

void hostileActions(const std::string& pipe, unsigned short port, PeerCounts& counts,
                    std::atomic<bool>& over, unsigned seed) {
    std::mt19937 rng(seed);
    std::string path = "\\\\.\\pipe\\" + pipe;
    std::vector<SOCKET> silent;
    while (!over) {
        switch (rng() % 6) {
        case 0: { // a pipe probe: open and close at once
            HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            counts.probes += 1;
            break;
        }
        case 1: { // a TCP probe
            SOCKET s = rawTcp(port);
            if (s != INVALID_SOCKET)
                closesocket(s);
            counts.probes += 1;
            break;
        }
        case 2: // connects and never sends (held until the end)
            // At most 50 per thread, so the four hostile threads hold up to 200 idle connections
            // open. After that this action does nothing.
            if (silent.size() < 50) {
                SOCKET s = rawTcp(port);
                if (s != INVALID_SOCKET)
                    silent.push_back(s);
                counts.silent += 1;
            }
            break;
        case 3: { // half-closer: sends, shuts down its side, reads every echo
            SOCKET s = rawTcp(port);
            if (s == INVALID_SOCKET)
                break;
            std::string sent = varint(5) + "hello" + varint(0) + varint(3) + "end";
            sendAll(s, sent);
            shutdown(s, SD_SEND);
            // Asks for one byte more than was sent. A surplus byte would make the comparison fail,
            // and otherwise the call goes on until the service closes its side or the timeout
            // passes.
            std::string echo = receiveAll(s, sent.size() + 1);
            counts.halfClosers += 1;
            if (echo != sent)
                counts.failed += 1;
            closesocket(s);
            break;
        }
        case 4: { // flood that never reads
            SOCKET s = rawTcp(port);
            if (s == INVALID_SOCKET)
                break;
            // Without this, send() would block once the service stops reading because its echoes
            // are not taken, and the thread would not see over. Now the first send that finds no
            // room ends the flood, and the socket is closed with echoes unread.
            u_long nonBlocking = 1;
            ioctlsocket(s, FIONBIO, &nonBlocking);
            std::string block = varint(60000) + std::string(60000, 'f');
            for (int i = 0; i < 64; ++i)
                if (send(s, block.data(), static_cast<int>(block.size()), 0) <= 0)
                    break;
            closesocket(s);
            counts.floods += 1;
            break;
        }
        default: { // reset in the middle of a string
            SOCKET s = rawTcp(port);
            if (s == INVALID_SOCKET)
                break;
            sendAll(s, varint(1000) + std::string(400, 'r'));
            // Lingering for zero seconds makes closesocket() reset the connection instead of
            // closing it in order. The service has by then been promised 1,000 bytes and sent 400.
            linger hard{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
            closesocket(s);
            counts.resets += 1;
            break;
        }
        }
    }
    for (SOCKET s : silent)
        closesocket(s);
}

void wellBehaved(const std::string& pipe, unsigned short port, PeerCounts& counts,
                 std::atomic<bool>& over, bool usePipe) {
    Waiter waiter;
    for (unsigned round = 0; !over; ++round) {
        std::unique_ptr<BufferedStream> stream =
            usePipe ? openPipe(pipe, waiter) : openTcp(port, waiter);
        if (!stream) {
            counts.failed += 1;
            continue;
        }
        DataStream data(*stream);
        for (int i = 0; i < 20 && !over; ++i) {
            // The round and message numbers make each text on this connection different, so a late
            // or repeated echo does not pass for the right one. The padding grows from 0 to 190
            // bytes.
            std::string message = "round " + std::to_string(round) + " message " +
                                  std::to_string(i) + std::string(i * 10, 'w');
            data.writeString(message);
            if (!data.flush() || data.readString() != message || !data.isUsable()) {
                counts.failed += 1;
                break;
            }
            counts.served += 1;
        }
    }
}

int peers(const std::string& pipe, unsigned short port, double seconds) {
    // rawTcp() and the socket calls around it use Winsock directly, so it must be started before
    // the threads are.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    PeerCounts counts;
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back(hostileActions, pipe, port, std::ref(counts), std::ref(over), i + 1);
    for (bool usePipe : {true, false})
        threads.emplace_back(wellBehaved, pipe, port, std::ref(counts), std::ref(over), usePipe);
    Sleep(static_cast<DWORD>(seconds * 1000)); // the run's length, not a synchronisation
    over = true;
    for (auto& t : threads)
        t.join();
    std::printf("hostile peers: %ld well-behaved exchanges served, %ld failed, while %ld probes, "
                "%ld silent clients, %ld half-closers, %ld floods that never read, %ld resets "
                "mid-string, %.0f s\n",
                counts.served.load(), counts.failed.load(), counts.probes.load(),
                counts.silent.load(), counts.halfClosers.load(), counts.floods.load(),
                counts.resets.load(), seconds);
    // Requiring at least one served exchange keeps a run in which the well-behaved clients got
    // nothing done from passing.
    return counts.failed == 0 && counts.served > 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: soak cycles <pipe|tcp> <count> | teardown <count> | hostile "
                         "<count> | peers <pipe> <port> <seconds>\n");
    // Differs from the 1 of a failed scenario, so a calling script can tell a wrong call from a
    // bad result.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    std::string scenario = argv[1];
    if (scenario == "cycles" && argc > 3)
        return cycles(std::strcmp(argv[2], "pipe") == 0, std::atol(argv[3]));
    if (scenario == "teardown")
        return teardown(std::atol(argv[2]));
    if (scenario == "hostile")
        return hostile(std::atol(argv[2]));
    if (scenario == "peers" && argc > 4)
        return peers(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), std::atof(argv[4]));
    return usage();
}
