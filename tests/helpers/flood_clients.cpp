// Many echo-service clients at once from one loop, each closing as soon as it has its echo: the
// flood that the descriptor-limit run (tests/descriptor-limit.sh) sends at a service.
//
//   flood_clients <TCP port> <clients> [--hold <ms>]
//
// Connects every client to 127.0.0.1 first; each then sends one data-stream string of its own,
// reads the echo, checks it and closes. --hold keeps every connection silent for that long after
// the connects, so that the service holds as many open connections as it can take before any
// closes. Prints one line, "flood: <served> of <clients> served" with the reasons of the others;
// exit code 0 when every client had its echo within 60 s, 1 otherwise, 2 on a usage error.
#include "ostrel/ErrorText.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::io;

namespace {

class Client {
public:
    Client(unsigned short port, Waiter& waiter, unsigned number)
        : number(number),
          socket(TCPClientSocket::str2address("127.0.0.1"), port, &waiter, 4096, 4096),
          reader(socket), writer(socket), message("flood client " + std::to_string(number)) {}

    bool connect() { return socket.connector.connect(); }
    bool connectFailed() const { return socket.failed() && !socket.connector.isConnected(); }

    // Moves what can move; false once the echo is in or the connection failed.
    bool step() {
        if (!sent) {
            writer.writeString(message);
            sent = true;
        }
        if (!writer.flush() && writer.failed())
            return false;
        if (!reader.readString(echo))
            return reader.isUsable();
        served = echo == message;
        mismatched = !served;
        return false;
    }

    // Why the client was not served.
    std::string failure() const {
        if (connectFailed())
            return "connect: " + ostrel::errorText(socket.getErrorCode());
        if (writer.failed())
            return "send: " + ostrel::errorText(writer.getErrorCode());
        if (reader.isEndOfStream())
            return "closed by the service";
        if (reader.failed())
            return "receive: " + ostrel::errorText(reader.getErrorCode());
        if (mismatched)
            return "wrong echo";
        return "no echo within 60 s";
    }

    const unsigned number;
    bool served = false;

private:
    TCPClientSocket socket;
    DataReader reader;
    DataWriter writer;
    std::string message, echo;
    bool sent = false, mismatched = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--hold") == 0)) {
        std::fprintf(stderr, "usage: flood_clients <TCP port> <clients> [--hold <ms>]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const auto count = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    const unsigned long holdMs = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    Waiter waiter;
    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned i = 0; i < count; ++i)
        clients.push_back(std::make_unique<Client>(port, waiter, i));
    // Every connect first: the system completes them from its listen queue, whether or not the
    // service has taken them yet.
    std::vector<Client*> pending;
    for (auto& c : clients)
        pending.push_back(c.get());
    std::map<std::string, unsigned> failures;
    std::vector<Client*> active;
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < pending.size();) {
            Client* c = pending[i];
            if (c->connect()) {
                active.push_back(c);
            } else if (!c->connectFailed()) {
                ++i;
                continue;
            }
            pending[i] = pending.back();
            pending.pop_back();
        }
        if (!pending.empty() && !waiter.wait(1000) && waiter.failed())
            break;
    }
    if (holdMs != 0)
        Sleep(holdMs);

    unsigned served = 0;
    while (!active.empty() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < active.size();) {
            Client* c = active[i];
            if (c->step()) {
                ++i;
                continue;
            }
            if (c->served) {
                served += 1;
                // Closing at once frees the service's descriptor for the next client.
                clients[c->number].reset();
            }
            active[i] = active.back();
            active.pop_back();
        }
        if (!active.empty() && !waiter.wait(1000) && waiter.failed()) {
            std::printf("flood: wait failed: %s\n",
                        ostrel::errorText(waiter.getErrorCode()).c_str());
            return 1;
        }
    }
    for (auto& c : clients)
        if (c && !c->served)
            failures[c->failure()] += 1;
    std::printf("flood: %u of %u served", served, count);
    for (const auto& f : failures)
        std::printf(", %u %s", f.second, f.first.c_str());
    std::printf("\n");
    return served == count ? 0 : 1;
}
