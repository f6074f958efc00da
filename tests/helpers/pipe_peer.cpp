// The client of PipeTest's two-process test. Connects to the pipe named on its command line,
// receives <in> bytes and checks them against pattern(<in>, 1), sends pattern(<out>, 2), then
// reads on until the server closes its end, so that it exits only once everything has arrived.
//
// Usage: pipe_peer <pipe name> waiter|blocking <in> <out>
// Exit code 0 when all went well, otherwise the step that failed (see Exit).
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace ostrel::io;

namespace {

enum Exit { ok = 0, usage = 2, connectFailed, receiveFailed, wrongBytes, sendFailed, noEnd };

constexpr int waitMs = 5000;

// After an operation returned false: true when it is worth calling again (pending, and the
// Waiter saw something within the time limit).
bool waitAgain(BufferedStream& stream, Waiter* waiter) {
    return !stream.failed() && waiter != nullptr && waiter->wait(waitMs);
}

bool receive(BufferedStream& stream, Waiter* waiter, size_t size, std::string& into) {
    ReadingBuffer& buffer = *stream.getReadingBuffer();
    while (into.size() < size) {
        if (!buffer.read()) {
            if (!waitAgain(stream, waiter))
                return false;
            continue;
        }
        if (buffer.getLength() == 0)
            return false;
        into.append(buffer.getData(), buffer.getLength());
        buffer.setLength(0);
    }
    return into.size() == size;
}

bool send(BufferedStream& stream, Waiter* waiter, const std::string& bytes) {
    WritingBuffer& buffer = *stream.getWritingBuffer();
    for (size_t sent = 0; sent < bytes.size();) {
        size_t n = std::min<size_t>(buffer.getCapacity(), bytes.size() - sent);
        std::memcpy(buffer.getData(), bytes.data() + sent, n);
        buffer.setLength(n);
        sent += n;
        while (!buffer.write())
            if (!waitAgain(stream, waiter))
                return false;
    }
    return true;
}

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
    std::string received;
    if (!receive(client, waiter, in, received))
        return fail(receiveFailed, "receive", client);
    if (received != ostrel::test::pattern(in, 1))
        return fail(wrongBytes, "checking the bytes received", client);
    if (!send(client, waiter, ostrel::test::pattern(out, 2)))
        return fail(sendFailed, "send", client);
    std::string more;
    if (receive(client, waiter, 1, more) || client.getErrorCode() != ERROR_BROKEN_PIPE)
        return fail(noEnd, "waiting for the server to close", client);
    return ok;
}
