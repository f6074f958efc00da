// The second process of DataStreamTest's exchange: connects to the pipe named on its command
// line and answers every record it is sent, the string reversed and each value changed.
// Exit codes: 0 done, 1 usage, 2 connect failed, 3 stream failed.
#include "ostrel/io/DataStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <cstdio>

using namespace ostrel::io;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: data_peer <pipe name>\n");
        return 1;
    }
    Waiter waiter;
    LocalClientSocket socket(argv[1], &waiter, 4096, 4096);
    if (!socket.connector.connect()) {
        std::fprintf(stderr, "data_peer: connect to %s: error %lu\n", argv[1],
                     socket.getErrorCode());
        return 2;
    }
    DataStream d(socket);
    ostrel::test::echoRecords(d);
    if (!d.isUsable()) {
        std::fprintf(stderr, "data_peer: stream failed: error %lu%s%s\n", d.getErrorCode(),
                     d.isInterrupted() ? ", interrupted" : "",
                     d.isEndOfStream() ? ", end of stream" : "");
        return 3;
    }
    return 0;
}
