// connect-pipe, connect-tcp: connect-accept-close cycles per second. The client connects, the
// server accepts and closes the connection, the client waits for the end of the stream and
// closes its end, then connects again. A pipe server offers its next instance before it closes
// the accepted one, so a client never finds the pipe missing. The count is the number of cycles.
#include "bench_common.h"

#include "ostrel/io/ReadingBuffer.h"

namespace {

using bench::chunkSize;
using bench::Transport;

// A pipe client sees its server's close as ERROR_BROKEN_PIPE, a socket client as the end of the
// stream.
bool endedByPeer(const ostrel::io::BufferedStream& stream) {
    // The failure test comes first because the buffer's length answers the question only when the
    // read itself completed. A read that brought bytes gives false, so unexpected data fails the
    // caller's check.
    return stream.failed() ? stream.getErrorCode() == ERROR_BROKEN_PIPE
                           : stream.getReadingBuffer()->getLength() == 0;
}

// Waits for the server's close through the reading buffer, in the manner of a service loop.
void ostrelAwaitClose(ostrel::io::BufferedStream& stream, ostrel::io::Waiter& waiter) {
    // A false read() means pending or failed, so failed() is asked before each wait; waiting after
    // a failure could block with no transfer under way. Unlike in bench::loopRead, a failure only
    // ends the loop here, since for a pipe it is the expected ending.
    while (!stream.getReadingBuffer()->read() && !stream.failed())
        waiter.wait(-1);
    bench::check(endedByPeer(stream), "ostrel: close not seen", stream.getErrorCode());
}

// A pipe server offers its next instance before it closes the accepted one (offerNext), as the
// raw and asio pipe servers do; a TCP server, like theirs, accepts again when the loop comes round.
template <class Server>
void ostrelServe(Server& server, ostrel::io::Waiter& waiter, long long n, bool offerNext) {
    for (long long i = 0; i < n; ++i) {
        // After each wait the loop asks accept() again, since a wake-up alone does not say that a
        // client has arrived.
        while (!server.acceptor.accept()) {
            bench::check(!server.failed(), "ostrel accept", server.getErrorCode());
            waiter.wait(-1);
        }
        // The unique_ptr closes the connection when the loop body ends, which is after the
        // accept() below; the client's cycle is waiting for exactly that close.
        std::unique_ptr<ostrel::io::BufferedStream> stream(
            server.acceptor.getAcceptedBufferedStream(&waiter));
        // The last cycle offers nothing, as no client will come for it: with n = 1000, i = 999
        // skips the call. The result can be dropped because the next turn of the loop calls
        // accept() again.
        if (offerNext && i + 1 < n)
            server.acceptor.accept();
    }
}

// Runs both ends in lock-step: the client does not start cycle i + 1 before it has seen the close
// of cycle i, so at most one connection is being served at a time.
double connectOstrelPipe(long long cycles) {
    std::string name = bench::pipeName("connect");
    ostrel::io::Waiter serverWaiter, clientWaiter;
    ostrel::io::LocalServerSocket server(name.c_str(), &serverWaiter);
    // The first pipe instance must exist before the threads start, because the client's connect()
    // is tried once and a failure ends the program.
    server.acceptor.accept();
    double seconds =
        bench::timeEnds([&] { ostrelServe(server, serverWaiter, cycles, true); },
                        [&] {
                            for (long long i = 0; i < cycles; ++i) {
                                ostrel::io::LocalClientSocket client(name.c_str(), &clientWaiter,
                                                                     chunkSize, chunkSize);
                                // There is no retry or wait here: the server has offered the next
                                // instance before the close that ended the previous cycle, so one
                                // is there to open.
                                bench::check(client.connector.connect(), "LocalConnector::connect",
                                             client.getErrorCode());
                                ostrelAwaitClose(client, clientWaiter);
                            }
                        });
    return static_cast<double>(cycles) / seconds;
}

// Port 0 lets the system pick a free port, which is read back before the threads start. The
// listener stays open for all cycles, so ostrelServe needs no early offer and gets false for
// offerNext.
double connectOstrelTcp(long long cycles) {
    ostrel::io::Waiter serverWaiter, clientWaiter;
    ostrel::io::TCPServerSocket server(0, &serverWaiter);
    bench::check(!server.failed(), "TCPServerSocket", server.getErrorCode());
    in_addr address = ostrel::io::TCPClientSocket::str2address("127.0.0.1");
    unsigned short port = server.getPort();
    double seconds = bench::timeEnds(
        [&] { ostrelServe(server, serverWaiter, cycles, false); },
        [&] {
            for (long long i = 0; i < cycles; ++i) {
                ostrel::io::TCPClientSocket client(address, port, &clientWaiter, chunkSize,
                                                   chunkSize);
                // A TCP connect may stay pending, so connect() is repeated after each wait until
                // it reports success; the pipe version needs a single call.
                while (!client.connector.connect()) {
                    bench::check(!client.failed(), "TCPConnector::connect", client.getErrorCode());
                    clientWaiter.wait(-1);
                }
                ostrelAwaitClose(client, clientWaiter);
            }
        });
    return static_cast<double>(cycles) / seconds;
}

// Makes an unsignalled manual-reset event, which the caller must close.
HANDLE rawEvent() {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bench::check(event != nullptr, "CreateEventA", GetLastError());
    return event;
}

// The event is still set on return, because it is manual-reset; rawNetworkEvents relies on
// WSAEnumNetworkEvents to reset it.
void rawWait(HANDLE event) {
    bench::check(WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0, "WaitForSingleObject",
                 GetLastError());
}

// Starts an overlapped ConnectNamedPipe; true when a client is connected already.
bool rawListen(HANDLE pipe, OVERLAPPED& record) {
    // The record is cleared for every new operation, but its event is carried over. The caller
    // owns the record and must keep it in place until the connect has completed.
    HANDLE event = record.hEvent;
    record = OVERLAPPED{};
    record.hEvent = event;
    if (ConnectNamedPipe(pipe, &record))
        return true;
    DWORD e = GetLastError();
    // ERROR_PIPE_CONNECTED means a client opened the pipe between its creation and this call. No
    // completion follows in that case, so the caller must not wait for one.
    bench::check(e == ERROR_IO_PENDING || e == ERROR_PIPE_CONNECTED, "ConnectNamedPipe", e);
    return e == ERROR_PIPE_CONNECTED;
}

// One record and one event serve all cycles, since a new listen starts only after the previous
// connect has finished. The first instance is listening before the client thread starts. For 3
// cycles, instances are made here and at i = 0 and i = 1, and the last pass only closes.
double connectRawPipe(long long cycles) {
    std::string name = bench::pipeName("connect");
    HANDLE serverEvent = rawEvent();
    OVERLAPPED record{};
    record.hEvent = serverEvent;
    HANDLE pipe = bench::rawPipeInstance(name);
    bool connected = rawListen(pipe, record);
    double seconds = bench::timeEnds(
        [&] {
            for (long long i = 0; i < cycles; ++i) {
                if (!connected) {
                    DWORD bytes = 0;
                    bench::check(GetOverlappedResult(pipe, &record, &bytes, TRUE) != FALSE,
                                 "ConnectNamedPipe", GetLastError());
                }
                // The order matters: the new instance must be listening before the accepted handle
                // is closed. The client reopens the name as soon as it sees the close, and
                // rawPipeOpen fails the run if no instance is free.
                HANDLE accepted = pipe;
                if (i + 1 < cycles) {
                    pipe = bench::rawPipeInstance(name);
                    connected = rawListen(pipe, record);
                }
                CloseHandle(accepted);
            }
        },
        [&] {
            // RawIo is made once with no valid handle and given a new one each cycle, so its event
            // is reused. It does not own the handle, hence the explicit CloseHandle below.
            bench::RawIo io(INVALID_HANDLE_VALUE, false);
            char buffer[chunkSize];
            for (long long i = 0; i < cycles; ++i) {
                io.handle = bench::rawPipeOpen(name);
                // RawIo::read turns ERROR_BROKEN_PIPE into 0, so 0 means the server closed, and
                // any data would fail the check.
                bench::check(io.read(buffer, chunkSize) == 0, "raw pipe: close not seen");
                CloseHandle(io.handle);
            }
        });
    CloseHandle(serverEvent);
    return static_cast<double>(cycles) / seconds;
}

// Waits for the socket's next network events (and resets the event).
long rawNetworkEvents(SOCKET socket, HANDLE event, int (&errors)[FD_MAX_EVENTS]) {
    rawWait(event);
    WSANETWORKEVENTS events{};
    // This call both fetches the recorded events and resets the event object, so the next rawWait
    // blocks until something new happens.
    bench::check(WSAEnumNetworkEvents(socket, event, &events) == 0, "WSAEnumNetworkEvents",
                 WSAGetLastError());
    std::copy(events.iErrorCode, events.iErrorCode + FD_MAX_EVENTS, errors);
    return events.lNetworkEvents;
}

double connectRawTcp(long long cycles) {
    unsigned short port = 0;
    SOCKET listener = bench::rawListener(port);
    HANDLE serverEvent = rawEvent();
    // WSAEventSelect also makes the listener non-blocking, which is why accept() below can return
    // WSAEWOULDBLOCK.
    bench::check(WSAEventSelect(listener, serverEvent, FD_ACCEPT) == 0, "WSAEventSelect",
                 WSAGetLastError());
    double seconds = bench::timeEnds(
        [&] {
            int errors[FD_MAX_EVENTS];
            for (long long i = 0; i < cycles; ++i) {
                // accept() is tried before any wait, since a connection may be queued already. The
                // 100 tries allow for wake-ups that bring no connection; they bound the number of
                // waits, not the time, which the Runner's Watchdog limits.
                SOCKET s = accept(listener, nullptr, nullptr);
                for (int tries = 0; s == INVALID_SOCKET && tries < 100; ++tries) {
                    int e = WSAGetLastError();
                    bench::check(e == WSAEWOULDBLOCK, "accept", static_cast<unsigned long>(e));
                    rawNetworkEvents(listener, serverEvent, errors);
                    s = accept(listener, nullptr, nullptr);
                }
                bench::check(s != INVALID_SOCKET, "accept", WSAGetLastError());
                closesocket(s);
            }
        },
        [&] {
            HANDLE event = rawEvent();
            bench::RawIo io(INVALID_HANDLE_VALUE, true);
            char buffer[chunkSize];
            sockaddr_in address = bench::loopback(port);
            int errors[FD_MAX_EVENTS];
            for (long long i = 0; i < cycles; ++i) {
                SOCKET s = bench::rawSocket();
                // Each new socket is tied to the same event, and the call makes it non-blocking,
                // so connect() normally reports WSAEWOULDBLOCK and finishes later.
                bench::check(WSAEventSelect(s, event, FD_CONNECT) == 0, "WSAEventSelect",
                             WSAGetLastError());
                if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    int e = WSAGetLastError();
                    bench::check(e == WSAEWOULDBLOCK, "connect", static_cast<unsigned long>(e));
                    long events = 0;
                    // Looking for the FD_CONNECT bit, not just a wake-up, makes a signal without
                    // it lead to another wait. The bit says only that the attempt ended; the error
                    // entry says whether it succeeded.
                    for (int tries = 0; (events & FD_CONNECT) == 0 && tries < 100; ++tries)
                        events = rawNetworkEvents(s, event, errors);
                    bench::check((events & FD_CONNECT) != 0 && errors[FD_CONNECT_BIT] == 0,
                                 "connect", static_cast<unsigned long>(errors[FD_CONNECT_BIT]));
                }
                // The end of the stream comes through a read, as for the other implementations.
                io.handle = reinterpret_cast<HANDLE>(s);
                bench::check(io.read(buffer, chunkSize) == 0, "raw socket: close not seen");
                closesocket(s);
            }
            CloseHandle(event);
        });
    closesocket(listener);
    CloseHandle(serverEvent);
    return static_cast<double>(cycles) / seconds;
}

#ifdef OSTREL_BENCH_ASIO
using asio::windows::stream_handle;

// asio has no named-pipe acceptor: ConnectNamedPipe runs through an overlapped_ptr on a handle
// registered with the server's io_context, as asio's documentation describes.
void asioServePipe(asio::io_context& context, std::unique_ptr<stream_handle> listening,
                   const std::string& name, long long cycles) {
    // The handlers capture these locals by reference, which holds because they run inside
    // context.run() below, before this function returns.
    long long i = 0;
    std::function<void()> next = [&] {
        asio::windows::overlapped_ptr operation(context, [&](const asio::error_code& e,
                                                             std::size_t) {
            bench::check(!e, "asio ConnectNamedPipe", e.value());
            // The connected pipe is moved out first, so that listening can take the next instance
            // and next() can start on it before accepted is closed.
            std::unique_ptr<stream_handle> accepted = std::move(listening);
            if (++i < cycles) {
                listening = std::make_unique<stream_handle>(context, bench::rawPipeInstance(name));
                next();
            }
            accepted->close();
        });
        BOOL ok = ConnectNamedPipe(listening->native_handle(), operation.get());
        DWORD e = GetLastError();
        if (!ok && e == ERROR_IO_PENDING) {
            // While the connect is pending the system still uses the OVERLAPPED, so ownership is
            // given up here; otherwise the destructor would free it.
            operation.release();
            return;
        }
        // Without a pending operation no completion will arrive, so one is posted by hand. A
        // client that is already connected counts as success and is passed on as error 0.
        operation.complete(asio::error_code(ok || e == ERROR_PIPE_CONNECTED ? 0 : e,
                                            asio::error::get_system_category()),
                           0);
    };
    next();
    context.run();
}

// Only starts the read; the caller must run the stream's io_context and keep both stream and
// buffer alive until the handler has run.
template <class Stream> void asioAwaitClose(Stream& stream, char (&buffer)[chunkSize]) {
    stream.async_read_some(asio::buffer(buffer), [&](const asio::error_code& e, std::size_t) {
        bench::check(e == asio::error::eof || e == asio::error::broken_pipe, "asio: close not seen",
                     e.value());
        stream.close();
    });
}

double connectAsioPipe(long long cycles) {
    std::string name = bench::pipeName("connect");
    asio::io_context serverContext, clientContext;
    auto listening = std::make_unique<stream_handle>(serverContext, bench::rawPipeInstance(name));
    double seconds =
        bench::timeEnds([&] { asioServePipe(serverContext, std::move(listening), name, cycles); },
                        [&] {
                            char buffer[chunkSize];
                            for (long long i = 0; i < cycles; ++i) {
                                stream_handle client(clientContext, bench::rawPipeOpen(name));
                                asioAwaitClose(client, buffer);
                                // run() leaves the context stopped once it is out of work. Without
                                // restart(), the run() of the second cycle would return at once
                                // and the close would never be seen.
                                clientContext.restart();
                                clientContext.run();
                            }
                        });
    return static_cast<double>(cycles) / seconds;
}

// Each thread chains its cycles through handlers: a finished cycle starts the next one, and run()
// returns when the last handler starts nothing more. With 3 cycles, ++i gives 1, 2 and 3, and the
// third ends the chain.
double connectAsioTcp(long long cycles) {
    asio::io_context serverContext, clientContext;
    asio::ip::tcp::acceptor acceptor(serverContext, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::endpoint endpoint = acceptor.local_endpoint();
    double seconds = bench::timeEnds(
        [&] {
            long long i = 0;
            asio::ip::tcp::socket accepted(serverContext);
            std::function<void()> next = [&] {
                acceptor.async_accept(accepted, [&](const asio::error_code& e) {
                    bench::check(!e, "asio accept", e.value());
                    // The same socket object takes every connection, so it must be closed before
                    // next() passes it to async_accept again.
                    accepted.close();
                    if (++i < cycles)
                        next();
                });
            };
            next();
            serverContext.run();
        },
        [&] {
            char buffer[chunkSize];
            asio::ip::tcp::socket client(clientContext);
            long long i = 0;
            std::function<void()> next = [&] {
                client.async_connect(endpoint, [&](const asio::error_code& e) {
                    bench::check(!e, "asio connect", e.value());
                    client.async_read_some(
                        asio::buffer(buffer), [&](const asio::error_code& e, std::size_t) {
                            bench::check(e == asio::error::eof, "asio: close not seen", e.value());
                            // Closing first lets the next async_connect open the same object
                            // afresh.
                            client.close();
                            if (++i < cycles)
                                next();
                        });
                });
            };
            next();
            clientContext.run();
        });
    return static_cast<double>(cycles) / seconds;
}
#endif

} // namespace

// A failed check ends the process with status 1 from inside a workload, so reaching the end means
// that the selected ones succeeded. The arguments "connect-tcp raw 50" run just that row, with 50
// cycles in place of 1000.
int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    const long long cycles = 1000;
    run("connect-pipe", "ostrel", cycles, "cycles/s", connectOstrelPipe);
    run("connect-pipe", "raw", cycles, "cycles/s", connectRawPipe);
#ifdef OSTREL_BENCH_ASIO
    run("connect-pipe", "asio", cycles, "cycles/s", connectAsioPipe);
#endif
    run("connect-tcp", "ostrel", cycles, "cycles/s", connectOstrelTcp);
    run("connect-tcp", "raw", cycles, "cycles/s", connectRawTcp);
#ifdef OSTREL_BENCH_ASIO
    run("connect-tcp", "asio", cycles, "cycles/s", connectAsioTcp);
#endif
    return 0;
}
