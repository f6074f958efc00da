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
#include "ostrel/io/_win32/Waiter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

class Client {
public:
    Client(std::unique_ptr<BufferedStream> stream, std::string target, unsigned number,
           unsigned count, unsigned maxSize)
        : stream(std::move(stream)), reader(*this->stream), writer(*this->stream),
          target(std::move(target)), number(number), count(count), maxSize(maxSize) {
        this->stream->setContext(this); // what the Waiter reports when a transfer of it ends
    }

    // Moves whatever can move; false once the client is done or has failed.
    bool step(bool& progressed) {
        for (;;) {
            if (!awaiting) {
                if (sent == count)
                    return false;
                expected = makeMessage(number, sent, maxSize);
                writer.writeString(expected);
                sent += 1;
                awaiting = true;
            }
            if (!writer.flush() && writer.failed())
                return false;
            if (!reader.readString(echo))
                return reader.isUsable();
            progressed = true;
            awaiting = false;
            if (echo == expected) {
                echoed += 1;
                bytes += echo.size();
            } else {
                mismatched += 1;
            }
        }
    }

    bool complete() const { return echoed + mismatched == count; }
    unsigned getNumber() const { return number; }
    const std::string& getTarget() const { return target; }
    unsigned long long echoed = 0, mismatched = 0, bytes = 0;
    bool done = false; // step() has returned false

    std::string failure() const {
        if (writer.failed())
            return "send failed: " + ostrel::errorText(writer.getErrorCode());
        if (stream->isPeerClosed())
            return "the service closed the connection";
        if (reader.failed())
            return "receive failed: " + ostrel::errorText(reader.getErrorCode());
        return "no echo within the time limit";
    }

private:
    std::unique_ptr<BufferedStream> stream;
    DataReader reader;
    DataWriter writer;
    std::string target; // the pipe's path or the service's address
    unsigned number, count, maxSize;
    unsigned sent = 0;
    bool awaiting = false;
    std::string expected, echo;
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

    Waiter waiter;
    std::vector<std::unique_ptr<Client>> clients;
    // Every connect runs at once, each parked in the Waiter until it has ended: TCP connects, and
    // pipe clients waiting (up to 20 s) for the service to offer them an instance.
    std::vector<std::unique_ptr<BufferedStream>> connecting;
    std::vector<bool> pipeClient;
    unsigned lost = 0, number = 0;
    unsigned pipesConnected = 0;
    bool toldWaiting = false;
    for (unsigned i = 0; i < pipes + sockets; ++i) {
        if (i < pipes)
            connecting.push_back(std::make_unique<LocalClientSocket>(argv[1], &waiter, 4096, 4096));
        else
            connecting.push_back(std::make_unique<TCPClientSocket>(
                TCPClientSocket::str2address("127.0.0.1"), port, &waiter, 4096, 4096));
        pipeClient.push_back(i < pipes);
    }
    auto connect = [](BufferedStream& stream, bool pipe) {
        return pipe ? static_cast<LocalClientSocket&>(stream).connector.connect(20000)
                    : static_cast<TCPClientSocket&>(stream).connector.connect();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!connecting.empty()) {
        for (std::size_t i = 0; i < connecting.size();) {
            BufferedStream& stream = *connecting[i];
            if (connect(stream, pipeClient[i])) {
                pipesConnected += pipeClient[i] ? 1 : 0;
                clients.push_back(std::make_unique<Client>(std::move(connecting[i]),
                                                           pipeClient[i] ? pipePath : tcpAddress,
                                                           ++number, count, maxSize));
            } else if (stream.failed() || std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "%s client: cannot connect to %s: %s\n",
                             pipeClient[i] ? "pipe" : "TCP",
                             pipeClient[i] ? pipePath.c_str() : tcpAddress.c_str(),
                             stream.failed() ? ostrel::errorText(stream.getErrorCode()).c_str()
                                             : "no answer within 30 s");
                lost += 1;
            } else {
                ++i;
                continue;
            }
            connecting[i] = std::move(connecting.back());
            connecting.pop_back();
            pipeClient[i] = pipeClient.back();
            pipeClient.pop_back();
        }
        // Said once: every pipe client is still waiting after the first attempts, so the pipe
        // is not served yet (clients that find every instance busy connect as they come free).
        if (!toldWaiting && pipesConnected == 0 &&
            std::find(pipeClient.begin(), pipeClient.end(), true) != pipeClient.end()) {
            std::fprintf(stderr, "burst: waiting up to 20 s for %s\n", pipePath.c_str());
            toldWaiting = true;
        }
        if (!connecting.empty() && !waiter.wait(1000) && waiter.failed()) {
            std::fprintf(stderr, "burst: waiting to connect failed: %s\n",
                         ostrel::errorText(waiter.getErrorCode()).c_str());
            return 1;
        }
    }
    double connectMs = msSince(started);

    // The exchange: every client steps once, then only those that a wait reports (a transfer of
    // theirs has ended); 10 s without any echo ends it.
    std::size_t active = clients.size();
    bool progressed = false;
    auto step = [&](Client& c) {
        if (!c.done && !c.step(progressed)) {
            c.done = true;
            active -= 1;
        }
    };
    for (auto& c : clients)
        step(*c);
    auto lastProgress = std::chrono::steady_clock::now();
    while (active != 0) {
        if (progressed)
            lastProgress = std::chrono::steady_clock::now();
        else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(10))
            break;
        progressed = false;
        if (!waiter.wait(1000) && waiter.failed()) {
            std::fprintf(stderr, "burst: waiting for echoes failed: %s\n",
                         ostrel::errorText(waiter.getErrorCode()).c_str());
            return 1;
        }
        void* context = nullptr;
        while (waiter.nextReady(context))
            if (context != nullptr)
                step(*static_cast<Client*>(context));
    }
    unsigned long long echoed = 0, mismatched = 0, bytes = 0;
    for (auto& c : clients) {
        echoed += c->echoed;
        mismatched += c->mismatched;
        bytes += c->bytes;
        if (!c->complete()) {
            lost += 1;
            std::fprintf(stderr, "client %u of %s: %llu of %u strings echoed, %s\n", c->getNumber(),
                         c->getTarget().c_str(), c->echoed + c->mismatched, count,
                         c->failure().c_str());
        }
    }
    std::printf("burst: %u connections (%u pipe, %u TCP), %llu strings and %llu bytes echoed, "
                "%llu mismatched, %u lost, %.0f ms (connecting %.0f ms)\n",
                pipes + sockets, pipes, sockets, echoed, bytes, mismatched, lost, msSince(started),
                connectMs);
    return lost == 0 && mismatched == 0 ? 0 : 1;
}
