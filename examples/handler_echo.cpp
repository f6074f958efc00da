// handler_echo: the README's loop on handlers as a program: a TCP echo of every byte, with an
// idle time-out, back-pressure, a graceful close and a stop from another thread.
//
//   handler_echo <TCP port> [--idle <ms>]
//
// Listens on 127.0.0.1 (port 0 picks a free one) and prints "ready: TCP port <port>". Each
// client gets back every byte it sends; one that sends nothing for the idle time (30 s unless
// --idle) is closed gracefully, and so is one that closes or resets. At the end of standard input
// another thread stops the loop; the program then prints how many connections were served and
// exits with 0 (1 on a failure, 2 for a bad argument).
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <windows.h>

using namespace ostrel::io;

int main(int argc, char** argv) {
    const char* program = "handler_echo";
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--idle") == 0)) {
        std::fprintf(stderr, "usage: handler_echo <TCP port> [--idle <ms>]\n");
        return examples::badArgument;
    }
    const unsigned short port = examples::portArgument(program, argv[1], 0);
    const unsigned long idleMs =
        argc == 4 ? examples::numberArgument<unsigned long>(program, "--idle", argv[3], 1) : 30000;
    Waiter waiter;
    TCPServerSocket server(SocketAddress::ipv4Loopback(port), &waiter);
    if (server.failed()) {
        std::fprintf(stderr, "handler_echo: the server on port %u failed: %s\n", port,
                     ostrel::errorText(server.getErrorCode()).c_str());
        return 1;
    }
    std::list<std::unique_ptr<BufferedStream>> connections;
    unsigned long served = 0;
    server.acceptor.startAccepting([&](std::unique_ptr<BufferedStream> accepted) {
        if (!accepted)
            return waiter.stop(); // the server failed: server.getErrorCode()
        auto at = connections.insert(connections.end(), std::move(accepted));
        BufferedStream& c = **at;
        c.setIdleTimeout(idleMs);
        c.setEndHandler([&, at](unsigned long) { // the peer closed, reset, or went idle
            c.closeGracefully(5000, [&, at](unsigned long) {
                ++served;
                connections.erase(at);
            });
        });
        c.setDrainedHandler(16384, [&c] { c.resumeReading(); });
        c.startReading([&c](const char* data, std::size_t size) {
            c.enqueue(data, size);
            if (c.getQueued() > 65536)
                c.pauseReading(); // back-pressure until the echoes drain
        });
    });
    std::printf("ready: TCP port %u\n", server.getPort());
    std::fflush(stdout);
    // The stop from another thread: the end of standard input.
    std::thread([&waiter] {
        char bytes[256];
        DWORD n = 0;
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        while (ReadFile(input, bytes, sizeof bytes, &n, nullptr) && n != 0) {
        }
        waiter.stop();
    }).detach();
    if (!waiter.run()) {
        std::fprintf(stderr, "handler_echo: the wait failed: %s\n",
                     ostrel::errorText(waiter.getErrorCode()).c_str());
        return 1;
    }
    std::printf("handler echo: %lu connections served\n", served);
    std::fflush(stdout);
    return server.failed() ? 1 : 0;
}
