// pipe_server: a named-pipe server loop. One thread serves every client through one Waiter.
//
//   pipe_server <pipe name> <clients>
//
// Each client sends data-stream strings and gets "hello, <string>" back for each. The server
// prints "listening on \\.\pipe\<pipe name>" once its pipe exists, and ends with 0 once <clients>
// clients have come and gone. A client that sends what is not a string gets the answers it is
// owed, and then its pipe is closed. Only processes of the server's own user may open the pipe.
//
// The loop runs on handlers: the acceptor hands each client over as it comes, each connection's
// reader hands over each string as it arrives, and a connection's close ends by itself.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <limits>
#include <list>
#include <memory>
#include <string>

using namespace ostrel::io;

// One client: its stream, and a reader and a writer of the data-stream format over it.
struct Connection {
    explicit Connection(std::unique_ptr<BufferedStream> accepted)
        : stream(std::move(accepted)), reader(*stream), writer(*stream) {
        // Every answer is taken; the stream's paused reading is what bounds the queue.
        writer.setMaxBacklog(std::numeric_limits<unsigned long long>::max());
    }
    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
};

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pipe_server <pipe name> <clients>\n");
        return examples::badArgument;
    }
    const auto clients =
        examples::numberArgument<unsigned long>("pipe_server", "clients", argv[2], 1);

    Waiter waiter;
    // Four instances stay offered, so that clients arriving together need not wait for each other.
    // Only this process's user may open them (Windows enforces it; Wine stores it).
    LocalServerSocket server(argv[1], &waiter, PipeAccess::currentUserOnly(), 4);
    server.acceptor.accept(); // makes the pipe; no client can have come yet
    if (server.failed()) {
        std::fprintf(stderr, "pipe_server: cannot serve \\\\.\\pipe\\%s: %s\n", argv[1],
                     ostrel::errorText(server.getErrorCode()).c_str());
        return 1;
    }
    std::list<Connection> connections;
    unsigned long served = 0;
    server.acceptor.startAccepting([&](std::unique_ptr<BufferedStream> accepted) {
        if (!accepted) {
            std::fprintf(stderr, "pipe_server: cannot serve %s: %s\n", server.acceptor.getPath(),
                         ostrel::errorText(server.getErrorCode()).c_str());
            return waiter.stop();
        }
        auto at = connections.emplace(connections.end(), std::move(accepted));
        Connection& c = *at;
        c.stream->setDrainedHandler(16384, [&c] { c.stream->resumeReading(); });
        c.reader.startReading(
            [&c](std::string& name) {
                c.writer.writeString("hello, " + name);
                if (c.stream->getQueued() > 65536)
                    c.stream->pauseReading(); // back-pressure until the answers drain
            },
            [&, at](unsigned long error) {
                // 0: the client's clean close (a pipe's 109); otherwise a failure, or what is
                // not a string (13). The answers owed are sent before the pipe is closed.
                if (error != 0)
                    std::fprintf(stderr, "pipe_server: a client of %s ended: %s\n",
                                 server.acceptor.getPath(), ostrel::errorText(error).c_str());
                c.stream->closeGracefully(5000, [&, at](unsigned long) {
                    connections.erase(at);
                    if (++served == clients)
                        waiter.stop();
                });
            });
    });
    std::printf("listening on %s\n", server.acceptor.getPath());
    std::fflush(stdout);
    if (!waiter.run()) {
        std::fprintf(stderr, "pipe_server: waiting for clients of %s failed: %s\n",
                     server.acceptor.getPath(), ostrel::errorText(waiter.getErrorCode()).c_str());
        return 1;
    }
    if (server.failed())
        return 1;
    std::printf("served %lu clients\n", served);
    return 0;
}
