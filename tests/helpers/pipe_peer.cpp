// The client of PipeTest's two-process test. Connects to the pipe named on its command line,
// receives <in> bytes and checks them against pattern(<in>, 1), sends pattern(<out>, 2), then
// reads on until the server closes its end, so that it exits only once everything has arrived.
//
// Usage: pipe_peer <pipe name> waiter|blocking <in> <out>
// Exit code 0 when all went well, otherwise the step that failed (see Exit).
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace ostrel::io;

namespace {

enum Exit { ok = 0, usage = 2, connectFailed, receiveFailed, wrongBytes, sendFailed, noEnd };

int fail(Exit code, const char* step, const BufferedStream& stream) {
    std::fprintf(stderr, "pipe_peer: %s failed (error %lu)\n", step, stream.getErrorCode());
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 ||
        (std::strcmp(argv[2], "waiter") != 0 && std::strcmp(argv[2], "blocking") != 0)) {
        std::fprintf(stderr, "usage: pipe_peer <pipe name> waiter|blocking <in> <out>\n");
        return usage;
    }
    size_t in = std::strtoul(argv[3], nullptr, 10);
    size_t out = std::strtoul(argv[4], nullptr, 10);
    Waiter waiterOfLoop;
    Waiter* waiter = std::strcmp(argv[2], "waiter") == 0 ? &waiterOfLoop : nullptr;
    LocalClientSocket client(argv[1], waiter, 4096, 4096);

    if (!client.connector.connect())
        return fail(connectFailed, "connect", client);
    std::string received = ostrel::test::receiveThrough(client, waiter, in);
    if (received.size() != in)
        return fail(receiveFailed, "receive", client);
    if (received != ostrel::test::pattern(in, 1))
        return fail(wrongBytes, "checking the bytes received", client);
    if (!ostrel::test::sendThrough(client, waiter, ostrel::test::pattern(out, 2)))
        return fail(sendFailed, "send", client);
    if (!ostrel::test::receiveThrough(client, waiter, 1).empty() ||
        client.getErrorCode() != ERROR_BROKEN_PIPE)
        return fail(noEnd, "waiting for the server to close", client);
    return ok;
}
