// tcp_client: a TCP client on handlers, with a deadline.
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
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::io;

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
    int status = 1, answers = 0;
    const int expected = argc - 3;
    bool late = false;
    Timer deadline(waiter); // ends the loop, however long the server is silent
    deadline.setHandler([&] {
        late = true;
        waiter.stop();
    });
    deadline.start(10000);

    // Each attempt keeps its socket to the end: a handler does not destroy its own connector.
    std::vector<std::unique_ptr<TCPClientSocket>> clients;
    std::unique_ptr<DataReader> reader;
    std::unique_ptr<DataWriter> writer;
    std::string address;
    auto exchange = [&](TCPClientSocket& client) {
        reader = std::make_unique<DataReader>(client);
        writer = std::make_unique<DataWriter>(client);
        reader->startReading(
            [&](std::string& answer) {
                std::printf("%s\n", answer.c_str());
                if (++answers < expected)
                    return;
                deadline.cancel();
                // Closed with nothing unread, the connection ends cleanly on both sides; what
                // the server still sends meanwhile is read and dropped, for at most 2 s.
                client.closeGracefully(2000, [&](unsigned long error) {
                    if (error != 0)
                        std::fprintf(stderr,
                                     "tcp_client: closing the connection to %s failed: %s\n",
                                     address.c_str(), ostrel::errorText(error).c_str());
                    status = error != 0 ? 1 : 0;
                    waiter.stop();
                });
            },
            [&](unsigned long error) { // 0: the server's clean close; otherwise the failure
                if (answers == expected)
                    return; // the close is under way and says how it ended
                std::fprintf(stderr, "tcp_client: %d of %d answers from %s: %s\n", answers,
                             expected, address.c_str(),
                             error == 0 ? "the server closed the connection"
                                        : ostrel::errorText(error).c_str());
                waiter.stop();
            });
        for (int next = 3; next < argc; ++next)
            writer->writeString(argv[next]); // a failed write ends the connection: see above
    };
    // Tries the addresses in turn, each until it is connected, refused or the deadline passes.
    std::function<void()> connectNext = [&] {
        while (clients.size() < addresses.size()) {
            const SocketAddress& a = addresses[clients.size()];
            address = a.toText();
            clients.push_back(std::make_unique<TCPClientSocket>(a, &waiter, 4096, 4096));
            TCPClientSocket& client = *clients.back();
            if (!client.failed())
                return client.connector.connect(10000, [&](unsigned long error) {
                    if (error == 0)
                        return exchange(client);
                    std::fprintf(stderr, "tcp_client: cannot connect to %s: %s\n", address.c_str(),
                                 ostrel::errorText(error).c_str());
                    connectNext();
                });
            std::fprintf(stderr, "tcp_client: cannot connect to %s: %s\n", address.c_str(),
                         ostrel::errorText(client.getErrorCode()).c_str());
        }
        waiter.stop();
    };
    connectNext();
    if (!waiter.run()) {
        std::fprintf(stderr, "tcp_client: the wait failed: %s\n",
                     ostrel::errorText(waiter.getErrorCode()).c_str());
        return 1;
    }
    if (late && !reader)
        std::fprintf(stderr, "tcp_client: cannot connect to %s: no answer within 10 s\n",
                     address.c_str());
    else if (late)
        std::fprintf(stderr, "tcp_client: %d of %d answers from %s: no answer within 10 s\n",
                     answers, expected, address.c_str());
    return status;
}
