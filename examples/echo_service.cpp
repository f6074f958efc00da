// echo_service: one service loop, one Waiter, named-pipe and TCP clients at the same time.
//
//   echo_service <pipe name> <TCP port> [connections] [--idle <ms>] [--quiet] [--ignore-input]
//
// Accepts clients on \\.\pipe\<pipe name> and on the TCP port of 127.0.0.1 (0 picks a free one)
// and echoes every data-stream string it receives back to its sender. Every connection is served
// from this one thread, however many there are: nothing here blocks except Waiter::wait.
//
// - A client that half-closes (stops sending and waits) gets every echo it is owed before its
//   connection is closed.
// - Back-pressure: a client whose echoes pile up (64 KiB not yet sent) is not read until they
//   have gone; it is read again as soon as they have.
// - --idle <ms>: a connection that sends nothing for that long is closed once every echo it is
//   owed has been sent. Every byte that arrives counts, and one whose echoes hold its reading
//   back is not idle. Off by default.
// - Stop: at the end of standard input, or on Ctrl+C or a console close, the service stops
//   accepting, echoes what it has received, closes every connection and exits with 0. A TCP
//   client is told that the echoes have ended and closed once it closes too.
// - --ignore-input: standard input is not read, for a service started with nothing on it (by a
//   service manager, or in the background of a script); it then stops only on Ctrl+C, a console
//   close or its connection count.
// - [connections]: the service also stops once that many clients have come and gone (0: no
//   limit).
// - After a stop, a client that does not take its echoes within 10 s is dropped; one that has
//   them all and does not close is closed then.
//
// It prints "ready: pipe <path>, TCP port <port>" once both servers listen, a line per closed
// connection (unless --quiet), and a summary at the end, on standard output; it counts the
// accepts put off while the system lacked handles, sockets or memory (clients that flood it are
// taken as it frees up). Why it stops, and every failure with the pipe or port concerned, go to
// standard error. A bad argument is named there, with exit code 2; a failure to serve ends with 1.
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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>
#include <winsock2.h>

using namespace ostrel::io;

namespace {

// What a connection keeps parked in the Waiter while it is open: its read while it takes
// strings, its write while echoes wait to be sent (both at once under back-pressure), and its
// idle timer. Whatever it stops doing, one of the first two is always parked, or the loop would
// never wake for it again.
class Connection {
public:
    Connection(std::unique_ptr<BufferedStream> stream, bool pipe, unsigned number, Waiter& waiter,
               unsigned long idleMs)
        : stream(std::move(stream)), reader(*this->stream), writer(*this->stream), pipe(pipe),
          number(number), idleMs(idleMs) {
        if (idleMs != 0) {
            idle = std::make_unique<Timer>(waiter);
            idle->start(idleMs);
        }
    }

    // Moves whatever can move without blocking; false once the connection is over. Sets
    // deferred when it echoed strings and left the next read for the next pass (see serveAll).
    bool serve(bool stopping, bool& deferred) {
        if (idle && idle->expired() && reading) {
            // While its echoes hold its reads back, a client may well be sending: not idle.
            if (writer.isFull()) {
                idle->start(idleMs);
            } else {
                reading = false;
                closedIdle = true;
            }
        }
        // After a wait most connections have nothing new: their read, and their write if they
        // have one, are still in flight.
        if (reading && !stopping && reader.isWaiting() &&
            (writer.getBacklog() == 0 || writer.isWaiting()))
            return true;
        bool served = false;
        for (;;) {
            bool notYet = false;
            bool later = false;
            while (reading && !writer.isFull()) {
                if (served && !stopping && reader.getHeldCount() == 0) {
                    later = true;
                    deferred = true;
                    break;
                }
                if (!reader.readString(message)) {
                    if (reader.isUsable())
                        notYet = true;
                    else
                        reading = false;
                    // Part of a string has come: a client sending a large one is not idle.
                    if (idle && reader.getHeldCount() > held)
                        idle->start(idleMs);
                    held = reader.getHeldCount();
                    break;
                }
                served = true;
                writer.writeString(message);
                messages += 1;
                bytes += message.size();
                held = reader.getHeldCount();
                if (idle)
                    idle->start(idleMs);
            }
            // On a stop, what has arrived is echoed; nothing more is waited for.
            if (stopping && notYet) {
                reading = false;
                lingering = !pipe;
            }
            if (writer.getBacklog() != 0 && !writer.flush())
                return !writer.failed();
            if (lingering)
                return linger();
            if (!reading)
                return false;
            if (notYet || later)
                return true;
            // The writer was full and has sent everything: read on.
        }
    }

    // A socket closed with received bytes unread resets its connection, and a reset throws away
    // what the client has not read yet. So after the last echo the client is told that no more
    // come, and what it still sends is read and dropped until it closes (or the stop's grace
    // time ends).
    bool linger() {
        if (!shutDown) {
            shutdown(reinterpret_cast<SOCKET>(stream->getHandle()), SD_SEND);
            shutDown = true;
        }
        while (reader.readString(message)) {
        }
        return reader.isUsable();
    }

    const char* transport() const { return pipe ? "pipe" : "tcp"; }

    // Why the connection ended, for its report line.
    std::string ending() const {
        if (writer.failed())
            return "send failed: " + ostrel::errorText(writer.getErrorCode());
        if (closedIdle)
            return "closed idle";
        if (lingering)
            return "closed on stop";
        if (clientClosed())
            return reader.getHeldCount() == 0 ? "client closed" : "client closed inside a string";
        if (reader.failed())
            return "receive failed: " + ostrel::errorText(reader.getErrorCode());
        return "closed on stop";
    }

    void report() const {
        std::printf("%s client %u: %llu strings, %llu bytes echoed, %s\n", transport(), number,
                    messages, bytes, ending().c_str());
    }

    bool pipeClient() const { return pipe; }
    bool wasClosedIdle() const { return closedIdle; }
    bool isLingering() const { return lingering; }
    // Echoes could not be sent, or the client broke the connection or the format.
    bool wasDropped() const {
        return writer.failed() || (!lingering && ((reader.failed() && !clientClosed()) ||
                                                  (clientClosed() && reader.getHeldCount() != 0)));
    }
    unsigned long long getMessages() const { return messages; }
    unsigned long long getBytes() const { return bytes; }

private:
    // A pipe reports its client's close as ERROR_BROKEN_PIPE, a socket as the end of the stream.
    bool clientClosed() const {
        return reader.isEndOfStream() || reader.getErrorCode() == ERROR_BROKEN_PIPE;
    }

    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
    std::unique_ptr<Timer> idle; // destroyed before the stream; both only need the Waiter
    std::string message;
    bool pipe;
    unsigned number;
    unsigned long idleMs;
    unsigned long long messages = 0, bytes = 0;
    // The reader's held bytes when it last said "not yet" or handed out a string.
    unsigned long long held = 0;
    bool reading = true, closedIdle = false;
    // Stopped with every echo sent: reading and dropping until the client closes.
    bool lingering = false, shutDown = false;
};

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

// One line for a failure, on standard error: "echo service: <what> failed: <the system's message>".
void reportFailure(const std::string& what, unsigned long code) {
    std::fprintf(stderr, "echo service: %s failed: %s\n", what.c_str(),
                 ostrel::errorText(code).c_str());
}

// The library's own messages (a failed bind), one line each, on standard error with the others.
void logToStandardError(const char* text) {
    std::size_t length = std::strlen(text);
    std::fprintf(stderr, "%s%s", text, length != 0 && text[length - 1] == '\n' ? "" : "\n");
}

struct Totals {
    unsigned long pipe = 0, tcp = 0, idle = 0, dropped = 0;
    unsigned long long messages = 0, bytes = 0;
    // Accepts put off while the system lacked resources, and the last code.
    unsigned long long untaken = 0;
    unsigned long untakenCode = 0;
};

struct Service {
    Waiter waiter;
    WakeUp wakeUp{waiter};
    std::unique_ptr<LocalServerSocket> pipeServer;
    std::unique_ptr<TCPServerSocket> tcpServer;
    std::string pipePath, tcpAddress; // for messages
    std::vector<std::unique_ptr<Connection>> connections;
    Totals totals;
    unsigned long idleMs = 0;
    unsigned accepted = 0;
    bool quiet = false, stopping = false;

    // Takes every client the server has ready; false once the server has failed.
    template <class Server> bool acceptFrom(Server& server, bool pipe) {
        while (server.acceptor.accept()) {
            std::unique_ptr<BufferedStream> stream(
                server.acceptor.getAcceptedBufferedStream(nullptr));
            if (stream)
                connections.push_back(std::make_unique<Connection>(std::move(stream), pipe,
                                                                   ++accepted, waiter, idleMs));
        }
        if (!server.failed())
            return true;
        reportFailure(pipe ? "pipe server " + pipePath : "TCP server on " + tcpAddress,
                      server.getErrorCode());
        return false;
    }

    // Serves every connection once; true when one of them left its next read for the next pass.
    //
    // A connection that has echoed what it held does not read again at once: its client can
    // only have answered after the echo, so a read now would almost always be left in flight,
    // and under Wine a read that completes in flight costs the loop's thread three more server
    // requests (and a signal when the thread is busy) than one that finds its bytes at once.
    // The next pass reads; over many connections the client has answered by then. The loop does
    // not wait while such a connection has no read in flight.
    bool serveAll() {
        bool deferred = false;
        // Swap-and-pop: a connection's place in the list does not matter.
        for (std::size_t i = 0; i < connections.size();) {
            Connection& c = *connections[i];
            if (c.serve(stopping, deferred)) {
                ++i;
                continue;
            }
            if (!quiet)
                c.report();
            (c.pipeClient() ? totals.pipe : totals.tcp) += 1;
            totals.idle += c.wasClosedIdle() ? 1 : 0;
            totals.dropped += c.wasDropped() ? 1 : 0;
            totals.messages += c.getMessages();
            totals.bytes += c.getBytes();
            connections[i] = std::move(connections.back());
            connections.pop_back();
        }
        return deferred;
    }

    // After a stop, clients that do not take their echoes within this time are dropped.
    static const unsigned long stopGraceMs = 10000;

    void dropAll() {
        for (auto& c : connections) {
            if (!quiet)
                c->report();
            (c->pipeClient() ? totals.pipe : totals.tcp) += 1;
            totals.dropped += c->isLingering() ? 0 : 1;
            totals.messages += c->getMessages();
            totals.bytes += c->getBytes();
        }
        connections.clear();
    }

    void stopAccepting() {
        if (pipeServer && pipeServer->acceptor.getShortageCount() != 0) {
            totals.untaken += pipeServer->acceptor.getShortageCount();
            totals.untakenCode = pipeServer->acceptor.getLastShortageError();
        }
        if (tcpServer && tcpServer->acceptor.getShortageCount() != 0) {
            totals.untaken += tcpServer->acceptor.getShortageCount();
            totals.untakenCode = tcpServer->acceptor.getLastShortageError();
        }
        pipeServer.reset();
        tcpServer.reset();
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
    unsigned long limit = 0, idleMs = 0;
    bool quiet = false, ignoreInput = false, limitGiven = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle") == 0)
            idleMs = examples::numberArgument<unsigned long>(program, "--idle",
                                                             i + 1 < argc ? argv[++i] : "", 0);
        else if (std::strcmp(argv[i], "--quiet") == 0)
            quiet = true;
        else if (std::strcmp(argv[i], "--ignore-input") == 0)
            ignoreInput = true;
        else if (std::strncmp(argv[i], "--", 2) != 0 && !limitGiven) {
            limit = examples::numberArgument<unsigned long>(program, "connections", argv[i], 0);
            limitGiven = true;
        } else
            return usage();
    }
    ostrel::Log::registerFunction(logToStandardError);
    Service service;
    service.idleMs = idleMs;
    service.quiet = quiet;
    if (service.wakeUp.failed()) {
        reportFailure("the wake-up event", service.wakeUp.getErrorCode());
        return 1;
    }

    // Several pipe instances stay offered, so that clients arriving together need not wait.
    // Only the current user may open the pipe (Windows enforces it; Wine stores it).
    service.pipeServer = std::make_unique<LocalServerSocket>(argv[1], &service.waiter,
                                                             PipeAccess::currentUserOnly(), 8);
    service.pipePath = std::string("\\\\.\\pipe\\") + argv[1];
    service.tcpServer = std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, port, &service.waiter);
    service.tcpAddress = "127.0.0.1:" + std::to_string(port);
    // The pipe server makes its pipe in its first accept, where a name already taken shows.
    bool pipeListens = service.acceptFrom(*service.pipeServer, true);
    if (service.tcpServer->failed())
        reportFailure("TCP server on " + service.tcpAddress, service.tcpServer->getErrorCode());
    if (!pipeListens || service.tcpServer->failed())
        return 1;
    consoleStop = service.wakeUp.getLink();
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    if (!ignoreInput)
        watchStandardInput(service.wakeUp.getLink());
    std::printf("ready: pipe %s, TCP port %u\n", service.pipeServer->acceptor.getPath(),
                service.tcpServer->getPort());
    std::fflush(stdout);

    int status = 0;
    bool pipes = true, sockets = true;
    unsigned long long stopDeadline = 0;
    for (;;) {
        if (!service.stopping && service.wakeUp.collect()) {
            const char* reason = stopReason.load();
            std::fprintf(stderr, "stopping: %s\n", reason != nullptr ? reason : "asked to");
            service.stopping = true;
            service.stopAccepting();
        }
        if (service.stopping && stopDeadline == 0)
            stopDeadline = GetTickCount64() + Service::stopGraceMs;
        if (!service.stopping && pipes)
            pipes = service.acceptFrom(*service.pipeServer, true);
        if (!service.stopping && sockets)
            sockets = service.acceptFrom(*service.tcpServer, false);
        const bool deferred = service.serveAll();
        std::fflush(stdout);
        unsigned long finished = service.totals.pipe + service.totals.tcp;
        if (!service.stopping && limit != 0 && finished >= limit) {
            std::fprintf(stderr, "stopping: %lu connections served\n", finished);
            service.stopping = true;
            service.stopAccepting();
            continue; // serve once more, as stopping
        }
        if (service.stopping && service.connections.empty())
            break;
        if (!pipes && !sockets && service.connections.empty()) {
            std::fprintf(stderr, "echo service: both servers failed, stopping\n");
            status = 1;
            break;
        }
        if (deferred)
            continue; // a connection reads in the next pass; nothing to wait for yet
        int timeout = -1;
        if (stopDeadline != 0) {
            unsigned long long now = GetTickCount64();
            if (now >= stopDeadline) {
                std::fprintf(stderr,
                             "echo service: %lu clients still connected %lu s after the stop are "
                             "dropped\n",
                             static_cast<unsigned long>(service.connections.size()),
                             Service::stopGraceMs / 1000);
                service.dropAll();
                break;
            }
            timeout = static_cast<int>(stopDeadline - now);
        }
        if (!service.waiter.wait(timeout) && service.waiter.failed()) {
            reportFailure("wait", service.waiter.getErrorCode());
            status = 1;
            break;
        }
    }
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    service.stopAccepting();
    const Totals& t = service.totals;
    std::printf("echo service: %lu connections served (%lu pipe, %lu TCP), %llu strings and %llu "
                "bytes echoed, %lu closed idle, %lu dropped, %llu accepts put off%s%s\n",
                t.pipe + t.tcp, t.pipe, t.tcp, t.messages, t.bytes, t.idle, t.dropped, t.untaken,
                t.untaken != 0 ? " for lack of resources, the last: " : "",
                t.untaken != 0 ? ostrel::errorText(t.untakenCode).c_str() : "");
    std::fflush(stdout);
    return status;
}
