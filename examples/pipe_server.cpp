// pipe_server: a named-pipe server loop. One thread serves every client through one Waiter.
//
//   pipe_server <pipe name> <clients>
//
// Each client sends data-stream strings and gets "hello, <string>" back for each. The server
// prints "listening on \\.\pipe\<pipe name>" once its pipe exists, and ends with 0 once <clients>
// clients have come and gone. A client that sends what is not a string gets the answers it is
// owed, and then its pipe is closed. Only processes of the server's own user may open the pipe.
//
// The loop serves what the Waiter reports: the server and every connection carry a context, and
// after each wait only the objects the wait found ready are served, however many clients wait.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

using namespace ostrel::io;

// One client: its stream, and a reader and a writer of the data-stream format over it.
struct Connection {
    explicit Connection(BufferedStream* accepted)
        : stream(accepted), reader(*stream), writer(*stream) {
        stream->setContext(this); // what the Waiter reports for the stream's read and write
    }

    // Answers every string that has arrived and sends the answers; false once the connection is
    // over. Called for each report, and once at the start, which parks the first read.
    bool serve() {
        while (!ending) {
            std::string name;
            // A full writer takes nothing more: reading stops until its backlog has gone.
            while (!writer.isFull() && reader.readString(name))
                writer.writeString("hello, " + name);
            bool sent = writer.flush(); // false: the write is parked in the Waiter, or failed
            if (writer.failed())
                return false;
            if (!reader.isUsable())
                ending = true; // the client closed, or sent what is not a string
            else if (!sent || reader.isWaiting())
                return true; // something is parked: a wait reports it when it is done
            // Otherwise reading stopped for a full writer, which has now sent everything: read on.
        }
        // A pipe whose client has closed takes nothing more (its stream failed with 109).
        if (stream->failed())
            return false;
        // Every answer owed goes before the close, which sees only the stream's writing buffer.
        if (!writer.flush())
            return !writer.failed();
        return !stream->closeGracefully(5000) && !stream->failed();
    }

    // What ended the connection, when it is not the client's clean close.
    unsigned long error() const {
        return reader.failed()   ? reader.getErrorCode()
               : writer.failed() ? writer.getErrorCode()
                                 : stream->getErrorCode();
    }

    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
    bool ending = false;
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
    server.setContext(&server); // reported when a client has opened one of its instances
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;
    unsigned long served = 0;

    auto serve = [&](Connection* c) {
        if (c->serve())
            return;
        // A pipe client's clean close fails its read with ERROR_BROKEN_PIPE (109).
        if (!c->stream->isPeerClosed())
            std::fprintf(stderr, "pipe_server: a client of %s ended: %s\n",
                         server.acceptor.getPath(), ostrel::errorText(c->error()).c_str());
        connections.erase(c); // its stream leaves the Waiter, and no report names it again
        served += 1;
    };
    // Takes every client that has arrived and serves each once; false once the server failed.
    auto acceptAll = [&] {
        while (server.acceptor.accept()) {
            auto c =
                std::make_unique<Connection>(server.acceptor.getAcceptedBufferedStream(nullptr));
            Connection* key = c.get();
            connections.emplace(key, std::move(c));
            serve(key);
        }
        if (!server.failed())
            return true;
        std::fprintf(stderr, "pipe_server: cannot serve \\\\.\\pipe\\%s: %s\n", argv[1],
                     ostrel::errorText(server.getErrorCode()).c_str());
        return false;
    };

    if (!acceptAll()) // the first accept makes the pipe
        return 1;
    std::printf("listening on %s\n", server.acceptor.getPath());
    std::fflush(stdout);
    while (served < clients) {
        if (!waiter.wait(-1)) {
            std::fprintf(stderr, "pipe_server: waiting for clients of %s failed: %s\n",
                         server.acceptor.getPath(),
                         ostrel::errorText(waiter.getErrorCode()).c_str());
            return 1;
        }
        // Serve what the wait found ready, nothing else.
        void* context = nullptr;
        while (served < clients && waiter.nextReady(context)) {
            if (context == &server) {
                if (!acceptAll())
                    return 1;
            } else if (context != nullptr) {
                serve(static_cast<Connection*>(context));
            }
        }
    }
    std::printf("served %lu clients\n", served);
    return 0;
}
