// tcp_client: a TCP client in a service loop, with a deadline.
//
//   tcp_client <host> <port> <string>...
//
// Connects to <host> (a name, or an IPv4 or IPv6 address) on <port>, trying each of its
// addresses in the order the system prefers, sends each <string> as a data-stream string and
// prints what comes back for each, one per line: echo_service answers with the string itself.
// Then it closes gracefully: the server is told that no more strings come, and the connection is
// closed once the server has closed its end too. The exchange must be done within 10 s. Exit code 0
// when every answer came, 1 on a failure (said on standard error with the address), 2 for a bad
// argument.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::io;

namespace {

// Waits for whatever is parked; wait(-1) returns false only when the wait itself failed.
bool waitOn(Waiter& waiter) {
    if (waiter.wait(-1))
        return true;
    std::fprintf(stderr, "tcp_client: the wait failed: %s\n",
                 ostrel::errorText(waiter.getErrorCode()).c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tcp_client <host> <port> <string>...\n");
        return examples::badArgument;
    }
    const char* host = argv[1];
    const unsigned short port = examples::portArgument("tcp_client", argv[2], 1);
    std::vector<SocketAddress> addresses;
    if (unsigned long error = SocketAddress::resolve(host, port, addresses)) {
        std::fprintf(stderr, "tcp_client: cannot resolve %s: %s\n", host,
                     ostrel::errorText(error).c_str());
        return 1;
    }

    Waiter waiter;
    Timer deadline(waiter); // ends the wait, however long the server is silent
    deadline.start(10000);
    std::unique_ptr<TCPClientSocket> client;
    std::string address;
    for (const SocketAddress& a : addresses) {
        address = a.toText();
        client = std::make_unique<TCPClientSocket>(a, &waiter, 4096, 4096);
        // The attempt is parked in the Waiter until Windows Sockets says how it ended.
        while (!client->connector.connect() && !client->failed() && !deadline.expired())
            if (!waitOn(waiter))
                return 1;
        if (client->connector.isConnected())
            break;
        std::fprintf(stderr, "tcp_client: cannot connect to %s: %s\n", address.c_str(),
                     client->failed() ? ostrel::errorText(client->getErrorCode()).c_str()
                                      : "no answer within 10 s");
        if (!client->failed())
            return 1;
    }
    if (!client || !client->connector.isConnected())
        return 1;

    DataReader reader(*client);
    DataWriter writer(*client);
    int next = 3, answers = 0;
    const int expected = argc - 3;
    while (answers < expected) {
        // A write takes its whole string, or nothing once the backlog is full.
        while (next < argc && writer.writeString(argv[next]))
            ++next;
        writer.flush(); // false: the write is parked in the Waiter (or failed)
        std::string answer;
        while (reader.readString(answer)) {
            std::printf("%s\n", answer.c_str());
            ++answers;
        }
        if (writer.failed() || !reader.isUsable() || (answers < expected && deadline.expired())) {
            std::fprintf(stderr, "tcp_client: %d of %d answers from %s: %s\n", answers, expected,
                         address.c_str(),
                         writer.failed()          ? ostrel::errorText(writer.getErrorCode()).c_str()
                         : client->isPeerClosed() ? "the server closed the connection"
                         : reader.failed()        ? ostrel::errorText(reader.getErrorCode()).c_str()
                                                  : "no answer within 10 s");
            return 1;
        }
        // Parked: the read, the write if one is pending, and the deadline.
        if (answers < expected && !waitOn(waiter))
            return 1;
    }
    // Closed with nothing unread, the connection ends cleanly on both sides; what the server
    // still sends meanwhile is read and dropped. Parked like any transfer, for at most 2 s.
    while (!client->closeGracefully(2000)) {
        if (client->failed()) {
            std::fprintf(stderr, "tcp_client: closing the connection to %s failed: %s\n",
                         address.c_str(), ostrel::errorText(client->getErrorCode()).c_str());
            return 1;
        }
        if (!waitOn(waiter))
            return 1;
    }
    return 0;
}
