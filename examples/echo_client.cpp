// echo_client: sends strings to echo_service and checks that each comes back unchanged.
//
//   echo_client pipe <pipe name> <count>
//   echo_client tcp <port> <count> [host: a name or an IPv4 or IPv6 address, default 127.0.0.1]
//
// The main thread connects (waiting while the pipe is busy with other clients, and refusing with
// "Access denied." a pipe that the current user does not own), then hands the connection to a
// worker thread that writes and reads <count> data-stream strings, one at a time, and then waits in
// a read that nothing but an interrupt ends. The main thread waits (on a condition variable, with a
// time-out) until the worker has had <count> strings echoed, then interrupts it: the worker's
// blocked read returns at once and the worker ends. The worker never sends more than <count>
// strings, so the count of strings echoed that the client prints is the count the service prints
// for the connection. Exit code 0 when every echo matched, 1 when something failed (said on
// standard error, with the pipe or the host and port), 2 for a bad argument.
#include "Args.h"

#include "ostrel/CondVar.h"
#include "ostrel/ErrorText.h"
#include "ostrel/Mutex.h"
#include "ostrel/Thread.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::io;

namespace {

class EchoWorker : public ostrel::Thread {
public:
    EchoWorker(BufferedStream& stream, const char* transport, unsigned long count)
        : data(stream), transport(transport), count(count) {}

    void run() override {
        unsigned long i = 1;
        for (; i <= count; ++i) {
            std::string message =
                std::string("message ") + std::to_string(i) + " over " + transport;
            if (!data.writeString(message) || !data.flush())
                break;
            std::string echo = data.readString();
            if (!data.isUsable())
                break;
            bool same = echo == message;
            std::printf("%s: sent \"%s\", echo %s\n", transport, message.c_str(),
                        same ? "matches" : "DIFFERS");
            std::fflush(stdout);
            mutex.lock();
            mismatches += same ? 0 : 1;
            echoed += 1;
            bytes += message.size();
            mutex.unlock();
            progress.signal();
        }
        // The service sends nothing unasked, so this read ends only through the interrupt.
        if (i > count)
            data.readString();
        mutex.lock();
        done = true;
        mutex.unlock();
        progress.signal();
    }

    // Why the exchange ended early.
    std::string ending() const {
        if (data.getStream().isPeerClosed())
            return "the service closed the connection";
        return ostrel::errorText(data.getErrorCode());
    }

    DataStream data;
    const char* transport;
    unsigned long count;
    ostrel::Mutex mutex;
    ostrel::CondVar progress;
    unsigned long echoed = 0, mismatches = 0;
    unsigned long long bytes = 0;
    bool done = false;
};

} // namespace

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
    // Calls attempt until it connects or the stream fails, waiting in between: the connector
    // parks in the Waiter until its attempt has ended. False also when the wait fails.
    auto connectThrough = [&waiter](BufferedStream& client, auto attempt) {
        bool done = false;
        while (!(done = attempt()) && !client.failed())
            if (!waiter.wait(10000) && waiter.failed())
                return false;
        return done;
    };
    std::unique_ptr<BufferedStream> stream;
    bool connected = false;
    if (pipe) {
        // While every instance of the pipe is taken (231) or not offered yet, the connector
        // tries again whenever the service may have offered one, for up to 20 s.
        auto client = std::make_unique<LocalClientSocket>(argv[2], &waiter, 4096, 4096);
        // Nothing is sent to a pipe that another user's process created under the name.
        client->connector.requireServerOwnedByCurrentUser();
        target = std::string("\\\\.\\pipe\\") + argv[2];
        bool told = false;
        connected = connectThrough(*client, [&] {
            bool done = client->connector.connect(20000);
            if (!done && client->connector.isWaiting() && !told) {
                std::fprintf(stderr, "pipe: waiting up to 20 s for %s (not served yet, or busy)\n",
                             target.c_str());
                told = true;
            }
            return done;
        });
        stream = std::move(client);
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
        for (const SocketAddress& address : addresses) {
            SocketAddress numeric;
            target = SocketAddress::fromText(host, port, numeric)
                         ? address.toText()
                         : std::string(host) + " (" + address.toText() + ")";
            auto client = std::make_unique<TCPClientSocket>(address, &waiter, 4096, 4096);
            connected = connectThrough(*client, [&] { return client->connector.connect(); });
            stream = std::move(client);
            if (connected || waiter.failed())
                break;
        }
    }
    if (waiter.failed()) {
        std::fprintf(stderr, "%s: waiting to connect to %s failed: %s\n", transport, target.c_str(),
                     ostrel::errorText(waiter.getErrorCode()).c_str());
        return 1;
    }
    if (!connected) {
        std::fprintf(stderr, "%s: cannot connect to %s: %s\n", transport, target.c_str(),
                     ostrel::errorText(stream->getErrorCode()).c_str());
        return 1;
    }

    EchoWorker worker(*stream, transport, count);
    if (!worker.start()) {
        std::fprintf(stderr, "%s: cannot start the worker thread: %s\n", transport,
                     ostrel::errorText(worker.getErrorCode()).c_str());
        return 1;
    }
    worker.mutex.lock();
    bool stalled = false;
    while (worker.echoed < count && !worker.done && !stalled)
        stalled = !worker.progress.wait(worker.mutex, 10000);
    bool complete = worker.echoed >= count;
    worker.mutex.unlock();

    // Stop the worker wherever it is; a read or flush in progress returns at once.
    worker.data.interrupt();
    worker.join();

    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("%s client: %lu strings, %llu bytes echoed, %lu mismatched, %.0f ms%s\n", transport,
                worker.echoed, worker.bytes, worker.mismatches, ms,
                complete  ? ""
                : stalled ? " (no progress for 10 s)"
                          : " (connection ended)");
    std::fflush(stdout);
    if (!complete)
        std::fprintf(stderr, "%s: %lu of %lu strings echoed by %s: %s\n", transport, worker.echoed,
                     count, target.c_str(), stalled ? "no echo for 10 s" : worker.ending().c_str());
    if (worker.mismatches != 0)
        std::fprintf(stderr, "%s: %lu echoes from %s differ from what was sent\n", transport,
                     worker.mismatches, target.c_str());
    return complete && worker.mismatches == 0 ? 0 : 1;
}
