// echo_service: one service loop, one Waiter, named-pipe and TCP clients at the same time.
//
//   echo_service <pipe name> <TCP port> [connections] [--idle <ms>] [--quiet] [--ignore-input]
//
// Accepts clients on \\.\pipe\<pipe name> and on the TCP port of 127.0.0.1 (0 picks a free one)
// and echoes every data-stream string it receives back to its sender. Every connection is served
// from this one thread, however many there are: nothing here blocks except Waiter::wait, and after
// each wait only what the Waiter reports ready is served, besides the connections that left their
// next string for this pass.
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
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <windows.h>
#include <winsock2.h>

using namespace ostrel::io;

namespace {

// After a stop, clients that do not take their echoes within this time are dropped.
const unsigned long stopGraceMs = 10000;

// One client. Its stream and its timer carry the connection as their context, so whatever the
// Waiter reports for either leads here. Its state goes one way:
// - echoing: strings are read while their echoes have room, and echoed; the timer is the idle
//   time-out;
// - flushing: reading is over (the client closed, went idle or broke the format, or the service
//   stops) and the echoes owed are sent;
// - closing: the stream closes gracefully; its deadline, a Timer of the stream's, is reported
//   with the stream's context too;
// - closed: reported and removed.
// Why it left echoing is its ending, which its report line gives.
class Connection {
public:
    Connection(std::unique_ptr<BufferedStream> accepted, bool pipe, unsigned number, Waiter& waiter,
               unsigned long idleMs)
        : pipe(pipe), stream(std::move(accepted)), reader(*stream), writer(*stream), timer(waiter),
          number(number), idleMs(idleMs), closeWaitMs(idleMs != 0 ? idleMs : stopGraceMs) {
        stream->setContext(this);
        timer.setContext(this);
        if (idleMs != 0)
            timer.start(idleMs);
    }

    // Moves whatever can move without blocking; false once the connection is closed.
    bool serve(bool stopping) {
        if (state == State::echoing)
            echo(stopping);
        if (state == State::flushing && sendEchoes()) {
            // A stream that has failed has nothing to close gracefully (a pipe's client that
            // closed fails its read with ERROR_BROKEN_PIPE); the destructor closes its handle.
            state = stream->failed() ? State::closed : State::closing;
            if (state == State::closing)
                closeStream();
        } else if (state == State::closing) {
            closeStream();
        }
        return state != State::closed;
    }

    // The stop's grace time has passed: one still owing echoes is dropped.
    void abandon() {
        dropped = dropped || state != State::closing;
        if (ending.empty())
            ending = "closed on stop";
    }

    void report() const {
        std::printf("%s client %u: %llu strings, %llu bytes echoed, %s\n", pipe ? "pipe" : "tcp",
                    number, messages, bytes, ending.c_str());
    }

    const bool pipe;
    // It echoed a string and reads on in the next pass.
    bool readLater = false;
    unsigned long long messages = 0, bytes = 0;
    std::string ending;
    // dropped: echoes could not be sent, or the client broke the connection or the format.
    bool dropped = false, idle = false;

private:
    enum class State { echoing, flushing, closing, closed };

    void echo(bool stopping) {
        const unsigned long long heldBefore = reader.getHeldCount();
        const unsigned long long messagesBefore = messages;
        bool heldBack = false;
        for (;;) {
            while (!writer.isFull()) {
                if (messages != messagesBefore && !stopping) {
                    readLater = true; // one string a pass (see Service::serveLater)
                    break;
                }
                if (!reader.readString(message))
                    break;
                writer.writeString(message);
                messages += 1;
                bytes += message.size();
            }
            heldBack = writer.isFull();
            if (!sendEchoes() || !heldBack)
                break;
        }
        if (state == State::closed)
            return; // the echoes could not be sent
        if (heldBack || readLater) {
            // Reading resumes in the next pass, or once the echoes' parked write has gone.
            // Meanwhile the client may well be sending: not idle.
            if (idleMs != 0)
                timer.start(idleMs);
            return;
        }
        if (stream->isPeerClosed() && reader.getHeldCount() == 0)
            return end("client closed");
        if (stream->isPeerClosed())
            return end("client closed inside a string", true);
        if (reader.failed())
            return end("receive failed: " + ostrel::errorText(reader.getErrorCode()), true);
        // On a stop, what has arrived is echoed; nothing more is waited for.
        if (stopping)
            return end("closed on stop");
        // Every byte that arrives counts, part of a string too.
        if (idleMs != 0 && (messages != messagesBefore || reader.getHeldCount() > heldBefore)) {
            timer.start(idleMs);
        } else if (timer.expired()) {
            idle = true;
            end("closed idle");
        }
    }

    // Reading is over: the echoes owed are sent next, unless they cannot be.
    void end(const std::string& why, bool drop = false, State next = State::flushing) {
        ending = why;
        dropped = drop;
        timer.cancel();
        state = next;
    }

    void sendFailed(unsigned long code) {
        end("send failed: " + ostrel::errorText(code), true, State::closed);
    }

    // True once every echo has been handed to the system; a failure ends the connection. The
    // DataWriter keeps what does not fit in the writing buffer, so it must be empty before the
    // stream closes. One with nothing to send is not asked: it fails on a stream whose read
    // failed, as a pipe's does once its client has closed.
    bool sendEchoes() {
        if (writer.getBacklog() == 0 || writer.flush())
            return true;
        if (writer.failed())
            sendFailed(writer.getErrorCode());
        return false;
    }

    void closeStream() {
        if (stream->closeGracefully(closeWaitMs))
            state = State::closed;
        else if (stream->failed())
            sendFailed(stream->getErrorCode()); // reset, broken or timed out while echoes were owed
    }

    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
    Timer timer; // destroyed before the stream; both only need the Waiter
    std::string message;
    unsigned number;
    unsigned long idleMs, closeWaitMs;
    State state = State::echoing;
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
    std::unordered_map<void*, std::unique_ptr<Connection>> connections;
    std::vector<Connection*> added; // by acceptFrom, not yet served
    std::vector<Connection*> later, laterNow;
    unsigned long idleMs = 0, limit = 0;
    unsigned accepted = 0;
    bool quiet = false, stopping = false;
    // The summary's figures. untaken: accepts put off for lack of resources, and the last code.
    unsigned long pipe = 0, tcp = 0, idle = 0, dropped = 0, untakenCode = 0;
    unsigned long long messages = 0, bytes = 0, untaken = 0;

    // Both servers listen and wait for clients; false once a failure is reported.
    bool listen(const char* name, unsigned short port) {
        // Several pipe instances stay offered, so that clients arriving together need not wait.
        // Only the current user may open the pipe (Windows enforces it; Wine stores it).
        pipeServer =
            std::make_unique<LocalServerSocket>(name, &waiter, PipeAccess::currentUserOnly(), 8);
        pipeServer->setContext(pipeServer.get());
        pipePath = std::string("\\\\.\\pipe\\") + name;
        tcpServer = std::make_unique<TCPServerSocket>(INADDR_LOOPBACK, port, &waiter);
        tcpServer->setContext(tcpServer.get());
        tcpAddress = "127.0.0.1:" + std::to_string(port);
        // The pipe server makes its pipe in its first accept, where a name already taken shows.
        acceptFrom(pipeServer, true);
        if (tcpServer->failed()) // its bind or listen
            reportFailure("TCP server on " + tcpAddress, tcpServer->getErrorCode());
        else
            acceptFrom(tcpServer, false);
        return !pipeServer->failed() && !tcpServer->failed();
    }

    // What a wait reported: the context of a connection's stream or timer, a server (its
    // acceptor's delay after a shortage of resources too), the wake-up or the grace timer.
    void dispatch(void* context) {
        if (context == &wakeUp) {
            if (wakeUp.collect() && !stopping) {
                const char* reason = stopReason.load();
                stop(reason != nullptr ? reason : "asked to");
            }
        } else if (context == &grace) {
            if (grace.expired())
                dropAll();
        } else if (context == pipeServer.get()) {
            acceptFrom(pipeServer, true);
        } else if (context == tcpServer.get()) {
            acceptFrom(tcpServer, false);
        } else {
            serve(*static_cast<Connection*>(context));
        }
    }

    void serve(Connection& c) {
        c.readLater = false;
        if (!c.serve(stopping))
            finish(c);
        else if (c.readLater)
            later.push_back(&c);
    }

    // A connection that has echoed a string reads on after the next wait (which then does not
    // block), behind every other that is ready: a client that sends without pause cannot hold
    // the loop, as floods of large strings did (a well-behaved client beside them was served a
    // few exchanges in 3 s when a connection read on until its echoes filled).
    void serveLater() {
        laterNow.swap(later);
        for (Connection* c : laterNow)
            if (connections.count(c) != 0)
                serve(*c);
        laterNow.clear();
    }

    void finish(Connection& c) {
        if (!quiet)
            c.report();
        (c.pipe ? pipe : tcp) += 1;
        idle += c.idle ? 1 : 0;
        dropped += c.dropped ? 1 : 0;
        messages += c.messages;
        bytes += c.bytes;
        connections.erase(&c);
        if (!stopping && limit != 0 && pipe + tcp >= limit)
            stop(std::to_string(pipe + tcp) + " connections served");
    }

    // Takes every client the server has ready, then serves them (their first read): serving each
    // as it comes would let clients that connect and leave at once keep the loop here. A server
    // that fails says so once and is passed over from then on.
    template <class Server> void acceptFrom(std::unique_ptr<Server>& server, bool isPipe) {
        if (!server || server->failed())
            return;
        while (server->acceptor.accept()) {
            std::unique_ptr<BufferedStream> stream(
                server->acceptor.getAcceptedBufferedStream(nullptr));
            if (!stream)
                continue;
            auto c =
                std::make_unique<Connection>(std::move(stream), isPipe, ++accepted, waiter, idleMs);
            added.push_back(c.get());
            connections.emplace(c.get(), std::move(c));
        }
        // errorText says when another process serves the pipe's name already (5, or 231).
        if (server->failed())
            reportFailure(isPipe ? "pipe server " + pipePath : "TCP server on " + tcpAddress,
                          server->getErrorCode());
        // One of them may stop the service, which serves and may close the others first.
        for (Connection* c : added)
            if (connections.count(c) != 0)
                serve(*c);
        added.clear();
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

    void stop(const std::string& reason) {
        std::fprintf(stderr, "stopping: %s\n", reason.c_str());
        stopping = true;
        closeServers();
        grace.start(stopGraceMs);
        // Every connection once, as stopping; one that closes leaves the others in place.
        for (auto at = connections.begin(); at != connections.end();) {
            Connection& c = *at->second;
            ++at;
            serve(c);
        }
    }

    void dropAll() {
        std::fprintf(stderr,
                     "echo service: %lu clients still connected %lu s after the stop are dropped\n",
                     static_cast<unsigned long>(connections.size()), stopGraceMs / 1000);
        while (!connections.empty()) {
            Connection& c = *connections.begin()->second;
            c.abandon();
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
    service.wakeUp.setContext(&service.wakeUp);
    service.grace.setContext(&service.grace);

    if (!service.listen(argv[1], port))
        return 1;
    consoleStop = service.wakeUp.getLink();
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    if (!ignoreInput)
        watchStandardInput(service.wakeUp.getLink());
    std::printf("ready: pipe %s, TCP port %u\n", service.pipeServer->acceptor.getPath(),
                service.tcpServer->getPort());
    std::fflush(stdout);

    int status = 0;
    while (!service.stopping || !service.connections.empty()) {
        if (!service.stopping && service.pipeServer->failed() && service.tcpServer->failed() &&
            service.connections.empty()) {
            std::fprintf(stderr, "echo service: both servers failed, stopping\n");
            status = 1;
            break;
        }
        if (!service.waiter.wait(service.later.empty() ? -1 : 0) && service.waiter.failed()) {
            reportFailure("wait", service.waiter.getErrorCode());
            status = 1;
            break;
        }
        void* context = nullptr;
        while (service.waiter.nextReady(context))
            service.dispatch(context);
        service.serveLater();
        std::fflush(stdout);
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
    return status;
}
