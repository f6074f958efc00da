// echo_burst: many echo_service clients at once, from one loop in one process.
//
//   echo_burst <pipe name> <TCP port> <pipe clients> <TCP clients> <strings each> [--size <max>]
//
// Opens every connection at once (pipe clients wait for the service to offer them an instance),
// then lets every client exchange its strings with the service concurrently: each sends a string,
// waits for its echo, checks it and sends the next. A string's bytes depend on its client and its
// place, with sizes up to --size (default 200). Exit code 0 when every client had every string
// echoed unchanged.
//
// Everything runs on handlers of one loop: each connect's handler counts it in, and once every
// connect has ended each client's reader hands over its echoes, whose handler checks one and
// sends the next string.
//
// Prints one line: connections, strings and bytes echoed, mismatches, clients lost, times. Each
// client lost is said on standard error, with the pipe or the port. Exit code 2 for a bad
// argument.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Waiter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

using namespace ostrel::io;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The index-th string of client number: its numbers first, then bytes that follow from them.
std::string makeMessage(unsigned number, unsigned index, unsigned maxSize) {
    std::string text = "client " + std::to_string(number) + " string " + std::to_string(index);
    std::size_t size = text.size() + (number * 31u + index * 17u) % (maxSize + 1);
    unsigned x = number * 2654435761u + index;
    while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        text.push_back(static_cast<char>(x >> 24));
    }
    return text;
}

// One client: its stream, the reader and writer over it, and how far its exchange has come.
struct Client {
    Client(std::unique_ptr<BufferedStream> connecting, bool pipe, unsigned number)
        : stream(std::move(connecting)), reader(*stream), writer(*stream), pipe(pipe),
          number(number) {}

    bool complete(unsigned count) const { return echoed + mismatched == count; }

    std::string failure() const {
        if (writer.failed())
            return "send failed: " + ostrel::errorText(writer.getErrorCode());
        if (!ended)
            return "no echo within the time limit";
        if (error == 0)
            return "the service closed the connection";
        return "the connection failed: " + ostrel::errorText(error);
    }

    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
    bool pipe;
    unsigned number;
    bool connected = false, ended = false;
    unsigned long error = 0; // what ended it: 0 for the service's clean close
    unsigned sent = 0;
    unsigned long long echoed = 0, mismatched = 0, bytes = 0;
    std::string expected;
};

} // namespace

int main(int argc, char** argv) {
    if ((argc != 6 && argc != 8) || (argc == 8 && std::strcmp(argv[6], "--size") != 0)) {
        std::fprintf(stderr, "usage: echo_burst <pipe name> <TCP port> <pipe clients> <TCP "
                             "clients> <strings each> [--size <max>]\n");
        return examples::badArgument;
    }
    const char* program = "echo_burst";
    const unsigned short port = examples::portArgument(program, argv[2], 1);
    // Each client is one connection, and every connection a handle or two: a hundred thousand
    // is far beyond what one process serves.
    const auto pipes =
        examples::numberArgument<unsigned>(program, "pipe clients", argv[3], 0, 100000);
    const auto sockets =
        examples::numberArgument<unsigned>(program, "TCP clients", argv[4], 0, 100000);
    const auto count = examples::numberArgument<unsigned>(program, "strings each", argv[5], 1);
    // The service takes strings of up to 16 MiB.
    const unsigned maxSize =
        argc == 8 ? examples::numberArgument<unsigned>(program, "--size", argv[7], 0, 1u << 24)
                  : 200;
    const std::string pipePath = std::string("\\\\.\\pipe\\") + argv[1];
    const std::string tcpAddress = "127.0.0.1:" + std::to_string(port);
    auto started = std::chrono::steady_clock::now();
    double connectMs = 0;

    Waiter waiter;
    std::vector<std::unique_ptr<Client>> clients;
    std::size_t connecting = pipes + sockets, active = 0;
    unsigned lost = 0, pipesConnected = 0;
    // 10 s without any echo ends the exchange; restarted by every echo.
    Timer stall(waiter);
    stall.setHandler([&] { waiter.stop(); });

    auto send = [&](Client& c) {
        c.expected = makeMessage(c.number, c.sent++, maxSize);
        c.writer.writeString(c.expected); // a failed write ends the connection
    };
    auto finish = [&] {
        if (--active == 0)
            waiter.stop();
    };
    // Every client exchanges its strings, all at once, when every connect has ended.
    auto exchange = [&] {
        connectMs = msSince(started);
        for (auto& client : clients) {
            Client& c = *client;
            if (!c.connected)
                continue;
            active += 1;
            c.reader.startReading(
                [&](std::string& echo) {
                    stall.start(10000);
                    if (echo == c.expected) {
                        c.echoed += 1;
                        c.bytes += echo.size();
                    } else {
                        c.mismatched += 1;
                    }
                    if (c.sent < count)
                        return send(c);
                    c.stream->stopReading(); // the service sends nothing more
                    finish();
                },
                [&](unsigned long error) {
                    if (c.complete(count))
                        return; // done already, and counted
                    c.ended = true;
                    c.error = error;
                    finish();
                });
            send(c);
        }
        if (active == 0)
            return waiter.stop();
        stall.start(10000);
    };
    // Every connect runs at once, each parked in the Waiter until it has ended: TCP connects
    // (for up to 30 s), and pipe clients waiting (up to 20 s) for the service to offer them an
    // instance.
    for (unsigned i = 0; i < pipes + sockets; ++i) {
        const bool pipe = i < pipes;
        std::unique_ptr<BufferedStream> stream;
        if (pipe)
            stream = std::make_unique<LocalClientSocket>(argv[1], &waiter, 4096, 4096);
        else
            stream = std::make_unique<TCPClientSocket>(TCPClientSocket::str2address("127.0.0.1"),
                                                       port, &waiter, 4096, 4096);
        clients.push_back(std::make_unique<Client>(std::move(stream), pipe, i + 1));
        Client& c = *clients.back();
        auto connected = [&](unsigned long error) {
            if (error == 0) {
                c.connected = true;
                pipesConnected += c.pipe ? 1 : 0;
            } else {
                std::fprintf(stderr, "%s client: cannot connect to %s: %s\n",
                             c.pipe ? "pipe" : "TCP",
                             c.pipe ? pipePath.c_str() : tcpAddress.c_str(),
                             !c.pipe && error == ERROR_TIMEOUT ? "no answer within 30 s"
                                                               : ostrel::errorText(error).c_str());
                lost += 1;
            }
            if (--connecting == 0)
                exchange();
        };
        if (pipe)
            static_cast<LocalClientSocket&>(*c.stream).connector.connect(20000, connected);
        else
            static_cast<TCPClientSocket&>(*c.stream).connector.connect(30000, connected);
    }
    // One turn makes the first attempts. Said once: every pipe client is still waiting after
    // them, so the pipe is not served yet (clients that find every instance busy connect as they
    // come free).
    bool turned = connecting == 0 || waiter.runOnce(0);
    if (turned && pipes != 0 && pipesConnected == 0 && connecting != 0 &&
        static_cast<LocalClientSocket&>(*clients.front()->stream).connector.isWaiting())
        std::fprintf(stderr, "burst: waiting up to 20 s for %s\n", pipePath.c_str());
    if (connecting == 0 && clients.empty())
        exchange();
    if (!turned || !waiter.run()) {
        std::fprintf(stderr, "burst: waiting for the service failed: %s\n",
                     ostrel::errorText(waiter.getErrorCode()).c_str());
        return 1;
    }
    unsigned long long echoed = 0, mismatched = 0, bytes = 0;
    for (auto& client : clients) {
        const Client& c = *client;
        echoed += c.echoed;
        mismatched += c.mismatched;
        bytes += c.bytes;
        if (c.connected && !c.complete(count)) {
            lost += 1;
            std::fprintf(stderr, "client %u of %s: %llu of %u strings echoed, %s\n", c.number,
                         c.pipe ? pipePath.c_str() : tcpAddress.c_str(), c.echoed + c.mismatched,
                         count, c.failure().c_str());
        }
    }
    std::printf("burst: %u connections (%u pipe, %u TCP), %llu strings and %llu bytes echoed, "
                "%llu mismatched, %u lost, %.0f ms (connecting %.0f ms)\n",
                pipes + sockets, pipes, sockets, echoed, bytes, mismatched, lost, msSince(started),
                connectMs);
    return lost == 0 && mismatched == 0 ? 0 : 1;
}
