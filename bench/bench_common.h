#ifndef OSTREL_BENCH_COMMON_H
#define OSTREL_BENCH_COMMON_H

// What every benchmark program shares: the command line, the output protocol, a clock, a
// checksum of the bytes moved, a watchdog and unique pipe names.
//
// A program run with no arguments runs each of its workloads once per implementation. Arguments
// select: `bench_x.exe [workload [implementation [count]]]`, where "all" matches everything and
// count replaces the workload's default number of operations.
#include <windows.h>
#include <winsock2.h>

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"

#ifdef OSTREL_BENCH_ASIO
#include <asio.hpp>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace bench {

// Ends the program at once: a benchmark that cannot finish its work has no figure to give.
[[noreturn]] inline void fail(const std::string& what, unsigned long error = 0) {
    std::fprintf(stderr, "bench: %s failed (error %lu)\n", what.c_str(), error);
    std::fflush(stderr);
    std::_Exit(1);
}

inline void check(bool ok, const std::string& what, unsigned long error = 0) {
    if (!ok)
        fail(what, error);
}

inline double now() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// A 64-bit checksum of a byte stream that does not depend on how the stream was cut into pieces.
class Checksum {
public:
    void update(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes += size;
        while (size > 0 && fill != 0) {
            take(*p++);
            --size;
        }
        for (; size >= 8; p += 8, size -= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            mix(word);
        }
        while (size-- > 0)
            take(*p++);
    }
    std::uint64_t value() const { return state ^ (carry * 0x9E3779B97F4A7C15ull) ^ bytes; }
    std::uint64_t count() const { return bytes; }

private:
    void mix(std::uint64_t word) {
        state = (state ^ word) * 0x100000001B3ull;
        state ^= state >> 29;
    }
    void take(unsigned char byte) {
        carry |= static_cast<std::uint64_t>(byte) << (8 * fill);
        if (++fill == 8) {
            mix(carry);
            carry = 0;
            fill = 0;
        }
    }

    std::uint64_t state = 0xCBF29CE484222325ull;
    std::uint64_t carry = 0;
    unsigned fill = 0;
    std::uint64_t bytes = 0;
};

// Deterministic bytes for senders to send: a window of pattern() is valid for any offset below
// period() and any length up to 65536.
inline const unsigned char* pattern() {
    static unsigned char bytes[65521 + 65536];
    static bool made = [] {
        std::uint64_t x = 0x243F6A8885A308D3ull;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<unsigned char>(x >> 24);
        }
        return true;
    }();
    (void)made;
    return bytes;
}
constexpr std::size_t period() {
    return 65521;
}

// A pipe name that no other process uses.
inline std::string pipeName(const char* tag) {
    static int counter = 0;
    return "ostrel-bench-" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++counter);
}

// Ends the program if one workload runs longer than limit seconds: every wait in a benchmark is
// then bounded, the library's unbounded ones included.
class Watchdog {
public:
    explicit Watchdog(const std::string& what, double limit = 120) : what(what) {
        done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread = std::thread([this, limit] {
            if (WaitForSingleObject(done, static_cast<DWORD>(limit * 1000)) != WAIT_OBJECT_0)
                fail(this->what + ": time limit");
        });
    }
    ~Watchdog() {
        SetEvent(done);
        thread.join();
        CloseHandle(done);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what;
    HANDLE done;
    std::thread thread;
};

// Selects and runs workloads, printing `RESULT <workload> <implementation> <value> <unit>`.
class Runner {
public:
    Runner(int argc, char** argv) {
        if (argc > 1)
            workload = argv[1];
        if (argc > 2)
            implementation = argv[2];
        if (argc > 3)
            count = std::atoll(argv[3]);
    }

    // Runs fn(count) when selected; fn returns the figure.
    void operator()(const char* name, const char* impl, long long defaultCount, const char* unit,
                    const std::function<double(long long)>& fn) {
        if ((workload != "all" && workload != name) ||
            (implementation != "all" && implementation != impl))
            return;
        Watchdog watchdog(std::string(name) + " " + impl);
        double value = fn(count > 0 ? count : defaultCount);
        std::printf("RESULT %s %s %.6g %s\n", name, impl, value, unit);
        std::fflush(stdout);
    }

private:
    std::string workload = "all";
    std::string implementation = "all";
    long long count = 0;
};

// ---- Connections: both ends of one connection, for each implementation and transport. Every
// implementation uses 4096-byte transfers, the size of the library's accepted streams.

constexpr DWORD chunkSize = 4096;

enum class Transport { pipe, tcp };

// WSA_FLAG_NO_HANDLE_INHERIT, which older MinGW headers lack.
constexpr DWORD noHandleInherit = 0x80;

inline void startSockets() {
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    check(started, "WSAStartup");
}

inline sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Raw Win32 ends are made exactly as the library makes its own.
inline HANDLE rawPipeInstance(const std::string& name) {
    HANDLE pipe = CreateNamedPipeA(
        ("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, chunkSize, chunkSize, 0, nullptr);
    check(pipe != INVALID_HANDLE_VALUE, "CreateNamedPipeA", GetLastError());
    return pipe;
}

inline HANDLE rawPipeOpen(const std::string& name) {
    HANDLE pipe = CreateFileA(("\\\\.\\pipe\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING |
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
    check(pipe != INVALID_HANDLE_VALUE, "CreateFileA", GetLastError());
    return pipe;
}

inline SOCKET rawSocket() {
    startSockets();
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | noHandleInherit);
    check(s != INVALID_SOCKET, "WSASocketW", WSAGetLastError());
    return s;
}

// A listening socket on 127.0.0.1 and an ephemeral port.
inline SOCKET rawListener(unsigned short& port) {
    SOCKET s = rawSocket();
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    check(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind",
          WSAGetLastError());
    check(listen(s, SOMAXCONN) == 0, "listen", WSAGetLastError());
    check(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname",
          WSAGetLastError());
    port = ntohs(address.sin_port);
    return s;
}

// One overlapped transfer at a time on one handle, with a manual-reset event and
// WaitForSingleObject. ReadFile, WriteFile and WSASend reset the event themselves.
class RawIo {
public:
    RawIo(HANDLE handle, bool socket)
        : handle(handle), socket(socket), event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        check(event != nullptr, "CreateEventA", GetLastError());
    }
    ~RawIo() { CloseHandle(event); }
    RawIo(const RawIo&) = delete;
    RawIo& operator=(const RawIo&) = delete;

    // The bytes read; 0 at the end of the stream or when the pipe's other end has closed.
    DWORD read(void* buffer, DWORD size) {
        OVERLAPPED record{};
        record.hEvent = event;
        BOOL ok = ReadFile(handle, buffer, size, nullptr, &record);
        return finish(ok != FALSE, record, "ReadFile");
    }
    DWORD write(const void* buffer, DWORD size) {
        OVERLAPPED record{};
        record.hEvent = event;
        bool ok;
        if (socket) {
            // Overlapped WriteFile stalls on sockets under Wine once the send buffer fills.
            WSABUF data{size, const_cast<char*>(static_cast<const char*>(buffer))};
            ok = WSASend(reinterpret_cast<SOCKET>(handle), &data, 1, nullptr, 0, &record,
                         nullptr) == 0;
        } else {
            ok = WriteFile(handle, buffer, size, nullptr, &record) != FALSE;
        }
        return finish(ok, record, "WriteFile");
    }
    void writeAll(const void* buffer, DWORD size) {
        const auto* p = static_cast<const char*>(buffer);
        for (DWORD done = 0; done < size;) {
            DWORD n = write(p + done, size - done);
            check(n > 0, "raw write took nothing");
            done += n;
        }
    }

    HANDLE handle;

private:
    DWORD finish(bool ok, OVERLAPPED& record, const char* what) {
        if (!ok) {
            DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE)
                return 0;
            check(e == ERROR_IO_PENDING, what, e);
            check(WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0, "WaitForSingleObject",
                  GetLastError());
        }
        DWORD bytes = 0;
        if (!GetOverlappedResult(handle, &record, &bytes, FALSE)) {
            DWORD e = GetLastError();
            check(e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF, what, e);
            return 0;
        }
        return bytes;
    }

    bool socket;
    HANDLE event;
};

// Both ends of a connected raw pipe or socket pair.
struct RawPair {
    explicit RawPair(Transport transport) : socket(transport == Transport::tcp) {
        if (!socket) {
            std::string name = pipeName("raw");
            server = rawPipeInstance(name);
            OVERLAPPED record{};
            record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            BOOL ok = ConnectNamedPipe(server, &record);
            DWORD e = GetLastError();
            client = rawPipeOpen(name);
            if (!ok && e == ERROR_IO_PENDING) {
                DWORD bytes = 0;
                check(GetOverlappedResult(server, &record, &bytes, TRUE) != FALSE,
                      "ConnectNamedPipe", GetLastError());
            } else {
                check(!ok && e == ERROR_PIPE_CONNECTED, "ConnectNamedPipe", e);
            }
            CloseHandle(record.hEvent);
            return;
        }
        unsigned short port = 0;
        SOCKET listener = rawListener(port);
        SOCKET c = rawSocket();
        sockaddr_in address = loopback(port);
        check(connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect",
              WSAGetLastError());
        SOCKET s = accept(listener, nullptr, nullptr);
        check(s != INVALID_SOCKET, "accept", WSAGetLastError());
        closesocket(listener);
        // As the library's connection sockets: messages leave when they are written.
        for (SOCKET end : {s, c}) {
            int noDelay = 1;
            check(setsockopt(end, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                             sizeof noDelay) == 0,
                  "setsockopt(TCP_NODELAY)", WSAGetLastError());
        }
        server = reinterpret_cast<HANDLE>(s);
        client = reinterpret_cast<HANDLE>(c);
    }
    ~RawPair() {
        for (HANDLE h : {server, client}) {
            if (h == INVALID_HANDLE_VALUE)
                continue;
            if (socket)
                closesocket(reinterpret_cast<SOCKET>(h));
            else
                CloseHandle(h);
        }
    }
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;

    bool socket;
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
};

// Runs accept() and connect() of a library server and client until both are done; both ends
// are served from this one thread, each through its own Waiter.
template <class Acceptor, class Connector>
void ostrelConnect(Acceptor& acceptor, ostrel::io::Overlappable& server,
                   ostrel::io::Waiter& serverWaiter, Connector& connector,
                   ostrel::io::Overlappable& client, ostrel::io::Waiter& clientWaiter) {
    bool accepted = false;
    bool connected = false;
    for (int i = 0; i < 2000 && !(accepted && connected); ++i) {
        accepted = accepted || acceptor.accept();
        connected = connected || connector.connect();
        check(!server.failed(), "ostrel accept", server.getErrorCode());
        check(!client.failed(), "ostrel connect", client.getErrorCode());
        if (!accepted)
            serverWaiter.wait(5);
        if (!connected)
            clientWaiter.wait(5);
    }
    check(accepted && connected, "ostrel connection set-up");
}

// Both ends of a library connection, each bound to a Waiter of its own, with reading and writing
// buffers of bufferSize bytes at both ends.
struct OstrelPair {
    explicit OstrelPair(Transport transport, DWORD bufferSize = chunkSize) {
        if (transport == Transport::pipe) {
            std::string name = pipeName("ostrel");
            ostrel::io::LocalServerSocket listener(name.c_str(), &serverWaiter);
            listener.acceptor.setStreamBufferSizes(bufferSize, bufferSize);
            auto socket = std::make_unique<ostrel::io::LocalClientSocket>(
                name.c_str(), &clientWaiter, bufferSize, bufferSize);
            // The pipe instance exists only once the acceptor has been asked for a client.
            listener.acceptor.accept();
            ostrelConnect(listener.acceptor, listener, serverWaiter, socket->connector, *socket,
                          clientWaiter);
            server.reset(listener.acceptor.getAcceptedBufferedStream(&serverWaiter));
            client = std::move(socket);
            return;
        }
        ostrel::io::TCPServerSocket listener(0, &serverWaiter);
        check(!listener.failed(), "TCPServerSocket", listener.getErrorCode());
        listener.acceptor.setStreamBufferSizes(bufferSize, bufferSize);
        auto socket = std::make_unique<ostrel::io::TCPClientSocket>(
            ostrel::io::TCPClientSocket::str2address("127.0.0.1"), listener.getPort(),
            &clientWaiter, bufferSize, bufferSize);
        ostrelConnect(listener.acceptor, listener, serverWaiter, socket->connector, *socket,
                      clientWaiter);
        server.reset(listener.acceptor.getAcceptedBufferedStream(&serverWaiter));
        client = std::move(socket);
    }
    OstrelPair(const OstrelPair&) = delete;
    OstrelPair& operator=(const OstrelPair&) = delete;

    ostrel::io::Waiter serverWaiter;
    ostrel::io::Waiter clientWaiter;
    std::unique_ptr<ostrel::io::BufferedStream> server;
    std::unique_ptr<ostrel::io::BufferedStream> client;
};

#ifdef OSTREL_BENCH_ASIO
// Both ends of an asio connection, each with an io_context of its own. asio has no named-pipe
// server, so the pipe is made with the raw calls and handed to two stream_handles.
template <class Stream> struct AsioPair {
    AsioPair() = default;
    AsioPair(const AsioPair&) = delete;
    AsioPair& operator=(const AsioPair&) = delete;

    asio::io_context serverContext;
    asio::io_context clientContext;
    Stream server{serverContext};
    Stream client{clientContext};
};

struct AsioPipePair : AsioPair<asio::windows::stream_handle> {
    AsioPipePair() {
        RawPair raw(Transport::pipe);
        server.assign(raw.server);
        client.assign(raw.client);
        raw.server = raw.client = INVALID_HANDLE_VALUE;
    }
};

struct AsioTcpPair : AsioPair<asio::ip::tcp::socket> {
    AsioTcpPair() {
        asio::ip::tcp::acceptor acceptor(serverContext, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        client.set_option(asio::ip::tcp::no_delay(true));
        server.set_option(asio::ip::tcp::no_delay(true));
    }
};
#endif

// The service-loop path: the buffers' own operations and a wait on the stream's Waiter while a
// transfer is pending, as a loop serving many connections uses them (one connection here).
// Sends size bytes through the writing buffer, a buffer-full at a time.
inline void loopWrite(ostrel::io::BufferedStream& stream, const void* data, std::size_t size) {
    ostrel::io::WritingBuffer& out = *stream.getWritingBuffer();
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        auto n = static_cast<std::size_t>(
            std::min<unsigned long long>(size, out.getCapacity() - out.getLength()));
        std::memcpy(out.getData() + out.getLength(), p, n);
        out.setLength(out.getLength() + n);
        p += n;
        size -= n;
        while (!out.write()) {
            check(!stream.failed(), "WritingBuffer::write", stream.getErrorCode());
            stream.getWaiter()->wait(-1);
        }
    }
}

// Receives what the next completed read brings into the reading buffer, waiting while it is
// pending; returns the bytes, which stay valid until the next call. 0 at the end of the stream.
inline std::size_t loopRead(ostrel::io::BufferedStream& stream, const char*& data) {
    ostrel::io::ReadingBuffer& in = *stream.getReadingBuffer();
    in.setLength(0);
    while (!in.read()) {
        check(!stream.failed(), "ReadingBuffer::read", stream.getErrorCode());
        stream.getWaiter()->wait(-1);
    }
    data = reinterpret_cast<const char*>(in.getData());
    return static_cast<std::size_t>(in.getLength());
}

// Runs the two ends of a workload on a thread each and returns the seconds they took together.
inline double timeEnds(const std::function<void()>& server, const std::function<void()>& client) {
    double start = now();
    std::thread serverThread(server);
    std::thread clientThread(client);
    serverThread.join();
    clientThread.join();
    return now() - start;
}

} // namespace bench

#endif
