// pipe_server: a named-pipe server loop. One thread serves every client through one Waiter.
//
//   pipe_server <pipe name> <clients>
//
// Each client sends data-stream strings and gets "hello, <string>" back for each. The server
// prints "listening on \\.\pipe\<pipe name>" once its pipe exists, and ends with 0 once <clients>
// clients have come and gone.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

using namespace ostrel::io;

// One client: its stream, and a reader and a writer of the data-stream format over it.
struct Connection {
    explicit Connection(BufferedStream* accepted)
        : stream(accepted), reader(*stream), writer(*stream) {}

    // Answers every string that has arrived and sends the answers; false once the client is gone.
    bool serve() {
        for (;;) {
            std::string name;
            // A full writer takes nothing more: reading stops until its backlog has gone.
            while (!writer.isFull() && reader.readString(name))
                writer.writeString("hello, " + name);
            bool sent = writer.flush(); // false: the write is parked in the Waiter, or failed
            if (!reader.isUsable() || writer.failed())
                return false;
            if (!sent || reader.isWaiting())
                return true; // something is parked: the next wait wakes for this client
            // Reading stopped for a full writer, which has now sent everything: read on.
        }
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
    LocalServerSocket server(argv[1], &waiter, 4);
    std::vector<std::unique_ptr<Connection>> connections;
    unsigned long served = 0;
    bool listening = false;
    while (served < clients) {
        // Take every client that has arrived; the first accept makes the pipe.
        while (server.acceptor.accept())
            connections.push_back(
                std::make_unique<Connection>(server.acceptor.getAcceptedBufferedStream(nullptr)));
        if (server.failed()) {
            std::fprintf(stderr, "pipe_server: cannot serve \\\\.\\pipe\\%s: %s\n", argv[1],
                         ostrel::errorText(server.getErrorCode()).c_str());
            return 1;
        }
        if (!listening) {
            std::printf("listening on %s\n", server.acceptor.getPath());
            std::fflush(stdout);
            listening = true;
        }

        // After a wait, serve every connection again: each collects what it has, or stays parked.
        for (std::size_t i = 0; i < connections.size();) {
            Connection& c = *connections[i];
            if (c.serve()) {
                ++i;
                continue;
            }
            // A pipe client's clean close fails the read with ERROR_BROKEN_PIPE (109).
            unsigned long error =
                c.writer.failed() ? c.writer.getErrorCode() : c.reader.getErrorCode();
            if (error != ERROR_BROKEN_PIPE)
                std::fprintf(stderr, "pipe_server: a client of %s was lost: %s\n",
                             server.acceptor.getPath(), ostrel::errorText(error).c_str());
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            served += 1;
        }
        if (served < clients && !waiter.wait(-1)) {
            std::fprintf(stderr, "pipe_server: waiting for clients of %s failed: %s\n",
                         server.acceptor.getPath(),
                         ostrel::errorText(waiter.getErrorCode()).c_str());
            return 1;
        }
    }
    std::printf("served %lu clients\n", served);
    return 0;
}
