// echo_service: one service loop, one Waiter, named-pipe and TCP clients at the same time.
//
//   echo_service <pipe name> <TCP port> [connections]
//
// Accepts clients on \\.\pipe\<pipe name> and on the TCP port (0 picks a free one) and echoes
// every data-stream string it receives back to its sender. All connections are served
// concurrently from this one thread: nothing here blocks except Waiter::wait. Each connection
// parks at most two event objects (a read and a write) and each server one, so at most 31
// connections fit in the 64 event objects a Waiter can wait on; further clients are accepted and
// closed at once. With [connections] the service ends once that many clients have come and gone.
//
// It prints "ready: pipe <path>, TCP port <port>" once both servers listen.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::io;

namespace {

const std::size_t maxConnections = (64 - 2) / 2;
const unsigned long long maxMessage = 16ull << 20;

// One client: bytes in, complete strings (length and bytes, as received) back out.
class Connection {
public:
    Connection(std::unique_ptr<BufferedStream> stream, std::string name)
        : stream(std::move(stream)), name(std::move(name)) {}

    // Moves whatever can move without blocking; false once the connection is over.
    bool serve() {
        receive();
        send();
        return open;
    }

    void report() const {
        std::printf("%s: %llu strings, %llu bytes echoed\n", name.c_str(), messages, bytes);
    }

private:
    void receive() {
        ReadingBuffer& in = *stream->getReadingBuffer();
        // Back-pressure: a client that does not read its echoes is not read either.
        while (open && outgoing.size() < 65536) {
            if (!in.read()) {
                open = !stream->failed(); // pending, or the client went away
                return;
            }
            if (in.getLength() == 0) {
                open = false; // end of stream
                return;
            }
            incoming.append(in.getData(), in.getLength());
            in.setLength(0);
            takeMessages();
        }
    }

    // Moves every complete string from incoming to outgoing.
    void takeMessages() {
        for (;;) {
            unsigned long long length = 0;
            std::size_t header = 0;
            bool complete = false;
            for (int shift = 0; header < incoming.size() && header < 10; shift += 7) {
                auto byte = static_cast<unsigned char>(incoming[header++]);
                length |= static_cast<unsigned long long>(byte & 0x7F) << shift;
                if ((byte & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            if (!complete) {
                if (header == 10)
                    open = false; // not a length: drop the client
                return;
            }
            if (length > maxMessage) {
                open = false;
                return;
            }
            if (incoming.size() - header < length)
                return;
            std::size_t total = header + static_cast<std::size_t>(length);
            outgoing.append(incoming, 0, total);
            incoming.erase(0, total);
            messages += 1;
            bytes += length;
        }
    }

    void send() {
        WritingBuffer& out = *stream->getWritingBuffer();
        while (open) {
            // Appending while a write is pending is fine: the write takes only what it was given.
            std::size_t n = static_cast<std::size_t>(
                std::min<unsigned long long>(outgoing.size(), out.getCapacity() - out.getLength()));
            std::copy_n(outgoing.data(), n, out.getData() + out.getLength());
            out.setLength(out.getLength() + n);
            outgoing.erase(0, n);
            if (!out.write()) {
                open = !stream->failed();
                return;
            }
            if (outgoing.empty())
                return;
        }
    }

    std::unique_ptr<BufferedStream> stream;
    std::string name;
    std::string incoming, outgoing;
    unsigned long long messages = 0, bytes = 0;
    bool open = true;
};

struct Service {
    Waiter waiter;
    std::vector<std::unique_ptr<Connection>> connections;
    unsigned long accepted = 0, refused = 0, finished = 0;

    // Takes every client the acceptor has ready; false once the server has failed.
    template <class Server> bool acceptFrom(Server& server, const char* transport) {
        while (server.acceptor.accept()) {
            std::unique_ptr<BufferedStream> stream(
                server.acceptor.getAcceptedBufferedStream(nullptr));
            if (connections.size() >= maxConnections) {
                refused += 1;
                std::printf("%s client refused: %lu connections already\n", transport,
                            static_cast<unsigned long>(connections.size()));
            } else {
                accepted += 1;
                std::string name = std::string(transport) + " client " + std::to_string(accepted);
                connections.push_back(std::make_unique<Connection>(std::move(stream), name));
            }
        }
        if (server.failed()) {
            std::printf("%s server failed: error %lu\n", transport, server.getErrorCode());
            return false;
        }
        return true;
    }

    void serveAll() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->serve()) {
                ++it;
                continue;
            }
            (*it)->report();
            finished += 1;
            it = connections.erase(it);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: echo_service <pipe name> <TCP port> [connections]\n");
        return 2;
    }
    unsigned long limit = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;

    Service service;
    LocalServerSocket pipeServer(argv[1], &service.waiter);
    TCPServerSocket tcpServer(static_cast<unsigned short>(std::atoi(argv[2])), &service.waiter);
    if (tcpServer.failed()) {
        std::printf("echo service: TCP server failed: error %lu\n", tcpServer.getErrorCode());
        return 1;
    }
    std::printf("ready: pipe %s, TCP port %u\n", pipeServer.acceptor.getPath(),
                tcpServer.getPort());
    std::fflush(stdout);

    bool pipes = true, sockets = true;
    for (;;) {
        if (pipes)
            pipes = service.acceptFrom(pipeServer, "pipe");
        if (sockets)
            sockets = service.acceptFrom(tcpServer, "tcp");
        service.serveAll();
        std::fflush(stdout);
        if (limit != 0 && service.finished + service.refused >= limit)
            break;
        if (!pipes && !sockets && service.connections.empty())
            return 1;
        if (!service.waiter.wait(-1)) {
            std::printf("echo service: wait failed: error %lu\n", service.waiter.getErrorCode());
            return 1;
        }
    }
    std::printf("echo service: %lu clients served, %lu refused\n", service.finished,
                service.refused);
    return 0;
}
