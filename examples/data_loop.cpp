// data_loop: DataWriter and DataReader in a service loop, both ends of one TCP connection.
// The call-again form, for loops that want it: each operation is called again after the wait.
//
//   data_loop [records]
//
// One loop connects a client to a server of its own on 127.0.0.1 and moves <records> records
// (default 100000) from the client to the server, each a string and a number: the writer
// writes while its backlog has room and the reader takes what has arrived, and the loop waits
// whenever neither can go on. The client then shuts down its sending side, the server reads to
// the end of the stream, both ends close gracefully, and the program ends with 0 if every record
// came in order.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

using namespace ostrel::io;

namespace {

int failure(const char* what, unsigned long code) {
    std::fprintf(stderr, "data_loop: %s: %s\n", what, ostrel::errorText(code).c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: data_loop [records]\n");
        return examples::badArgument;
    }
    const auto records =
        argc == 2 ? examples::numberArgument<std::uint32_t>("data_loop", "records", argv[1], 0)
                  : 100000;

    Waiter waiter;
    TCPServerSocket server(SocketAddress::ipv4Loopback(0), &waiter); // port 0: any free one
    if (server.failed())
        return failure("cannot listen on 127.0.0.1", server.getErrorCode());
    auto client = std::make_unique<TCPClientSocket>(SocketAddress::ipv4Loopback(server.getPort()),
                                                    &waiter, 4096, 4096);
    // The connect and the accept run at once, each parked in the Waiter until it is done.
    std::unique_ptr<BufferedStream> accepted;
    while (!client->connector.connect() || !accepted) {
        if (!accepted && server.acceptor.accept())
            accepted.reset(server.acceptor.getAcceptedBufferedStream(nullptr));
        if (client->failed() || server.failed())
            return failure("cannot connect to the server",
                           client->failed() ? client->getErrorCode() : server.getErrorCode());
        if ((!client->connector.isConnected() || !accepted) && !waiter.wait(-1))
            return failure("the wait failed", waiter.getErrorCode());
    }
    std::printf("connected through port %u\n", server.getPort());

    DataWriter writer(*client);
    DataReader reader(*accepted);
    bool sending = true;
    std::uint32_t written = 0, received = 0;
    const unsigned long long maxRecordSize = 32; // "record 4294967295" with its length, 4 bytes
    // Every read hands out one whole item or nothing, so a record of two items is read in two
    // steps: the string that came first waits here for its number.
    std::string name;
    bool haveName = false;
    for (;;) {
        // The writer takes every item whole while its backlog is below its limit (64 KiB), and
        // refuses every item once it is at or above it: a record of two items is written only
        // while there is room for both, so that it never goes out cut in half.
        while (sending && written < records &&
               writer.getBacklog() + maxRecordSize < writer.getMaxBacklog()) {
            writer.writeString("record " + std::to_string(written));
            writer.writeUInt32(written++);
        }
        bool sent = !sending || writer.flush(); // false: a write is parked, or failed
        if (writer.failed())
            return failure("sending failed", writer.getErrorCode());
        if (sending && sent && written == records) {
            // Everything is sent: the reader sees the end of the stream after the last record.
            // With the writing buffer empty this is done at once (true), or it fails.
            if (!client->shutdownSending())
                return failure("shutting down sending failed", client->getErrorCode());
            sending = false;
        }

        std::uint32_t number = 0;
        for (;;) {
            if (!haveName)
                haveName = reader.readString(name);
            if (!haveName || !reader.readUInt32(number))
                break;
            haveName = false;
            if (number != received || name != "record " + std::to_string(received)) {
                std::fprintf(stderr, "data_loop: record %u came as \"%s\", %u\n", received,
                             name.c_str(), number);
                return 1;
            }
            received += 1;
        }
        if (reader.failed())
            return failure("receiving failed", reader.getErrorCode());
        if (reader.isEndOfStream())
            break;
        if (sent && sending)
            continue; // the backlog has gone: write more before waiting
        // Parked: the reader's read, and the writer's write while it has one pending.
        if (!waiter.wait(-1))
            return failure("the wait failed", waiter.getErrorCode());
    }
    const bool cut = reader.getHeldCount() != 0 || haveName;
    std::printf("%u records received, then the end of the stream%s\n", received,
                cut ? " inside a record" : "");

    // Each end tells the other that nothing more comes and closes once the other has too, so
    // that neither closes with bytes unread (which would reset the connection), parked like any
    // transfer. The client's writer has sent everything, and the server's has nothing to send.
    for (;;) {
        const bool serverClosed = accepted->closeGracefully(5000);
        const bool clientClosed = client->closeGracefully(5000);
        if (accepted->failed() || client->failed())
            return failure("closing failed",
                           accepted->failed() ? accepted->getErrorCode() : client->getErrorCode());
        if (serverClosed && clientClosed)
            break;
        if (!waiter.wait(-1))
            return failure("the wait failed", waiter.getErrorCode());
    }
    std::printf("both ends closed\n");
    return received == records && !cut ? 0 : 1;
}
