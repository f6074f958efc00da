// scale-<transport>-<N>: one server loop on one thread serving N connections at once (N = 1,
// 64, 256, 1000), each doing ping-pong with a small data-stream string (a one-byte length and 32
// bytes): the client sends it, the server echoes it, the client checks the echo and sends the
// next. The clients run on other threads (63 connections each) and connect as a burst before
// the clock starts. The figure is round trips per second over all connections; the count is the
// total number of round trips, shared out evenly.
//
// scale-<transport>-1000-timers: the same at N = 1000 with an idle Timer per server connection,
// re-armed on every string it receives (ostrel only).
//
// ostrel: the server uses DataReader and DataWriter in one Waiter; the clients do the same in a
// Waiter per thread. asio: one io_context on the server thread, one per client thread; asio has
// no named-pipe server, so pipe instances are made with the raw calls and handed to
// stream_handles.
#include "bench_common.h"

#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/Timer.h"

#include <atomic>
#include <memory>
#include <vector>

namespace {

using bench::Transport;

constexpr std::size_t messageSize = 32;
constexpr std::size_t frameSize = messageSize + 1;
// Client threads serve at most 63 connections each, so that every client Waiter (and asio
// context) stays within one system wait and the figures show the server's cost.
constexpr unsigned connectionsPerClientThread = 63;

const char* messageAt(long long i) {
    return reinterpret_cast<const char*>(bench::pattern()) +
           (static_cast<std::size_t>(i) * messageSize) % bench::period();
}

unsigned clientThreads(unsigned connections) {
    return (connections + connectionsPerClientThread - 1) / connectionsPerClientThread;
}

// Lets the client threads start their exchanges together, once every connection is up.
class StartLine {
public:
    StartLine() : event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        bench::check(event != nullptr, "CreateEventA", GetLastError());
    }
    ~StartLine() { CloseHandle(event); }
    StartLine(const StartLine&) = delete;
    StartLine& operator=(const StartLine&) = delete;
    void open() { SetEvent(event); }
    void await() const {
        bench::check(WaitForSingleObject(event, 60000) == WAIT_OBJECT_0, "start line");
    }

private:
    HANDLE event;
};

// ---- ostrel

// One server connection: echoes every string it receives; false once the client has gone. Once
// it has echoed everything it held it sets deferred instead of reading again at once: the client
// answers only after the echo, so that read would be left in flight, and a read that completes
// in flight costs the loop's thread more server requests under Wine than one that finds its
// bytes. The loop reads in its next pass, without waiting in between (as the echo service does).
class OstrelEcho {
public:
    OstrelEcho(ostrel::io::BufferedStream* stream, ostrel::io::Waiter& waiter, bool timed)
        : stream(stream), reader(*stream), writer(*stream) {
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
};

// One client connection: trips round trips, each echo checked.
class OstrelPing {
public:
    OstrelPing(std::unique_ptr<ostrel::io::BufferedStream> stream, long long trips, long long seed)
        : stream(std::move(stream)), reader(*this->stream), writer(*this->stream), trips(trips),
          seed(seed) {}
    // False once every round trip is done.
    bool step() {
        if (awaiting && reader.isWaiting() && (writer.getBacklog() == 0 || writer.isWaiting()))
            return true;
        for (;;) {
            if (!awaiting) {
                if (done == trips)
                    return false;
                writer.writeString(messageAt(seed + done), messageSize);
                awaiting = true;
            }
            if (!writer.flush())
                bench::check(!writer.failed(), "ostrel client send", writer.getErrorCode());
            if (!reader.readString(echo)) {
                bench::check(reader.isUsable(), "ostrel client receive", reader.getErrorCode());
                return true;
            }
            bench::check(echo.size() == messageSize &&
                             std::memcmp(echo.data(), messageAt(seed + done), messageSize) == 0,
                         "ostrel echo check");
            awaiting = false;
            ++done;
        }
    }

private:
    std::unique_ptr<ostrel::io::BufferedStream> stream;
    ostrel::io::DataReader reader;
    ostrel::io::DataWriter writer;
    long long trips, seed, done = 0;
    bool awaiting = false;
    std::string echo;
};

std::unique_ptr<ostrel::io::BufferedStream> ostrelConnect(Transport transport,
                                                          const std::string& pipe,
                                                          unsigned short port,
                                                          ostrel::io::Waiter& waiter) {
    if (transport == Transport::tcp) {
        auto client = std::make_unique<ostrel::io::TCPClientSocket>(
            ostrel::io::TCPClientSocket::str2address("127.0.0.1"), port, &waiter, 4096, 4096);
        while (!client->connector.connect()) {
            bench::check(!client->failed(), "ostrel connect", client->getErrorCode());
            waiter.wait(1000);
        }
        return client;
    }
    for (int attempt = 0;; ++attempt) {
        auto client =
            std::make_unique<ostrel::io::LocalClientSocket>(pipe.c_str(), &waiter, 4096, 4096);
        if (client->connector.connect())
            return client;
        unsigned long e = client->getErrorCode();
        bench::check((e == ERROR_PIPE_BUSY || e == ERROR_FILE_NOT_FOUND) && attempt < 100000,
                     "ostrel pipe connect", e);
        if (e == ERROR_PIPE_BUSY)
            WaitNamedPipeA(client->connector.getPath(), 1000);
        else
            Sleep(0); // the server offers its next instance once it has taken this one
    }
}

void ostrelClients(Transport transport, const std::string& pipe, unsigned short port,
                   unsigned connections, long long trips, long long firstSeed,
                   std::atomic<unsigned>& connected, const StartLine& start) {
    ostrel::io::Waiter waiter;
    std::vector<std::unique_ptr<OstrelPing>> clients;
    for (unsigned i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<OstrelPing>(ostrelConnect(transport, pipe, port, waiter),
                                                       trips, firstSeed + i * trips));
        ++connected;
    }
    start.await();
    std::vector<OstrelPing*> active;
    for (auto& c : clients)
        active.push_back(c.get());
    while (!active.empty()) {
        for (std::size_t i = 0; i < active.size();) {
            if (active[i]->step()) {
                ++i;
                continue;
            }
            active[i] = active.back();
            active.pop_back();
        }
        if (!active.empty())
            waiter.wait(-1);
    }
}

double scaleOstrel(Transport transport, unsigned connections, bool timed, long long count) {
    long long trips = std::max(1LL, count / connections);
    ostrel::io::Waiter waiter;
    std::string pipe = bench::pipeName("scale");
    std::unique_ptr<ostrel::io::LocalServerSocket> pipeServer;
    std::unique_ptr<ostrel::io::TCPServerSocket> tcpServer;
    unsigned short port = 0;
    if (transport == Transport::pipe) {
        pipeServer = std::make_unique<ostrel::io::LocalServerSocket>(pipe.c_str(), &waiter);
    } else {
        tcpServer = std::make_unique<ostrel::io::TCPServerSocket>(INADDR_LOOPBACK, 0, &waiter);
        bench::check(!tcpServer->failed(), "TCPServerSocket", tcpServer->getErrorCode());
        port = tcpServer->getPort();
    }
    auto accept = [&]() -> ostrel::io::BufferedStream* {
        bool ready = pipeServer ? pipeServer->acceptor.accept() : tcpServer->acceptor.accept();
        ostrel::io::Overlappable& server =
            pipeServer ? static_cast<ostrel::io::Overlappable&>(*pipeServer) : *tcpServer;
        bench::check(!server.failed(), "ostrel accept", server.getErrorCode());
        if (!ready)
            return nullptr;
        return pipeServer ? pipeServer->acceptor.getAcceptedBufferedStream(nullptr)
                          : tcpServer->acceptor.getAcceptedBufferedStream(nullptr);
    };

    StartLine start;
    std::atomic<unsigned> connected{0};
    std::vector<std::thread> threads;
    unsigned threadCount = clientThreads(connections);
    for (unsigned t = 0; t < threadCount; ++t) {
        unsigned share = connections / threadCount + (t < connections % threadCount ? 1 : 0);
        threads.emplace_back(ostrelClients, transport, pipe, port, share, trips,
                             static_cast<long long>(t) * connections * trips, std::ref(connected),
                             std::cref(start));
    }
    std::vector<std::unique_ptr<OstrelEcho>> echoes;
    while (echoes.size() < connections) {
        while (ostrel::io::BufferedStream* stream = accept())
            echoes.push_back(std::make_unique<OstrelEcho>(stream, waiter, timed));
        if (echoes.size() < connections)
            waiter.wait(1000);
    }
    pipeServer.reset();
    tcpServer.reset();
    while (connected < connections)
        Sleep(1);

    double begin = bench::now();
    start.open();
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
    for (auto& t : threads)
        t.join();
    return static_cast<double>(trips) * connections / seconds;
}

// ---- asio

#ifdef OSTREL_BENCH_ASIO
// Echoes one frame at a time (ping-pong keeps one in flight) until the client closes.
template <class Stream> class AsioEcho : public std::enable_shared_from_this<AsioEcho<Stream>> {
public:
    explicit AsioEcho(Stream stream) : stream(std::move(stream)) {}
    void next() {
        auto self = this->shared_from_this();
        asio::async_read(stream, asio::buffer(buffer, frameSize),
                         [self](const asio::error_code& e, std::size_t) {
                             if (e)
                                 return; // the client has gone
                             asio::async_write(self->stream, asio::buffer(self->buffer, frameSize),
                                               [self](const asio::error_code& e, std::size_t) {
                                                   bench::check(!e, "asio echo write", e.value());
                                                   self->next();
                                               });
                         });
    }

private:
    Stream stream;
    char buffer[frameSize];
};

template <class Stream> class AsioPing : public std::enable_shared_from_this<AsioPing<Stream>> {
public:
    AsioPing(Stream stream, long long trips, long long seed)
        : stream(std::move(stream)), trips(trips), seed(seed) {}
    void next() {
        if (done == trips) {
            asio::error_code ignored;
            stream.close(ignored);
            return;
        }
        frame[0] = static_cast<char>(messageSize);
        std::memcpy(frame + 1, messageAt(seed + done), messageSize);
        auto self = this->shared_from_this();
        asio::async_write(
            stream, asio::buffer(frame), [self](const asio::error_code& e, std::size_t) {
                bench::check(!e, "asio write", e.value());
                asio::async_read(self->stream, asio::buffer(self->echo),
                                 [self](const asio::error_code& e, std::size_t) {
                                     bench::check(
                                         !e && std::memcmp(self->echo, self->frame, frameSize) == 0,
                                         "asio echo check", e.value());
                                     ++self->done;
                                     self->next();
                                 });
            });
    }

private:
    Stream stream;
    long long trips, seed, done = 0;
    char frame[frameSize];
    char echo[frameSize];
};

void asioClients(Transport transport, const std::string& pipe, unsigned short port,
                 unsigned connections, long long trips, long long firstSeed,
                 std::atomic<unsigned>& connected, const StartLine& start) {
    asio::io_context context;
    std::vector<std::function<void()>> starts;
    for (unsigned i = 0; i < connections; ++i) {
        long long seed = firstSeed + i * trips;
        if (transport == Transport::tcp) {
            asio::ip::tcp::socket socket(context);
            socket.connect({asio::ip::address_v4::loopback(), port});
            socket.set_option(asio::ip::tcp::no_delay(true));
            auto ping =
                std::make_shared<AsioPing<asio::ip::tcp::socket>>(std::move(socket), trips, seed);
            starts.push_back([ping] { ping->next(); });
        } else {
            HANDLE h = INVALID_HANDLE_VALUE;
            std::string path = "\\\\.\\pipe\\" + pipe;
            for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
                h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
                DWORD e = GetLastError();
                if (h != INVALID_HANDLE_VALUE)
                    break;
                bench::check((e == ERROR_PIPE_BUSY || e == ERROR_FILE_NOT_FOUND) &&
                                 attempt < 100000,
                             "asio pipe open", e);
                if (e == ERROR_PIPE_BUSY)
                    WaitNamedPipeA(path.c_str(), 1000);
                else
                    Sleep(0);
            }
            asio::windows::stream_handle stream(context, h);
            auto ping = std::make_shared<AsioPing<asio::windows::stream_handle>>(std::move(stream),
                                                                                 trips, seed);
            starts.push_back([ping] { ping->next(); });
        }
        ++connected;
    }
    start.await();
    for (auto& s : starts)
        s();
    starts.clear();
    context.run();
}

double scaleAsio(Transport transport, unsigned connections, long long count) {
    long long trips = std::max(1LL, count / connections);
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
    StartLine start;
    std::atomic<unsigned> connected{0};
    std::vector<std::thread> threads;
    unsigned threadCount = clientThreads(connections);
    for (unsigned t = 0; t < threadCount; ++t) {
        unsigned share = connections / threadCount + (t < connections % threadCount ? 1 : 0);
        threads.emplace_back(asioClients, transport, pipe, port, share, trips,
                             static_cast<long long>(t) * connections * trips, std::ref(connected),
                             std::cref(start));
    }
    // Accepting is not timed: each connection is taken in turn.
    std::vector<std::function<void()>> starts;
    for (unsigned i = 0; i < connections; ++i) {
        if (transport == Transport::tcp) {
            asio::ip::tcp::socket socket(context);
            acceptor.accept(socket);
            socket.set_option(asio::ip::tcp::no_delay(true));
            auto echo = std::make_shared<AsioEcho<asio::ip::tcp::socket>>(std::move(socket));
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
        auto echo = std::make_shared<AsioEcho<asio::windows::stream_handle>>(std::move(stream));
        starts.push_back([echo] { echo->next(); });
    }
    while (connected < connections)
        Sleep(1);
    double begin = bench::now();
    start.open();
    for (auto& s : starts)
        s();
    starts.clear();
    context.run();
    double seconds = bench::now() - begin;
    for (auto& t : threads)
        t.join();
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
    return 0;
}
