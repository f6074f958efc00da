// scale-<transport>-<N>: one server loop on one thread serving N connections at once (N = 1,
// 64, 256, 1000), each doing ping-pong with a small data-stream string (a one-byte length and 32
// bytes): the client sends it, the server echoes it, the client checks the echo and sends the
// next. The figure is round trips per second over all connections; the count is the total number
// of round trips, shared out evenly.
//
// The clients are the same for every server and every N, so that the curve shows the server
// loop alone: raw Win32 on two threads (one at N = 1), each driving its share of connections
// through one I/O completion port, connected as a burst before the clock starts. Clients whose
// number of threads grew with N would add their own wineserver traffic to the curve: under Wine
// every thread's requests queue at one server process.
//
// scale-<transport>-1000-timers: the same at N = 1000 with an idle Timer per server connection,
// re-armed on every string it receives (ostrel only).
//
// sparse-<transport>-<N>: one loop with N connections (10,000 pipes, 9,000 TCP connections), of
// which 100 do the same ping-pong and the others are idle with a read parked; the figure is round
// trips per second of the 100. ostrel serves what Waiter::nextReady reports; "raw" is the same
// 100 connections alone, served the same way; ostrel-walk calls every connection after each
// wait, as a loop that is not told what fired must.
//
// sparse-idle-pipe-10000: the sparse pipe row served by handlers (every connection reading on
// and queueing its echoes, Waiter::run()), with an idle time-out on every connection (60 s,
// restarted by every byte); its raw column is the sparse pipe row itself, in the same run; asio
// serves the sparse row with a steady_timer per connection, restarted by every message.
//
// active-<transport>-<N>: the sparse rows' loop with all N connections doing ping-pong; ostrel
// served by nextReady, ostrel-walk and asio as there (bench_scale has no hand-written server).
// The clock stops once every round trip is echoed, for asio too.
//
// ostrel: the server uses DataReader and DataWriter in one Waiter. asio: one io_context on the
// server thread; asio has no named-pipe server, so pipe instances are made with the raw calls
// and handed to stream_handles.
#include "bench_common.h"

#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/Timer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using bench::Transport;

constexpr std::size_t messageSize = 32;
constexpr std::size_t frameSize = messageSize + 1;
constexpr unsigned clientThreadCount = 2;
// The sparse rows' connections: under Wine every socket holds a file descriptor in the program
// and in the wineserver (both ends here, so two per connection), and the descriptor limit of the
// machine (ulimit -n, 20,000 here) stops TCP first; pipes hold none.
constexpr unsigned sparsePipes = 10000;
constexpr unsigned sparseSockets = 9000;

const char* messageAt(long long i) {
    return reinterpret_cast<const char*>(bench::pattern()) +
           (static_cast<std::size_t>(i) * messageSize) % bench::period();
}

// ---- The clients

// One client connection: trips round trips, each echo checked. Its write and its read are in
// flight at most once each; the connection closes once both have ended after its last trip.
struct RawPing {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool socket = false;
    long long trips = 0, seed = 0, done = 0;
    OVERLAPPED writeRecord{}, readRecord{};
    bool writing = false, reading = false;
    std::size_t received = 0;
    char frame[frameSize];
    char echo[frameSize];

    void send() {
        frame[0] = static_cast<char>(messageSize);
        std::memcpy(frame + 1, messageAt(seed + done), messageSize);
        writeRecord = OVERLAPPED{};
        bool ok;
        if (socket) {
            // Overlapped WriteFile stalls on sockets under Wine once the send buffer fills.
            WSABUF data{frameSize, frame};
            ok = WSASend(reinterpret_cast<SOCKET>(handle), &data, 1, nullptr, 0, &writeRecord,
                         nullptr) == 0 ||
                 WSAGetLastError() == WSA_IO_PENDING;
        } else {
            ok = WriteFile(handle, frame, frameSize, nullptr, &writeRecord) ||
                 GetLastError() == ERROR_IO_PENDING;
        }
        bench::check(ok, "client send", GetLastError());
        writing = true;
    }
    void receive() {
        readRecord = OVERLAPPED{};
        bool ok;
        if (socket) {
            WSABUF data{static_cast<ULONG>(frameSize - received), echo + received};
            DWORD flags = 0;
            ok = WSARecv(reinterpret_cast<SOCKET>(handle), &data, 1, nullptr, &flags, &readRecord,
                         nullptr) == 0 ||
                 WSAGetLastError() == WSA_IO_PENDING;
        } else {
            ok = ReadFile(handle, echo + received, static_cast<DWORD>(frameSize - received),
                          nullptr, &readRecord) ||
                 GetLastError() == ERROR_IO_PENDING;
        }
        bench::check(ok, "client receive", GetLastError());
        reading = true;
    }
    // Starts the next round trip once the last one has ended; false once the connection is done.
    bool next() {
        if (writing || reading)
            return true;
        if (received == frameSize) {
            bench::check(std::memcmp(echo, frame, frameSize) == 0, "echo check");
            received = 0;
            ++done;
        }
        if (done == trips) {
            if (socket)
                closesocket(reinterpret_cast<SOCKET>(handle));
            else
                CloseHandle(handle);
            return false;
        }
        send();
        receive();
        return true;
    }
    // Takes one completion; false once the connection is done.
    bool complete(OVERLAPPED* record, DWORD bytes) {
        if (record == &writeRecord) {
            bench::check(bytes == frameSize, "client send size", bytes);
            writing = false;
        } else {
            bench::check(bytes > 0, "client receive: the server closed");
            reading = false;
            received += bytes;
            if (received < frameSize)
                receive();
        }
        return next();
    }
};

void connectClient(RawPing& ping, Transport transport, const std::string& pipe,
                   unsigned short port) {
    if (transport == Transport::tcp) {
        SOCKET s = bench::rawSocket();
        sockaddr_in address = bench::loopback(port);
        bench::check(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                     "client connect", WSAGetLastError());
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        ping.handle = reinterpret_cast<HANDLE>(s);
        ping.socket = true;
        return;
    }
    std::string path = "\\\\.\\pipe\\" + pipe;
    for (int attempt = 0;; ++attempt) {
        ping.handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (ping.handle != INVALID_HANDLE_VALUE)
            return;
        DWORD e = GetLastError();
        bench::check((e == ERROR_PIPE_BUSY || e == ERROR_FILE_NOT_FOUND) && attempt < 100000,
                     "client pipe open", e);
        if (e == ERROR_PIPE_BUSY)
            WaitNamedPipeA(path.c_str(), 1000);
        else
            Sleep(0); // the server offers its next instance once it has taken this one
    }
}

// Connects every client, then lets them start their exchanges together and waits until every
// round trip is done. Idle clients connect among the others (spread evenly in the order of
// connection) and stay open, doing nothing, until their thread's active clients are done.
class Clients {
public:
    Clients(Transport transport, const std::string& pipe, unsigned short port, unsigned connections,
            long long trips, unsigned idle = 0)
        : start(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        bench::check(start != nullptr, "CreateEventA", GetLastError());
        unsigned threadCount = std::min(connections, clientThreadCount);
        for (unsigned t = 0; t < threadCount; ++t) {
            unsigned share = connections / threadCount + (t < connections % threadCount ? 1 : 0);
            unsigned idleShare = idle / threadCount + (t < idle % threadCount ? 1 : 0);
            long long firstSeed = static_cast<long long>(t) * connections * trips;
            threads.emplace_back(
                [=] { run(transport, pipe, port, share, idleShare, trips, firstSeed); });
        }
    }
    ~Clients() {
        for (auto& t : threads)
            t.join();
        CloseHandle(start);
    }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    void awaitConnected(unsigned connections) const {
        while (connected < connections)
            Sleep(1);
    }
    void go() { SetEvent(start); }

private:
    void run(Transport transport, const std::string& pipe, unsigned short port,
             unsigned connections, unsigned idle, long long trips, long long firstSeed) {
        HANDLE completions = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        bench::check(completions != nullptr, "CreateIoCompletionPort", GetLastError());
        const unsigned total = connections + idle;
        const unsigned stride = connections > 0 ? total / connections : 1;
        std::vector<RawPing> pings(total);
        std::vector<bool> busy(total, false);
        for (unsigned i = 0, assigned = 0; i < total; ++i) {
            RawPing& ping = pings[i];
            busy[i] = i % stride == 0 && assigned < connections;
            assigned += busy[i];
            ping.trips = trips;
            ping.seed = firstSeed + i * trips;
            connectClient(ping, transport, pipe, port);
            bench::check(CreateIoCompletionPort(ping.handle, completions, i, 0) == completions,
                         "CreateIoCompletionPort", GetLastError());
            ++connected;
        }
        bench::check(WaitForSingleObject(start, 60000) == WAIT_OBJECT_0, "start line");
        unsigned active = 0;
        for (unsigned i = 0; i < total; ++i)
            if (busy[i])
                active += pings[i].next();
        OVERLAPPED_ENTRY entries[64];
        while (active > 0) {
            ULONG n = 0;
            bench::check(GetQueuedCompletionStatusEx(completions, entries, 64, &n, INFINITE, FALSE),
                         "GetQueuedCompletionStatusEx", GetLastError());
            for (ULONG i = 0; i < n; ++i) {
                RawPing& ping = pings[entries[i].lpCompletionKey];
                bench::check(entries[i].lpOverlapped->Internal == 0, "client transfer",
                             static_cast<unsigned long>(entries[i].lpOverlapped->Internal));
                if (!ping.complete(entries[i].lpOverlapped, entries[i].dwNumberOfBytesTransferred))
                    --active;
            }
        }
        for (unsigned i = 0; i < total; ++i)
            if (!busy[i]) {
                if (pings[i].socket)
                    closesocket(reinterpret_cast<SOCKET>(pings[i].handle));
                else
                    CloseHandle(pings[i].handle);
            }
        CloseHandle(completions);
    }

    HANDLE start;
    std::atomic<unsigned> connected{0};
    std::vector<std::thread> threads;
};

// ---- ostrel

// One server connection: echoes every string it receives; false once the client has gone. Once
// it has echoed everything it held it sets deferred instead of reading again at once: the client
// answers only after the echo, so that read would be left in flight, and a read that completes
// in flight costs the loop's thread more server requests under Wine than one that finds its
// bytes. The loop reads in its next pass, without waiting in between (as a stream served by
// handlers does by itself once its data handler has answered).
class OstrelEcho {
public:
    OstrelEcho(ostrel::io::BufferedStream* stream, ostrel::io::Waiter& waiter, bool timed,
               long long* echoed = nullptr)
        : stream(stream), reader(*stream), writer(*stream), echoed(echoed) {
        // What the Waiter reports for the stream's buffers.
        stream->setContext(this);
        if (timed) {
            idle = std::make_unique<ostrel::io::Timer>(waiter);
            idle->start(idleMs);
        }
    }
    bool serve(bool& deferred) {
        if (reader.isWaiting() && (writer.getBacklog() == 0 || writer.isWaiting()))
            return true;
        bool served = false;
        for (;;) {
            if (served && reader.getHeldCount() == 0) {
                deferred = true;
                break;
            }
            if (!reader.readString(message))
                break;
            served = true;
            writer.writeString(message);
            if (echoed)
                ++*echoed;
            if (idle)
                idle->start(idleMs);
        }
        if (writer.getBacklog() != 0 && !writer.flush() && writer.failed())
            return false;
        return reader.isUsable();
    }

private:
    static constexpr unsigned long idleMs = 60000;
    std::unique_ptr<ostrel::io::BufferedStream> stream;
    ostrel::io::DataReader reader;
    ostrel::io::DataWriter writer;
    std::unique_ptr<ostrel::io::Timer> idle;
    std::string message;
    long long* echoed;

public:
    bool gone = false; // the client has closed (sparse loops)
};

// The ostrel server of a row: a pipe server with instances offered, or a TCP server on a free
// port of the loopback address, and its accept, which hands out the next client or null.
struct OstrelServer {
    OstrelServer(Transport transport, const char* name, ostrel::io::Waiter& waiter,
                 unsigned instances)
        : pipe(bench::pipeName(name)) {
        if (transport == Transport::pipe) {
            pipeServer =
                std::make_unique<ostrel::io::LocalServerSocket>(pipe.c_str(), &waiter, instances);
        } else {
            tcpServer = std::make_unique<ostrel::io::TCPServerSocket>(INADDR_LOOPBACK, 0, &waiter);
            bench::check(!tcpServer->failed(), "TCPServerSocket", tcpServer->getErrorCode());
            port = tcpServer->getPort();
        }
    }

    ostrel::io::BufferedStream* accept() {
        bool ready = pipeServer ? pipeServer->acceptor.accept() : tcpServer->acceptor.accept();
        ostrel::io::Overlappable& server =
            pipeServer ? static_cast<ostrel::io::Overlappable&>(*pipeServer) : *tcpServer;
        bench::check(!server.failed(), "ostrel accept", server.getErrorCode());
        if (!ready)
            return nullptr;
        return pipeServer ? pipeServer->acceptor.getAcceptedBufferedStream(nullptr)
                          : tcpServer->acceptor.getAcceptedBufferedStream(nullptr);
    }

    // Stops listening once every client is in.
    void close() {
        pipeServer.reset();
        tcpServer.reset();
    }

    std::string pipe;
    unsigned short port = 0;
    std::unique_ptr<ostrel::io::LocalServerSocket> pipeServer;
    std::unique_ptr<ostrel::io::TCPServerSocket> tcpServer;
};

double scaleOstrel(Transport transport, unsigned connections, bool timed, long long count) {
    long long trips = std::max(1LL, count / connections);
    ostrel::io::Waiter waiter;
    OstrelServer server(transport, "scale", waiter, 1);

    Clients clients(transport, server.pipe, server.port, connections, trips);
    std::vector<std::unique_ptr<OstrelEcho>> echoes;
    while (echoes.size() < connections) {
        while (ostrel::io::BufferedStream* stream = server.accept())
            echoes.push_back(std::make_unique<OstrelEcho>(stream, waiter, timed));
        if (echoes.size() < connections)
            waiter.wait(1000);
    }
    server.close();
    clients.awaitConnected(connections);

    double begin = bench::now();
    clients.go();
    while (!echoes.empty()) {
        bool deferred = false;
        for (std::size_t i = 0; i < echoes.size();) {
            if (echoes[i]->serve(deferred)) {
                ++i;
                continue;
            }
            echoes[i] = std::move(echoes.back());
            echoes.pop_back();
        }
        if (!echoes.empty() && !deferred)
            bench::check(waiter.wait(-1) || !waiter.failed(), "ostrel wait", waiter.getErrorCode());
    }
    double seconds = bench::now() - begin;
    return static_cast<double>(trips) * connections / seconds;
}

// sparse-<transport>-<N>: one loop with N connections parked, of which `active` do ping-pong and
// the rest stay idle with a read parked. The clock stops once the active ones have made every
// round trip. report: the loop serves what Waiter::nextReady names (and the connections that
// deferred their read, without a wait in between); otherwise it calls every connection after
// each wait, as a loop that is not told what fired must.
double sparseOstrel(Transport transport, unsigned active, unsigned idle, bool report,
                    long long count) {
    long long trips = std::max(1LL, count / active);
    ostrel::io::Waiter waiter;
    OstrelServer server(transport, "sparse", waiter, 8);

    const unsigned total = active + idle;
    long long echoed = 0;
    Clients clients(transport, server.pipe, server.port, active, trips, idle);
    std::vector<std::unique_ptr<OstrelEcho>> echoes;
    bool deferred = false;
    while (echoes.size() < total) {
        while (ostrel::io::BufferedStream* stream = server.accept()) {
            echoes.push_back(std::make_unique<OstrelEcho>(stream, waiter, false, &echoed));
            echoes.back()->serve(deferred); // parks its read
        }
        if (echoes.size() < total)
            waiter.wait(1000);
    }
    server.close();
    clients.awaitConnected(total);

    // The clock stops once every round trip is echoed; the loop goes on until every client has
    // closed, so that no echo is cut off.
    const long long target = trips * active;
    std::vector<OstrelEcho*> again, now;
    std::size_t closed = 0;
    auto serve = [&](OstrelEcho* echo) {
        if (echo->gone)
            return;
        bool later = false;
        if (!echo->serve(later)) {
            echo->gone = true;
            ++closed;
        } else if (later) {
            again.push_back(echo);
        }
    };
    double begin = bench::now();
    double seconds = 0;
    clients.go();
    while (closed < total) {
        if (seconds == 0 && echoed >= target)
            seconds = bench::now() - begin;
        now.swap(again);
        again.clear();
        if (!report) {
            for (const auto& echo : echoes)
                serve(echo.get());
            if (again.empty() && closed < total)
                bench::check(waiter.wait(-1) || !waiter.failed(), "ostrel wait",
                             waiter.getErrorCode());
            continue;
        }
        // Connections that deferred their read are served first, without a wait in between.
        if (now.empty())
            bench::check(waiter.wait(-1) || !waiter.failed(), "ostrel wait", waiter.getErrorCode());
        void* context = nullptr;
        while (waiter.nextReady(context))
            serve(static_cast<OstrelEcho*>(context));
        for (OstrelEcho* echo : now)
            serve(echo);
    }
    if (seconds == 0)
        seconds = bench::now() - begin;
    return static_cast<double>(target) / seconds;
}

// sparse-idle: the sparse loop on handlers, an idle time-out on every connection. The reads are
// started before the clock, as the sparse rows park theirs.
double sparseHandlers(Transport transport, unsigned active, unsigned idle, long long count) {
    long long trips = std::max(1LL, count / active);
    ostrel::io::Waiter waiter;
    OstrelServer server(transport, "sparse-idle", waiter, 8);
    const unsigned total = active + idle;
    const long long target = trips * active;
    long long echoed = 0;
    unsigned closed = 0;
    double begin = 0, seconds = 0;
    struct Connection {
        std::unique_ptr<ostrel::io::BufferedStream> stream;
        std::string frame;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    connections.reserve(total);
    Clients clients(transport, server.pipe, server.port, active, trips, idle);
    auto start = [&](ostrel::io::BufferedStream* stream) {
        connections.push_back(std::make_unique<Connection>());
        Connection& c = *connections.back();
        c.stream.reset(stream);
        stream->setIdleTimeout(60000);
        stream->setEndHandler([&](unsigned long) {
            if (++closed == total)
                waiter.stop();
        });
        stream->startReading([&](const char* data, std::size_t n) {
            c.frame.append(data, n);
            while (c.frame.size() >= frameSize) {
                bench::check(c.frame[0] == static_cast<char>(messageSize), "frame length");
                c.stream->enqueue(c.frame.data(), frameSize);
                c.frame.erase(0, frameSize);
                if (++echoed == target)
                    seconds = bench::now() - begin;
            }
        });
    };
    while (connections.size() < total) {
        while (ostrel::io::BufferedStream* stream = server.accept())
            start(stream);
        if (connections.size() < total)
            waiter.wait(1000);
    }
    server.close();
    clients.awaitConnected(total);
    bench::check(waiter.runOnce(0), "ostrel turn", waiter.getErrorCode());
    begin = bench::now();
    clients.go();
    bench::check(waiter.run(), "ostrel run", waiter.getErrorCode());
    if (seconds == 0)
        seconds = bench::now() - begin;
    return static_cast<double>(target) / seconds;
}

// ---- asio

#ifdef OSTREL_BENCH_ASIO
// Echoes one frame at a time (ping-pong keeps one in flight) until the client closes.
// The echoes counted by a sparse run, which stops the context once its target is reached.
struct AsioCount {
    asio::io_context* context = nullptr;
    long long echoed = 0, target = 0;
};

template <class Stream> class AsioEcho : public std::enable_shared_from_this<AsioEcho<Stream>> {
public:
    // idleTimer: a steady_timer closes the connection after 60 s without a message; it is
    // restarted by every message.
    explicit AsioEcho(Stream stream, AsioCount* count = nullptr, bool idleTimer = false)
        : stream(std::move(stream)), idle(this->stream.get_executor()), count(count),
          idleTimer(idleTimer) {}
    void next() {
        auto self = this->shared_from_this();
        if (idleTimer) {
            idle.expires_after(std::chrono::seconds(60));
            idle.async_wait([self](const asio::error_code& e) {
                if (!e)
                    self->stream.close();
            });
        }
        asio::async_read(stream, asio::buffer(buffer, frameSize),
                         [self](const asio::error_code& e, std::size_t) {
                             if (e) { // the client has gone
                                 self->idle.cancel();
                                 return;
                             }
                             asio::async_write(self->stream, asio::buffer(self->buffer, frameSize),
                                               [self](const asio::error_code& e, std::size_t) {
                                                   bench::check(!e, "asio echo write", e.value());
                                                   self->counted();
                                                   self->next();
                                               });
                         });
    }

private:
    void counted() {
        if (count != nullptr && ++count->echoed == count->target)
            count->context->stop();
    }

    Stream stream;
    asio::steady_timer idle;
    AsioCount* count;
    bool idleTimer;
    char buffer[frameSize];
};

// idle > 0 or untilEchoed: a sparse or all-active run, whose clock stops once the active
// connections have made every trip. idleTimers: every connection has an idle timer (AsioEcho).
double scaleAsio(Transport transport, unsigned connections, long long count, unsigned idle = 0,
                 bool untilEchoed = false, bool idleTimers = false) {
    long long trips = std::max(1LL, count / connections);
    AsioCount counted;
    bench::startSockets();
    asio::io_context context;
    std::string pipe = bench::pipeName("scale-asio");
    asio::ip::tcp::acceptor acceptor(context);
    unsigned short port = 0;
    if (transport == Transport::tcp) {
        acceptor.open(asio::ip::tcp::v4());
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen(asio::socket_base::max_listen_connections);
        port = acceptor.local_endpoint().port();
    }
    Clients clients(transport, pipe, port, connections, trips, idle);
    counted.context = &context;
    counted.target = trips * connections;
    AsioCount* counter = idle > 0 || untilEchoed ? &counted : nullptr;
    // Accepting is not timed: each connection is taken in turn.
    std::vector<std::function<void()>> starts;
    for (unsigned i = 0; i < connections + idle; ++i) {
        if (transport == Transport::tcp) {
            asio::ip::tcp::socket socket(context);
            acceptor.accept(socket);
            socket.set_option(asio::ip::tcp::no_delay(true));
            auto echo = std::make_shared<AsioEcho<asio::ip::tcp::socket>>(std::move(socket),
                                                                          counter, idleTimers);
            starts.push_back([echo] { echo->next(); });
            continue;
        }
        HANDLE h = bench::rawPipeInstance(pipe);
        OVERLAPPED record{};
        record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        BOOL ok = ConnectNamedPipe(h, &record);
        DWORD e = GetLastError();
        if (!ok && e == ERROR_IO_PENDING) {
            DWORD bytes = 0;
            bench::check(GetOverlappedResult(h, &record, &bytes, TRUE) != FALSE, "ConnectNamedPipe",
                         GetLastError());
        } else {
            bench::check(ok || e == ERROR_PIPE_CONNECTED, "ConnectNamedPipe", e);
        }
        CloseHandle(record.hEvent);
        asio::windows::stream_handle stream(context, h);
        auto echo = std::make_shared<AsioEcho<asio::windows::stream_handle>>(std::move(stream),
                                                                             counter, idleTimers);
        starts.push_back([echo] { echo->next(); });
    }
    clients.awaitConnected(connections + idle);
    double begin = bench::now();
    clients.go();
    for (auto& s : starts)
        s();
    starts.clear();
    context.run();
    double seconds = bench::now() - begin;
    if (counter != nullptr) {
        // The last echoes still go out, and every client closes, before the connections do.
        context.restart();
        context.run();
    }
    return static_cast<double>(trips) * connections / seconds;
}
#endif

} // namespace

int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    const long long count = 12000;
    for (Transport t : {Transport::pipe, Transport::tcp}) {
        for (unsigned n : {1u, 64u, 256u, 1000u}) {
            std::string name = std::string("scale-") + (t == Transport::pipe ? "pipe" : "tcp") +
                               "-" + std::to_string(n);
            run(name.c_str(), "ostrel", count, "round-trips/s",
                [t, n](long long c) { return scaleOstrel(t, n, false, c); });
#ifdef OSTREL_BENCH_ASIO
            run(name.c_str(), "asio", count, "round-trips/s",
                [t, n](long long c) { return scaleAsio(t, n, c); });
#endif
            if (n == 1000)
                run((name + "-timers").c_str(), "ostrel", count, "round-trips/s",
                    [t, n](long long c) { return scaleOstrel(t, n, true, c); });
        }
    }
    // Sparse activity: 100 active connections among many idle ones. The "raw" column is the
    // same 100 connections alone, served the same way.
    for (Transport t : {Transport::pipe, Transport::tcp}) {
        const unsigned active = 100;
        const unsigned total = t == Transport::pipe ? sparsePipes : sparseSockets;
        const unsigned idle = total - active;
        std::string name = std::string("sparse-") + (t == Transport::pipe ? "pipe" : "tcp") + "-" +
                           std::to_string(total);
        if (argc < 2 || name == argv[1] || std::string(argv[1]) == "all")
            std::printf("ALT %s the same %u connections alone (ostrel, served by nextReady)\n",
                        name.c_str(), active);
        run(name.c_str(), "ostrel", count, "round-trips/s",
            [=](long long c) { return sparseOstrel(t, active, idle, true, c); });
        run(name.c_str(), "raw", count, "round-trips/s",
            [=](long long c) { return sparseOstrel(t, active, 0, true, c); });
        run(name.c_str(), "ostrel-walk", count, "round-trips/s",
            [=](long long c) { return sparseOstrel(t, active, idle, false, c); });
#ifdef OSTREL_BENCH_ASIO
        run(name.c_str(), "asio", count, "round-trips/s",
            [=](long long c) { return scaleAsio(t, active, c, idle); });
#endif
    }
    {
        const std::string name = "sparse-idle-pipe-" + std::to_string(sparsePipes);
        if (argc < 2 || name == argv[1] || std::string(argv[1]) == "all")
            std::printf("ALT %s the sparse pipe row (served by nextReady, no deadlines)\n",
                        name.c_str());
        run(name.c_str(), "ostrel", count, "round-trips/s",
            [](long long c) { return sparseHandlers(Transport::pipe, 100, sparsePipes - 100, c); });
        run(name.c_str(), "raw", count, "round-trips/s", [](long long c) {
            return sparseOstrel(Transport::pipe, 100, sparsePipes - 100, true, c);
        });
#ifdef OSTREL_BENCH_ASIO
        run(name.c_str(), "asio", count, "round-trips/s", [](long long c) {
            return scaleAsio(Transport::pipe, 100, c, sparsePipes - 100, false, true);
        });
#endif
    }
    // All active: every one of the sparse rows' connections does ping-pong, 5 round trips each.
    for (Transport t : {Transport::pipe, Transport::tcp}) {
        const unsigned total = t == Transport::pipe ? sparsePipes : sparseSockets;
        const long long trips = 5 * static_cast<long long>(total);
        std::string name = std::string("active-") + (t == Transport::pipe ? "pipe" : "tcp") + "-" +
                           std::to_string(total);
        run(name.c_str(), "ostrel", trips, "round-trips/s",
            [=](long long c) { return sparseOstrel(t, total, 0, true, c); });
        run(name.c_str(), "ostrel-walk", trips, "round-trips/s",
            [=](long long c) { return sparseOstrel(t, total, 0, false, c); });
#ifdef OSTREL_BENCH_ASIO
        run(name.c_str(), "asio", trips, "round-trips/s",
            [=](long long c) { return scaleAsio(t, total, c, 0, true); });
#endif
    }
    return 0;
}
