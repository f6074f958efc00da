// message-pingpong-pipe: round trips per second of one 64-byte message over a named pipe of
// message type: the client sends it, the server reads it whole and sends it back, the client
// reads the echo whole and checks it. The count is the number of round trips.
// - ostrel: MessageStream on both ends of a message-mode LocalServerSocket and a client in
//   message read mode, each end on its own thread and Waiter, waiting only while a transfer is
//   pending (the service-loop path).
// - raw: the same design in Win32 calls: a message-type pipe, overlapped ReadFile and WriteFile
//   on one event per end, WaitForSingleObject only while pending, ERROR_MORE_DATA gathered.
// - asio: a byte-stream ping-pong of the same 64 bytes over a byte pipe (asio has no message
//   mode), async_write and async_read of exactly 64 bytes.
#include "bench_common.h"

#include "ostrel/io/MessageStream.h"

namespace {

constexpr std::size_t messageSize = 64;

// Points at trip i's 64 bytes inside the shared pattern: the offset is i * 64 wrapped at period(),
// so trip 3 starts at byte 192 if the period is longer than that. No copy is made, so the pattern
// must be readable for messageSize bytes from every offset this can yield.
const char* messageAt(long long i) {
    return reinterpret_cast<const char*>(bench::pattern()) +
           (static_cast<std::size_t>(i) * messageSize) % bench::period();
}

// The size is compared first, which keeps memcmp inside the string when a message comes back short
// and also rejects one that was merged with another.
bool sameMessage(const std::string& message, long long i) {
    return message.size() == messageSize &&
           std::memcmp(message.data(), messageAt(i), messageSize) == 0;
}

// ---- ostrel

struct OstrelMessagePair {
    // Connects both ends on the calling thread. The listener is a local and goes away when the
    // constructor returns, while the accepted stream is kept and used for the whole run.
    OstrelMessagePair() {
        std::string name = bench::pipeName("message");
        ostrel::io::LocalServerSocket listener(name.c_str(), &serverWaiter);
        listener.setPipeMode(ostrel::io::PipeMode::message);
        auto socket = std::make_unique<ostrel::io::LocalClientSocket>(
            name.c_str(), &clientWaiter, bench::chunkSize, bench::chunkSize);
        // A named pipe's client handle opens in byte-read mode whatever the pipe's type, so the
        // client has to ask for message reads itself.
        socket->connector.setReadMode(ostrel::io::PipeMode::message);
        listener.acceptor.accept();
        bench::ostrelConnect(listener.acceptor, listener, serverWaiter, socket->connector, *socket,
                             clientWaiter);
        server.reset(listener.acceptor.getAcceptedBufferedStream(&serverWaiter));
        client = std::move(socket);
    }

    // The waiters are declared before the streams that were given their addresses, so they are
    // destroyed after them. Keep this order.
    ostrel::io::Waiter serverWaiter;
    ostrel::io::Waiter clientWaiter;
    std::unique_ptr<ostrel::io::BufferedStream> server;
    std::unique_ptr<ostrel::io::BufferedStream> client;
};

void ostrelRead(ostrel::io::MessageStream& messages, ostrel::io::BufferedStream& stream,
                std::string& message) {
    // A false return covers both "not whole yet" and failure, so the check must come before the
    // wait: a failed stream or a refused message would otherwise be waited on as if more data were
    // due.
    while (!messages.readMessage(message)) {
        bench::check(!stream.failed() && messages.getRefusedError() == 0, "ostrel readMessage",
                     stream.getErrorCode());
        stream.getWaiter()->wait(-1);
    }
}

void ostrelWrite(ostrel::io::MessageStream& messages, ostrel::io::BufferedStream& stream,
                 const void* data, std::size_t size) {
    // The message is submitted once. When it can't leave at once, the loop repeats flush() alone,
    // since another writeMessage() would submit the same message again.
    bool sent = messages.writeMessage(data, size);
    while (!sent) {
        bench::check(!stream.failed(), "ostrel writeMessage", stream.getErrorCode());
        stream.getWaiter()->wait(-1);
        sent = messages.flush();
    }
}

// The pair is connected before timeEnds starts, which keeps the set-up out of the figure. Both
// ends loop exactly trips times, so neither waits for a message the other won't send. 5000 trips
// in 0.25 s give 20,000 per second.
double pingPongOstrel(long long trips) {
    OstrelMessagePair pair;
    double seconds = bench::timeEnds(
        [&] {
            ostrel::io::MessageStream messages(*pair.server);
            std::string message;
            for (long long i = 0; i < trips; ++i) {
                ostrelRead(messages, *pair.server, message);
                // Sends back the size that was read, not messageSize, so that a message of the
                // wrong length reaches the client's check.
                ostrelWrite(messages, *pair.server, message.data(), message.size());
            }
        },
        [&] {
            ostrel::io::MessageStream messages(*pair.client);
            std::string echo;
            for (long long i = 0; i < trips; ++i) {
                ostrelWrite(messages, *pair.client, messageAt(i), messageSize);
                ostrelRead(messages, *pair.client, echo);
                bench::check(sameMessage(echo, i), "ostrel echo check");
            }
        });
    return static_cast<double>(trips) / seconds;
}

// ---- raw Win32

struct RawMessagePair {
    RawMessagePair() {
        std::string path = "\\\\.\\pipe\\" + bench::pipeName("raw-message");
        // The type flag keeps each write as a message, and the read-mode flag makes this handle's
        // reads respect those boundaries. Asynchronous transfers come from FILE_FLAG_OVERLAPPED;
        // PIPE_WAIT does not prevent them.
        server = CreateNamedPipeA(
            path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, bench::chunkSize, bench::chunkSize, 0, nullptr);
        bench::check(server != INVALID_HANDLE_VALUE, "CreateNamedPipeA", GetLastError());
        // Can succeed before ConnectNamedPipe is called because the instance exists once it is
        // created. SECURITY_IDENTIFICATION lets the server identify the client but not act as it,
        // and takes effect only together with SECURITY_SQOS_PRESENT.
        client = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | SECURITY_SQOS_PRESENT |
                                 SECURITY_IDENTIFICATION,
                             nullptr);
        bench::check(client != INVALID_HANDLE_VALUE, "CreateFileA", GetLastError());
        DWORD mode = PIPE_READMODE_MESSAGE;
        bench::check(SetNamedPipeHandleState(client, &mode, nullptr, nullptr) != FALSE,
                     "SetNamedPipeHandleState", GetLastError());
        // The client opened the instance first: ConnectNamedPipe answers ERROR_PIPE_CONNECTED.
        OVERLAPPED record{};
        // The record needs no event, as nothing is waited for here: every result other than
        // ERROR_PIPE_CONNECTED, a pending connect included, fails the check.
        BOOL ok = ConnectNamedPipe(server, &record);
        bench::check(!ok && GetLastError() == ERROR_PIPE_CONNECTED, "ConnectNamedPipe",
                     GetLastError());
    }
    ~RawMessagePair() {
        CloseHandle(server);
        CloseHandle(client);
    }
    // The pair owns both handles; a copy would close them twice.
    RawMessagePair(const RawMessagePair&) = delete;
    RawMessagePair& operator=(const RawMessagePair&) = delete;

    HANDLE server;
    HANDLE client;
};

// One end: overlapped transfers on one manual-reset event, which ReadFile and WriteFile reset
// as they start; a wait only while a transfer is pending.
class RawMessageEnd {
public:
    // Borrows the pipe handle and owns just the event, so the RawMessagePair must outlive its
    // ends.
    explicit RawMessageEnd(HANDLE pipe)
        : pipe(pipe), event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        bench::check(event != nullptr, "CreateEventA", GetLastError());
    }
    ~RawMessageEnd() { CloseHandle(event); }
    RawMessageEnd(const RawMessageEnd&) = delete;
    RawMessageEnd& operator=(const RawMessageEnd&) = delete;

    // One whole message into message, gathered over reads that end with ERROR_MORE_DATA.
    void read(std::string& message) {
        // The pieces below are appended and callers reuse the string, so the previous message has
        // to go first.
        message.clear();
        for (;;) {
            // Each transfer gets its own zeroed record. It may live on the stack because finish()
            // doesn't return normally before the transfer is over.
            OVERLAPPED record{};
            record.hEvent = event;
            BOOL ok = ReadFile(pipe, buffer, sizeof buffer, nullptr, &record);
            DWORD bytes = 0;
            bool more = finish(ok != FALSE, record, bytes, "ReadFile");
            // Appended before more is looked at, because a read that ends with ERROR_MORE_DATA has
            // still delivered bytes. With a 4096-byte buffer, a 5000-byte message would arrive as
            // 4096 and then 904; the 64-byte ones take a single read.
            message.append(buffer, bytes);
            if (!more)
                return;
        }
    }
    void write(const void* data, std::size_t size) {
        OVERLAPPED record{};
        record.hEvent = event;
        // One WriteFile makes one message, so the data must go out in a single call; splitting it
        // would give the reader several messages.
        BOOL ok = WriteFile(pipe, data, static_cast<DWORD>(size), nullptr, &record);
        DWORD bytes = 0;
        finish(ok != FALSE, record, bytes, "WriteFile");
    }

private:
    // True when the read ended inside a message.
    bool finish(bool ok, OVERLAPPED& record, DWORD& bytes, const char* what) {
        // A call that didn't succeed at once is either pending, and waited for, or a read that has
        // already filled the buffer with part of a message. Any other error fails the check.
        if (!ok) {
            DWORD e = GetLastError();
            if (e == ERROR_IO_PENDING)
                bench::check(WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0,
                             "WaitForSingleObject", GetLastError());
            else
                bench::check(e == ERROR_MORE_DATA, what, e);
        }
        // The transfer is complete by now, hence FALSE for no waiting. This call supplies the byte
        // count for immediate and pending transfers alike, and reports ERROR_MORE_DATA for a read
        // that was pending too.
        if (GetOverlappedResult(pipe, &record, &bytes, FALSE))
            return false;
        DWORD e = GetLastError();
        bench::check(e == ERROR_MORE_DATA, what, e);
        return true;
    }

    HANDLE pipe;
    HANDLE event;
    char buffer[bench::chunkSize];
};

// Each end is local to its lambda, so its event is closed before the pair closes the pipe handles.
double pingPongRaw(long long trips) {
    RawMessagePair pair;
    double seconds = bench::timeEnds(
        [&] {
            RawMessageEnd end(pair.server);
            std::string message;
            for (long long i = 0; i < trips; ++i) {
                end.read(message);
                end.write(message.data(), message.size());
            }
        },
        [&] {
            RawMessageEnd end(pair.client);
            std::string echo;
            for (long long i = 0; i < trips; ++i) {
                end.write(messageAt(i), messageSize);
                end.read(echo);
                bench::check(sameMessage(echo, i), "raw echo check");
            }
        });
    return static_cast<double>(trips) / seconds;
}

// ---- asio

#ifdef OSTREL_BENCH_ASIO
void asioEcho(asio::windows::stream_handle& stream, asio::io_context& context, long long trips) {
    char buffer[messageSize];
    long long i = 0;
    // A named std::function lets the completion handler start the next round. The handlers hold
    // references to it, to i and to buffer, all locals, which stay valid because run() below
    // returns after the last handler has finished.
    std::function<void()> next = [&] {
        // Starting nothing more leaves the context without work, which is what ends run().
        if (i == trips)
            return;
        // async_read completes when all 64 bytes are in, however the byte pipe splits them. The
        // next read starts after the echo's write has completed, so the one buffer is never filled
        // and sent at the same time.
        asio::async_read(stream, asio::buffer(buffer), [&](const asio::error_code& e, std::size_t) {
            bench::check(!e, "asio echo read", e.value());
            asio::async_write(stream, asio::buffer(buffer),
                              [&](const asio::error_code& e, std::size_t) {
                                  bench::check(!e, "asio echo write", e.value());
                                  ++i;
                                  next();
                              });
        });
    };
    // The first operation must be started before run(), which would return at once if it found no
    // work.
    next();
    context.run();
}

void asioPing(asio::windows::stream_handle& stream, asio::io_context& context, long long trips) {
    char buffer[messageSize];
    long long i = 0;
    std::function<void()> next = [&] {
        if (i == trips)
            return;
        asio::async_write(
            stream, asio::buffer(messageAt(i), messageSize),
            [&](const asio::error_code& e, std::size_t) {
                bench::check(!e, "asio write", e.value());
                asio::async_read(
                    stream, asio::buffer(buffer), [&](const asio::error_code& e, std::size_t) {
                        // i is captured by reference and still names the current trip here;
                        // raising it before the comparison would check the echo against the next
                        // message.
                        bench::check(!e && std::memcmp(buffer, messageAt(i), messageSize) == 0,
                                     "asio echo check", e.value());
                        ++i;
                        next();
                    });
            });
    };
    next();
    context.run();
}

double pingPongAsio(long long trips) {
    // The pair has one io_context per end, so each end runs its own and handles just its own
    // completions.
    bench::AsioPipePair pair;
    double seconds = bench::timeEnds([&] { asioEcho(pair.server, pair.serverContext, trips); },
                                     [&] { asioPing(pair.client, pair.clientContext, trips); });
    return static_cast<double>(trips) / seconds;
}
#endif

} // namespace

int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    const long long trips = 5000;
    // The three runs share name, count and unit so that their results can be compared; each
    // function returns a finished rate, not a time.
    run("message-pingpong-pipe", "ostrel", trips, "round-trips/s", pingPongOstrel);
    run("message-pingpong-pipe", "raw", trips, "round-trips/s", pingPongRaw);
#ifdef OSTREL_BENCH_ASIO
    run("message-pingpong-pipe", "asio", trips, "round-trips/s", pingPongAsio);
#endif
    return 0;
}
