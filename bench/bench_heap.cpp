// heap-per-conn-pipe, heap-per-conn-tcp: bytes of process heap held per open, idle connection
// (both ends, in the same process), lower is better. heap-per-used-conn-pipe, -tcp: the same
// once each end has sent one byte and read the other's, so that every buffer has been used.
// The heaps are walked with HeapWalk, so the library's allocations and the system's own (Wine's
// ntdll, ws2_32) count, not just this program's operator new. Every implementation has a
// 4096-byte reading and writing buffer per end: raw and asio ends allocate theirs with the
// connection, the library's streams when a buffer is first used. The count is the number of
// connections held open together.
#include "bench_common.h"

#include <vector>

namespace {

using bench::chunkSize;
using bench::Transport;

// The bytes in busy blocks of every heap of the process.
long long heapBytes() {
    HANDLE heaps[256];
    DWORD count = GetProcessHeaps(256, heaps);
    bench::check(count > 0 && count <= 256, "GetProcessHeaps", GetLastError());
    long long total = 0;
    for (DWORD i = 0; i < count; ++i) {
        bench::check(HeapLock(heaps[i]) != FALSE, "HeapLock", GetLastError());
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                total += static_cast<long long>(entry.cbData);
        HeapUnlock(heaps[i]);
    }
    return total;
}

// Opens connections with open(), first a few that are closed again (so that one-time
// set-up is not counted), then n held together; returns the heap growth per connection.
template <class Connection>
double perConnection(long long n, const std::function<std::unique_ptr<Connection>()>& open) {
    for (int i = 0; i < 4; ++i)
        open();
    std::vector<std::unique_ptr<Connection>> held;
    held.reserve(static_cast<std::size_t>(n));
    long long before = heapBytes();
    for (long long i = 0; i < n; ++i)
        held.push_back(open());
    long long after = heapBytes();
    return static_cast<double>(after - before) / static_cast<double>(n);
}

struct OstrelConnection {
    std::unique_ptr<ostrel::io::BufferedStream> server;
    std::unique_ptr<ostrel::io::BufferedStream> client;
};

void exchange(ostrel::io::BufferedStream& server, ostrel::io::BufferedStream& client) {
    const char* got = nullptr;
    bench::loopWrite(server, "s", 1);
    bench::check(bench::loopRead(client, got) == 1, "ostrel read");
    bench::loopWrite(client, "c", 1);
    bench::check(bench::loopRead(server, got) == 1, "ostrel read");
}

// One service loop per side: all accepted streams share one Waiter, all clients another.
double heapOstrel(Transport transport, bool used, long long n) {
    ostrel::io::Waiter serverWaiter, clientWaiter;
    std::string name = bench::pipeName("heap");
    ostrel::io::LocalServerSocket pipeServer(name.c_str(), &serverWaiter);
    std::unique_ptr<ostrel::io::TCPServerSocket> tcpServer;
    if (transport == Transport::tcp) {
        tcpServer = std::make_unique<ostrel::io::TCPServerSocket>(0, &serverWaiter);
        bench::check(!tcpServer->failed(), "TCPServerSocket", tcpServer->getErrorCode());
    }
    in_addr loopback = ostrel::io::TCPClientSocket::str2address("127.0.0.1");
    return perConnection<OstrelConnection>(n, [&] {
        auto c = std::make_unique<OstrelConnection>();
        if (transport == Transport::pipe) {
            pipeServer.acceptor.accept();
            auto client = std::make_unique<ostrel::io::LocalClientSocket>(
                name.c_str(), &clientWaiter, chunkSize, chunkSize);
            bench::ostrelConnect(pipeServer.acceptor, pipeServer, serverWaiter, client->connector,
                                 *client, clientWaiter);
            c->server.reset(pipeServer.acceptor.getAcceptedBufferedStream(&serverWaiter));
            c->client = std::move(client);
        } else {
            auto client = std::make_unique<ostrel::io::TCPClientSocket>(
                loopback, tcpServer->getPort(), &clientWaiter, chunkSize, chunkSize);
            bench::ostrelConnect(tcpServer->acceptor, *tcpServer, serverWaiter, client->connector,
                                 *client, clientWaiter);
            c->server.reset(tcpServer->acceptor.getAcceptedBufferedStream(&serverWaiter));
            c->client = std::move(client);
        }
        if (used)
            exchange(*c->server, *c->client);
        return c;
    });
}

// A raw end: the handle, a record and an event per direction, and the two buffers.
struct RawEnd {
    explicit RawEnd(HANDLE handle) : handle(handle) {
        reading.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        writing.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bench::check(reading.hEvent && writing.hEvent, "CreateEventA", GetLastError());
    }
    ~RawEnd() {
        CloseHandle(reading.hEvent);
        CloseHandle(writing.hEvent);
    }
    RawEnd(const RawEnd&) = delete;
    RawEnd& operator=(const RawEnd&) = delete;

private:
    void finish(BOOL ok, OVERLAPPED& record, const char* what) {
        bench::check(ok || GetLastError() == ERROR_IO_PENDING, what, GetLastError());
        DWORD bytes = 0;
        bench::check(GetOverlappedResult(handle, &record, &bytes, TRUE) && bytes == 1, what,
                     GetLastError());
    }

public:
    // One byte each way on the end's own records, waited for.
    void send(bool socket) {
        BOOL ok;
        if (socket) {
            WSABUF data{1, writeBuffer.get()};
            ok = WSASend(reinterpret_cast<SOCKET>(handle), &data, 1, nullptr, 0, &writing,
                         nullptr) == 0;
        } else {
            ok = WriteFile(handle, writeBuffer.get(), 1, nullptr, &writing);
        }
        finish(ok, writing, "raw write");
    }
    void receive() {
        finish(ReadFile(handle, readBuffer.get(), chunkSize, nullptr, &reading), reading,
               "raw read");
    }

    HANDLE handle;
    OVERLAPPED reading{};
    OVERLAPPED writing{};
    std::unique_ptr<char[]> readBuffer{new char[chunkSize]};
    std::unique_ptr<char[]> writeBuffer{new char[chunkSize]};
};

struct RawConnection {
    explicit RawConnection(Transport transport)
        : pair(transport), server(pair.server), client(pair.client) {}
    bench::RawPair pair;
    RawEnd server;
    RawEnd client;
};

double heapRaw(Transport transport, bool used, long long n) {
    return perConnection<RawConnection>(n, [transport, used] {
        auto c = std::make_unique<RawConnection>(transport);
        if (used) {
            const bool socket = transport == Transport::tcp;
            c->server.send(socket);
            c->client.receive();
            c->client.send(socket);
            c->server.receive();
        }
        return c;
    });
}

#ifdef OSTREL_BENCH_ASIO
// Each side's connections share one io_context, as one service loop would.
template <class Stream> struct AsioEnd {
    explicit AsioEnd(asio::io_context& context) : stream(context) {}
    Stream stream;
    std::vector<char> readBuffer = std::vector<char>(chunkSize);
    std::vector<char> writeBuffer = std::vector<char>(chunkSize);
};

template <class Stream> struct AsioConnection {
    AsioConnection(asio::io_context& serverContext, asio::io_context& clientContext)
        : server(serverContext), client(clientContext) {}
    AsioEnd<Stream> server;
    AsioEnd<Stream> client;
};

// Sends one byte from one end and reads it at the other, each through its own io_context.
template <class Stream>
void asioOneByte(AsioEnd<Stream>& from, asio::io_context& fromContext, AsioEnd<Stream>& to,
                 asio::io_context& toContext) {
    asio::error_code sent, received;
    asio::async_write(from.stream, asio::buffer(from.writeBuffer.data(), 1),
                      [&](asio::error_code e, std::size_t) { sent = e; });
    to.stream.async_read_some(asio::buffer(to.readBuffer),
                              [&](asio::error_code e, std::size_t) { received = e; });
    fromContext.restart();
    fromContext.run();
    toContext.restart();
    toContext.run();
    bench::check(!sent && !received, "asio exchange");
}

template <class Stream>
void asioExchange(AsioConnection<Stream>& c, asio::io_context& serverContext,
                  asio::io_context& clientContext) {
    asioOneByte(c.server, serverContext, c.client, clientContext);
    asioOneByte(c.client, clientContext, c.server, serverContext);
}

double heapAsioPipe(bool used, long long n) {
    asio::io_context serverContext, clientContext;
    using Connection = AsioConnection<asio::windows::stream_handle>;
    return perConnection<Connection>(n, [&] {
        auto c = std::make_unique<Connection>(serverContext, clientContext);
        bench::RawPair raw(Transport::pipe);
        c->server.stream.assign(raw.server);
        c->client.stream.assign(raw.client);
        raw.server = raw.client = INVALID_HANDLE_VALUE;
        if (used)
            asioExchange(*c, serverContext, clientContext);
        return c;
    });
}

double heapAsioTcp(bool used, long long n) {
    asio::io_context serverContext, clientContext;
    asio::ip::tcp::acceptor acceptor(serverContext, {asio::ip::address_v4::loopback(), 0});
    using Connection = AsioConnection<asio::ip::tcp::socket>;
    return perConnection<Connection>(n, [&] {
        auto c = std::make_unique<Connection>(serverContext, clientContext);
        c->client.stream.connect(acceptor.local_endpoint());
        acceptor.accept(c->server.stream);
        if (used)
            asioExchange(*c, serverContext, clientContext);
        return c;
    });
}
#endif

} // namespace

int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    const long long connections = 100;
    const char* unit = "bytes/conn";
    for (bool used : {false, true}) {
        for (Transport t : {Transport::pipe, Transport::tcp}) {
            const bool pipe = t == Transport::pipe;
            const char* name = used ? (pipe ? "heap-per-used-conn-pipe" : "heap-per-used-conn-tcp")
                                    : (pipe ? "heap-per-conn-pipe" : "heap-per-conn-tcp");
            run(name, "ostrel", connections, unit,
                [t, used](long long n) { return heapOstrel(t, used, n); });
            run(name, "raw", connections, unit,
                [t, used](long long n) { return heapRaw(t, used, n); });
#ifdef OSTREL_BENCH_ASIO
            run(name, "asio", connections, unit, [pipe, used](long long n) {
                return pipe ? heapAsioPipe(used, n) : heapAsioTcp(used, n);
            });
#endif
        }
    }
    return 0;
}
