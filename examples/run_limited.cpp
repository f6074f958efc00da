// run_limited: runs a program with a time limit and prints its output and its errors line by
// line as they come, then its exit code.
//
//   run_limited <milliseconds> <program> [arguments...]
//
// Lines from the program's standard output are printed as "out: <line>", from its standard
// error as "err: <line>". At the limit the program is ended (exit code 1). The arguments reach
// the program exactly as given here, whatever characters they hold. Exits with 0 when the program
// ended by itself (whatever its exit code), 1 when it could not start or was ended at the limit,
// and 2 for a bad command line.
#include "Args.h"

#include "ostrel/ErrorText.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Process.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace ostrel::io;

namespace {

// Prints the complete lines that have arrived on one of the program's streams.
class LinePrinter {
public:
    LinePrinter(BufferedStream* stream, const char* label) : stream(stream), label(label) {}

    // Prints what has arrived; true once the program has closed the stream (the rest printed).
    bool printArrived() {
        if (ended)
            return true;
        ReadingBuffer* buffer = stream->getReadingBuffer();
        while (buffer->read() && buffer->getLength() > 0) {
            pending.append(buffer->getData(), buffer->getLength());
            buffer->setLength(0);
            printLines();
        }
        // A read that waits leaves the stream as it is; the program's end closes the pipe.
        ended = stream->failed();
        if (ended && !pending.empty())
            print(pending);
        return ended;
    }

private:
    void printLines() {
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1)
            print(pending.substr(start, end - start));
        pending.erase(0, start);
    }
    void print(std::string line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::printf("%s: %s\n", label, line.c_str());
    }

    BufferedStream* stream;
    const char* label;
    std::string pending;
    bool ended = false;
};

} // namespace

int main() {
    // The command line as UTF-8, so that no argument loses a character on the way.
    const std::vector<std::string> arguments = Process::ownArguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: run_limited <milliseconds> <program> [arguments...]\n");
        return examples::badArgument;
    }
    const auto limitMs = examples::numberArgument<unsigned long>(
        "run_limited", "milliseconds", arguments[1].c_str(), 1, 24 * 60 * 60 * 1000);

    Waiter waiter;
    ProcessOptions options;
    options.arguments.assign(arguments.begin() + 2, arguments.end());
    options.output = ProcessStream::pipe;
    options.error = ProcessStream::pipe;
    Process process(options, &waiter);
    if (process.failed()) {
        std::fprintf(stderr, "run_limited: %s did not start: %s\n", arguments[2].c_str(),
                     ostrel::errorText(process.getErrorCode()).c_str());
        return 1;
    }
    Timer limit(waiter);
    limit.start(limitMs);

    LinePrinter output(process.getOutput(), "out"), error(process.getError(), "err");
    bool limitReached = false;
    for (;;) {
        const bool outputEnded = output.printArrived();
        const bool errorEnded = error.printArrived();
        if (process.exited() && outputEnded && errorEnded)
            break;
        if (process.failed()) {
            std::fprintf(stderr, "run_limited: waiting for the program failed: %s\n",
                         ostrel::errorText(process.getErrorCode()).c_str());
            return 1;
        }
        if (limit.expired() && !limitReached) {
            // The exit, and the end of both pipes, follow.
            limitReached = true;
            std::printf("time limit of %lu ms reached: ending the program\n", limitMs);
            process.terminate(1);
        }
        if (!waiter.wait(-1) && waiter.failed()) {
            std::fprintf(stderr, "run_limited: the wait failed: %s\n",
                         ostrel::errorText(waiter.getErrorCode()).c_str());
            return 1;
        }
    }
    std::printf("exit code %lu\n", process.getExitCode());
    return limitReached ? 1 : 0;
}
