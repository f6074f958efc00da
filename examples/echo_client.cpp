// echo_client: sends strings to echo_service and checks that each comes back unchanged.
//
//   echo_client pipe <pipe name> <count>
//   echo_client tcp <port> <count> [host: a name or an IPv4 or IPv6 address, default 127.0.0.1]
//
// The client connects (waiting while the pipe is busy with other clients, and refusing with
// "Access denied." a pipe that the current user does not own), then writes and reads <count>
// data-stream strings, one at a time, all on handlers of one loop: each echo's handler sends the
// next string, and the loop stops once <count> have come back, or when no byte has moved for
// 10 s (the stream's idle time-out). The client never sends more than <count> strings, so the
// count of strings echoed that it prints is the count the service prints for the connection. Exit
// code 0 when every echo matched, 1 when something failed (said on standard error, with the pipe or
// the host and port), 2 for a bad argument.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::io;

int main(int argc, char** argv) {
    const bool pipe = argc > 1 && std::strcmp(argv[1], "pipe") == 0;
    const bool tcp = argc > 1 && std::strcmp(argv[1], "tcp") == 0;
    if ((!pipe && !tcp) || argc < 4 || argc > (pipe ? 4 : 5)) {
        std::fprintf(stderr,
                     "usage: echo_client pipe <name> <count> | tcp <port> <count> [host]\n");
        return examples::badArgument;
    }
    const char* program = "echo_client";
    const char* transport = argv[1];
    const unsigned short port = tcp ? examples::portArgument(program, argv[2], 1) : 0;
    const auto count = examples::numberArgument<unsigned long>(program, "count", argv[3], 0);
    // What the client connects to, as messages name it.
    std::string target;
    auto started = std::chrono::steady_clock::now();

    Waiter waiter;
    // Every attempt keeps its stream to the end: a handler does not destroy its own connector.
    std::vector<std::unique_ptr<BufferedStream>> attempts;
    unsigned long connectError = 0, endError = 0;
    bool connected = false;
    unsigned long echoed = 0, mismatches = 0;
    unsigned long long bytes = 0;
    std::unique_ptr<DataReader> reader;
    std::unique_ptr<DataWriter> writer;
    std::string message;
    auto sendNext = [&] {
        message = std::string("message ") + std::to_string(echoed + 1) + " over " + transport;
        writer->writeString(message); // a failed write ends the connection: see below
    };
    auto exchange = [&](BufferedStream& stream) {
        connected = true;
        if (count == 0)
            return waiter.stop();
        reader = std::make_unique<DataReader>(stream);
        writer = std::make_unique<DataWriter>(stream);
        stream.setIdleTimeout(10000); // no echo for 10 s ends the connection with 1460
        reader->startReading(
            [&](std::string& echo) {
                const bool same = echo == message;
                std::printf("%s: sent \"%s\", echo %s\n", transport, message.c_str(),
                            same ? "matches" : "DIFFERS");
                std::fflush(stdout);
                mismatches += same ? 0 : 1;
                bytes += message.size();
                if (++echoed == count)
                    return waiter.stop();
                sendNext();
            },
            [&](unsigned long error) { // 0: the service closed the connection
                endError = error;
                waiter.stop();
            });
        sendNext();
    };

    if (pipe) {
        // While every instance of the pipe is taken (231) or not offered yet, the connector
        // tries again whenever the service may have offered one, for up to 20 s.
        auto client = std::make_unique<LocalClientSocket>(argv[2], &waiter, 4096, 4096);
        LocalClientSocket& c = *client;
        attempts.push_back(std::move(client));
        // Nothing is sent to a pipe that another user's process created under the name.
        c.connector.requireServerOwnedByCurrentUser();
        target = std::string("\\\\.\\pipe\\") + argv[2];
        c.connector.connect(20000, [&](unsigned long error) {
            if (error != 0) {
                connectError = error;
                return waiter.stop();
            }
            exchange(c);
        });
        // One turn makes the first attempt; a retry parked after it means the wait is on.
        if (waiter.runOnce(0) && !connected && connectError == 0 && c.connector.isWaiting())
            std::fprintf(stderr, "pipe: waiting up to 20 s for %s (not served yet, or busy)\n",
                         target.c_str());
    } else {
        // The host is the user's text, a name or an address of either family: resolved, and each
        // of its addresses tried in the order the system prefers until one connects.
        const char* host = argc > 4 ? argv[4] : "127.0.0.1";
        std::vector<SocketAddress> addresses;
        unsigned long error = SocketAddress::resolve(host, port, addresses);
        if (error != 0) {
            std::fprintf(stderr, "tcp: cannot resolve %s: %s\n", host,
                         ostrel::errorText(error).c_str());
            return 1;
        }
        SocketAddress numeric;
        const bool hostIsAddress = SocketAddress::fromText(host, port, numeric);
        std::function<void()> connectNext = [&] {
            const SocketAddress& address = addresses[attempts.size()];
            target = hostIsAddress ? address.toText()
                                   : std::string(host) + " (" + address.toText() + ")";
            auto client = std::make_unique<TCPClientSocket>(address, &waiter, 4096, 4096);
            TCPClientSocket& c = *client;
            attempts.push_back(std::move(client));
            c.connector.connect(20000, [&](unsigned long error) {
                if (error == 0)
                    return exchange(c);
                connectError = error;
                if (attempts.size() == addresses.size())
                    return waiter.stop();
                connectNext();
            });
        };
        connectNext();
    }
    if (!waiter.run()) {
        std::fprintf(stderr, "%s: waiting for %s failed: %s\n", transport, target.c_str(),
                     ostrel::errorText(waiter.getErrorCode()).c_str());
        return 1;
    }
    if (!connected) {
        std::fprintf(stderr, "%s: cannot connect to %s: %s\n", transport, target.c_str(),
                     ostrel::errorText(connectError).c_str());
        return 1;
    }

    const bool complete = echoed >= count;
    const bool stalled = !complete && endError == ERROR_TIMEOUT;
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("%s client: %lu strings, %llu bytes echoed, %lu mismatched, %.0f ms%s\n", transport,
                echoed, bytes, mismatches, ms,
                complete  ? ""
                : stalled ? " (no progress for 10 s)"
                          : " (connection ended)");
    std::fflush(stdout);
    if (!complete)
        std::fprintf(stderr, "%s: %lu of %lu strings echoed by %s: %s\n", transport, echoed, count,
                     target.c_str(),
                     stalled         ? "no echo for 10 s"
                     : endError == 0 ? "the service closed the connection"
                                     : ostrel::errorText(endError).c_str());
    if (mismatches != 0)
        std::fprintf(stderr, "%s: %lu echoes from %s differ from what was sent\n", transport,
                     mismatches, target.c_str());
    return complete && mismatches == 0 ? 0 : 1;
}
