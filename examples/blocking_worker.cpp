// blocking_worker: a worker thread that reads and writes as if I/O blocked, and its interrupt.
//
//   blocking_worker <pipe name> <name>...
//
// The main thread connects to a pipe_server and hands the connection to a worker thread, which
// sends each <name> as a data-stream string, prints each answer and then waits for more in a
// read that only the server's close or an interrupt ends. The main thread reads standard input to
// its end and then interrupts the worker: its read returns at once, and the program ends with 0.
// An input that ends before every name has been answered (one already closed, say) cuts the
// exchange short: the program says so on standard error and ends with 1.
// It talks only to a server of its own user: a pipe that another user's process made is refused.
#include "ostrel/ErrorText.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <string>
#include <thread>

using namespace ostrel::io;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: blocking_worker <pipe name> <name>...\n");
        return 2;
    }
    // A DataStream waits on its stream's Waiter: a stream made without one fails its first
    // transfer with ERROR_INVALID_PARAMETER (87).
    Waiter waiter;
    LocalClientSocket client(argv[1], &waiter, 4096, 4096);
    // A pipe of that name made by a process of another user is refused with 5, before anything
    // is sent.
    client.connector.requireServerOwnedByCurrentUser();
    // Waits up to 5 s for the server to offer an instance, parked in the Waiter.
    for (bool told = false; !client.connector.connect(5000) && !client.failed(); told = true) {
        if (!told)
            std::fprintf(stderr, "blocking_worker: waiting up to 5 s for %s\n",
                         client.connector.getPath());
        waiter.wait(-1);
    }
    if (client.failed()) {
        std::fprintf(stderr, "blocking_worker: cannot connect to %s: %s\n",
                     client.connector.getPath(), ostrel::errorText(client.getErrorCode()).c_str());
        return 1;
    }

    // From here on the worker alone uses the stream and the Waiter; the main thread only
    // interrupts, which is safe from any thread.
    DataStream data(client);
    int status = 0;
    std::thread worker([&] {
        const int names = argc - 2;
        int answered = 0;
        for (int i = 2; i < argc && data.isUsable(); ++i) {
            data.writeString(argv[i]);
            data.flush();
            std::string answer = data.readString();
            if (data.isUsable()) {
                std::printf("%s\n", answer.c_str());
                ++answered;
            }
            std::fflush(stdout);
        }
        if (data.isUsable())
            data.readString(); // the server sends nothing unasked: this blocks until the end
        if (data.isInterrupted() && answered < names) {
            std::fprintf(stderr,
                         "blocking_worker: standard input ended after %d of %d answers from %s;"
                         " the rest were not sent or not answered\n",
                         answered, names, client.connector.getPath());
            status = 1;
        } else if (data.isInterrupted()) {
            std::printf("interrupted\n");
        } else if (client.isPeerClosed()) {
            std::printf("the server closed the connection\n");
        } else {
            std::fprintf(stderr, "blocking_worker: the exchange with %s failed: %s\n",
                         client.connector.getPath(),
                         ostrel::errorText(data.getErrorCode()).c_str());
            status = 1;
        }
    });

    // Stand-in for whatever ends a worker's job: here, the end of standard input.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    data.interrupt();
    worker.join();
    return status;
}
