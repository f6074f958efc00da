// echo_service: one service loop, one Waiter, named-pipe and TCP clients at the same time.
//
//   echo_service <pipe name> <TCP port> [connections] [--idle <ms>] [--quiet] [--ignore-input]
//
// Accepts clients on \\.\pipe\<pipe name> and on the TCP port of 127.0.0.1 (0 picks a free one)
// and echoes every data-stream string it receives back to its sender. Every connection is served
// from this one thread on handlers, however many there are: Waiter::run() calls them as the
// operations complete, and nothing here blocks.
//
// - A client that half-closes (stops sending and waits) gets every echo it is owed before its
//   connection is closed.
// - Back-pressure: a client whose echoes pile up (64 KiB not yet sent) is not read until they
//   have gone; it is read again as soon as they have.
// - --idle <ms>: a connection that sends nothing for that long is closed once every echo it is
//   owed has been sent. Every byte that arrives counts, and one whose echoes hold its reading
//   back is not idle. Off by default.
// - Stop: at the end of standard input, or on Ctrl+C or a console close, the service stops
//   accepting, echoes what it has received, closes every connection and exits with 0.
// - --ignore-input: standard input is not read, for a service started with nothing on it (by a
//   service manager, or in the background of a script); it then stops only on Ctrl+C, a console
//   close or its connection count.
// - [connections]: the service also stops once that many clients have come and gone (0: no
//   limit).
// - Every close is graceful: a TCP client is told that the echoes have ended and the connection
//   is closed once it closes too (at most the idle time later, 10 s without --idle), so that
//   nothing it still sends turns the close into a reset that would lose echoes it has not read.
// - After a stop, a client that does not take its echoes within 10 s is dropped; one that has
//   them all and does not close is closed then.
//
// It prints "ready: pipe <path>, TCP port <port>" once both servers listen, a line per closed
// connection (unless --quiet), and a summary at the end, on standard output; why it stops, and
// every failure with the pipe or port concerned, on standard error. A bad argument is named
// there, with exit code 2; a failure to serve ends with 1.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/Log.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Waiter.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <windows.h>
#include <winsock2.h>

using namespace ostrel::io;

namespace {

// After a stop, clients that do not take their echoes within this time are dropped.
const unsigned long stopGraceMs = 10000;
// Echoes not yet sent beyond which a client is not read until they have gone.
const std::size_t maxOwed = 64 * 1024;

// One client: its stream, the reader that hands over each string as it arrives, the writer that
// frames the echoes into the stream's queue, and what its report line says. It goes one way:
// read and echoed; then, its ending given, the echoes owed are sent; then the graceful close.
struct Connection {
    Connection(std::unique_ptr<BufferedStream> accepted, bool pipe, unsigned number)
        : stream(std::move(accepted)), reader(*stream), writer(*stream), pipe(pipe),
          number(number) {
        // Every echo is taken; the paused reading is what bounds the queue.
        writer.setMaxBacklog(std::numeric_limits<unsigned long long>::max());
    }

    void echo(const std::string& message) {
        writer.writeString(message); // a failed write ends the connection: its end handler
        messages += 1;
        bytes += message.size();
        if (stream->getQueued() >= maxOwed)
            stream->pauseReading(); // until the echoes have gone (the drained handler)
    }

    void sendFailed(unsigned long code) {
        ending = "send failed: " + ostrel::errorText(code);
        dropped = true;
    }

    void report() const {
        std::printf("%s client %u: %llu strings, %llu bytes echoed, %s\n", pipe ? "pipe" : "tcp",
                    number, messages, bytes, ending.c_str());
    }

    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
    const bool pipe;
    const unsigned number;
    unsigned long long messages = 0, bytes = 0;
    // Why reading ended; empty while the client is read.
    std::string ending;
    // dropped: echoes could not be sent, or the client broke the connection or the format.
    bool dropped = false, idle = false;
};

using Client = std::list<Connection>::iterator;

// How the console handler reaches the loop: set before the handler is registered, and the handler
// is unregistered before main returns. A Link stays safe to call after its WakeUp is gone.
WakeUp::Link consoleStop;
// Why the service stops, set by whoever asks for the stop before it wakes the loop.
std::atomic<const char*> stopReason{nullptr};

BOOL WINAPI onConsoleEvent(DWORD) {
    const char* none = nullptr;
    stopReason.compare_exchange_strong(none, "Ctrl+C or the console closed");
    consoleStop.wake();
    return TRUE;
}

// Reads standard input to its end, then asks for the stop. The thread is detached: it may still
// be blocked in ReadFile when the process ends, and it holds a Link of its own.
void watchStandardInput(WakeUp::Link stop) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return;
    std::thread([input, stop] {
        char bytes[256];
        DWORD n = 0;
        while (ReadFile(input, bytes, sizeof bytes, &n, nullptr) && n != 0) {
        }
        const char* none = nullptr;
        stopReason.compare_exchange_strong(
            none, "standard input ended (--ignore-input keeps the service running without it)");
        stop.wake();
    }).detach();
}

// One line for a failure, on standard error: "echo service: <what> failed: <errorText's message>".
void reportFailure(const std::string& what, unsigned long code) {
    std::fprintf(stderr, "echo service: %s failed: %s\n", what.c_str(),
                 ostrel::errorText(code).c_str());
}

// The library's own messages (a failed bind), one line each, on standard error with the others.
void logToStandardError(const char* text) {
    std::size_t length = std::strlen(text);
    std::fprintf(stderr, "%s%s", text, length != 0 && text[length - 1] == '\n' ? "" : "\n");
}

struct Service {
    Waiter waiter;
    WakeUp wakeUp{waiter};
    Timer grace{waiter}; // the stop's grace time
    std::unique_ptr<LocalServerSocket> pipeServer;
    std::unique_ptr<TCPServerSocket> tcpServer;
    std::string pipePath, tcpAddress; // for messages
    std::list<Connection> connections;
    unsigned long idleMs = 0, limit = 0;
    unsigned accepted = 0;
    bool quiet = false, stopping = false;
    int status = 0;
    // The summary's figures. untaken: accepts put off for lack of resources, and the last code.
    unsigned long pipe = 0, tcp = 0, idle = 0, dropped = 0, untakenCode = 0;
    unsigned long long messages = 0, bytes = 0, untaken = 0;

    Service() {
        wakeUp.setHandler([this] {
            const char* reason = stopReason.load();
            if (!stopping)
                stop(reason != nullptr ? reason : "asked to");
        });
        grace.setHandler([this] { dropAll(); });
    }

    // Both servers listen and hand over their clients; false once a failure is reported.
    bool listen(const char* name, unsigned short port) {
        // Several pipe instances stay offered, so that clients arriving together need not wait.
        // Only the current user may open the pipe (Windows enforces it; Wine stores it).
        pipeServer =
            std::make_unique<LocalServerSocket>(name, &waiter, PipeAccess::currentUserOnly(), 8);
        pipePath = std::string("\\\\.\\pipe\\") + name;
        tcpServer = std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, port, &waiter);
        tcpAddress = "127.0.0.1:" + std::to_string(port);
        // The pipe server makes its pipe in its first accept, where a name already taken shows
        // (errorText says when another process serves it: 5, or 231). A client that came at once
        // is handed over like the others.
        pipeServer->acceptor.accept();
        if (pipeServer->failed())
            reportFailure("pipe server " + pipePath, pipeServer->getErrorCode());
        if (tcpServer->failed()) // its bind or listen
            reportFailure("TCP server on " + tcpAddress, tcpServer->getErrorCode());
        if (pipeServer->failed() || tcpServer->failed())
            return false;
        acceptFrom(*pipeServer, true);
        acceptFrom(*tcpServer, false);
        return true;
    }

    // Each client the server accepts is served at once; a server that fails says so.
    template <class Server> void acceptFrom(Server& server, bool isPipe) {
        server.acceptor.startAccepting([this, &server, isPipe](std::unique_ptr<BufferedStream> s) {
            if (!s) {
                reportFailure(isPipe ? "pipe server " + pipePath : "TCP server on " + tcpAddress,
                              server.getErrorCode());
                return stopIfNothingLeft();
            }
            serve(connections.emplace(connections.end(), std::move(s), isPipe, ++accepted));
        });
    }

    // A new client: each string is echoed as it arrives, until the end handler says why reading
    // ended. The drained handler resumes a reading paused for back-pressure, or, once reading has
    // ended, closes the connection when the echoes owed have gone.
    void serve(Client c) {
        c->stream->setIdleTimeout(idleMs); // 0: none
        c->stream->setDrainedHandler(0, [this, c] {
            if (!c->ending.empty())
                close(c);
            else if (c->stream->isReadingPaused())
                c->stream->resumeReading();
        });
        c->reader.startReading([c](std::string& message) { c->echo(message); },
                               [this, c](unsigned long error) { ended(c, error); });
    }

    // Reading has ended: the client closed (0, a pipe's close too), closed inside a string (38),
    // went idle (1460), or broke the connection or the format. Called again when sending the
    // echoes fails after that, or after the stop ended the reading.
    void ended(Client c, unsigned long error) {
        if (!c->ending.empty()) {
            c->sendFailed(c->stream->getErrorCode());
            return finish(c);
        }
        c->idle = error == ERROR_TIMEOUT;
        c->dropped = error != 0 && !c->idle;
        c->ending = error == 0                  ? "client closed"
                    : error == ERROR_HANDLE_EOF ? "client closed inside a string"
                    : c->idle                   ? "closed idle"
                                                : "receive failed: " + ostrel::errorText(error);
        // A reset or a broken pipe (a pipe's clean close too) leaves nothing to close gracefully.
        if (!c->stream->failed())
            return sendEchoes(c);
        if (c->stream->getQueued() != 0)
            c->sendFailed(c->stream->getErrorCode());
        finish(c);
    }

    // The echoes owed are sent first (the drained handler closes the connection once they have).
    void sendEchoes(Client c) {
        if (c->stream->getQueued() == 0)
            close(c);
    }

    void close(Client c) {
        c->stream->closeGracefully(idleMs != 0 ? idleMs : stopGraceMs, [this, c](unsigned long e) {
            if (e != 0)
                c->sendFailed(e); // reset, broken or timed out while echoes were owed
            finish(c);
        });
    }

    void finish(Client c) {
        if (!quiet) {
            c->report();
            std::fflush(stdout);
        }
        (c->pipe ? pipe : tcp) += 1;
        idle += c->idle ? 1 : 0;
        dropped += c->dropped ? 1 : 0;
        messages += c->messages;
        bytes += c->bytes;
        connections.erase(c);
        if (!stopping && limit != 0 && pipe + tcp >= limit)
            stop(std::to_string(pipe + tcp) + " connections served");
        else
            stopIfNothingLeft();
    }

    // The loop ends once the stop has closed every connection, or when nothing more can come.
    void stopIfNothingLeft() {
        if (!connections.empty())
            return;
        if (!stopping && pipeServer->failed() && tcpServer->failed()) {
            std::fprintf(stderr, "echo service: both servers failed, stopping\n");
            status = 1;
            waiter.stop();
        } else if (stopping) {
            waiter.stop();
        }
    }

    void closeServers() {
        countUntaken(pipeServer);
        countUntaken(tcpServer);
        pipeServer.reset();
        tcpServer.reset();
    }

    template <class Server> void countUntaken(const std::unique_ptr<Server>& server) {
        if (server && server->acceptor.getShortageCount() != 0) {
            untaken += server->acceptor.getShortageCount();
            untakenCode = server->acceptor.getLastShortageError();
        }
    }

    // What has arrived is echoed; nothing more is read.
    void stop(const std::string& reason) {
        std::fprintf(stderr, "stopping: %s\n", reason.c_str());
        stopping = true;
        closeServers();
        grace.start(stopGraceMs);
        for (Client c = connections.begin(); c != connections.end(); ++c) {
            if (c->ending.empty()) {
                c->ending = "closed on stop";
                c->stream->stopReading();
                sendEchoes(c);
            }
        }
        stopIfNothingLeft();
    }

    // The stop's grace time has passed: one still owing echoes is dropped.
    void dropAll() {
        std::fprintf(stderr,
                     "echo service: %lu clients still connected %lu s after the stop are dropped\n",
                     static_cast<unsigned long>(connections.size()), stopGraceMs / 1000);
        while (!connections.empty()) {
            Client c = connections.begin();
            c->dropped = c->dropped || !c->stream->isCloseStarted();
            finish(c);
        }
    }
};

const char* const program = "echo_service";

int usage() {
    std::fprintf(stderr, "usage: echo_service <pipe name> <TCP port> [connections] [--idle <ms>] "
                         "[--quiet] [--ignore-input]\n");
    return examples::badArgument;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const unsigned short port = examples::portArgument(program, argv[2], 0);
    Service service;
    bool ignoreInput = false, limitGiven = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle") == 0)
            service.idleMs = examples::numberArgument<unsigned long>(
                program, "--idle", i + 1 < argc ? argv[++i] : "", 0);
        else if (std::strcmp(argv[i], "--quiet") == 0)
            service.quiet = true;
        else if (std::strcmp(argv[i], "--ignore-input") == 0)
            ignoreInput = true;
        else if (std::strncmp(argv[i], "--", 2) != 0 && !limitGiven) {
            service.limit =
                examples::numberArgument<unsigned long>(program, "connections", argv[i], 0);
            limitGiven = true;
        } else
            return usage();
    }
    ostrel::Log::registerFunction(logToStandardError);
    if (service.wakeUp.failed()) {
        reportFailure("the wake-up event", service.wakeUp.getErrorCode());
        return 1;
    }
    if (!service.listen(argv[1], port))
        return 1;
    consoleStop = service.wakeUp.getLink();
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    if (!ignoreInput)
        watchStandardInput(service.wakeUp.getLink());
    std::printf("ready: pipe %s, TCP port %u\n", service.pipeServer->acceptor.getPath(),
                service.tcpServer->getPort());
    std::fflush(stdout);

    if (!service.waiter.run()) {
        reportFailure("wait", service.waiter.getErrorCode());
        service.status = 1;
    }
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    service.closeServers();
    const Service& t = service;
    std::printf("echo service: %lu connections served (%lu pipe, %lu TCP), %llu strings and %llu "
                "bytes echoed, %lu closed idle, %lu dropped, %llu accepts put off%s%s\n",
                t.pipe + t.tcp, t.pipe, t.tcp, t.messages, t.bytes, t.idle, t.dropped, t.untaken,
                t.untaken != 0 ? " for lack of resources, the last: " : "",
                t.untaken != 0 ? ostrel::errorText(t.untakenCode).c_str() : "");
    std::fflush(stdout);
    return t.status;
}
