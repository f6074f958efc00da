// Logs through ostrel::Log with no function registered, for LogOutputTest to read from its
// standard output; one message in between goes to a function and must not appear.
#include "ostrel/Log.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

int main() {
    // Binary mode, so that the pipe carries exactly the formatted text, line ends included.
    _setmode(_fileno(stdout), _O_BINARY);
    ostrel::Log::log("%0300d|", 7);
    ostrel::Log::log("%zu|%lld|%llu|%hhd|%5.1f|%-3d|%x\n", SIZE_MAX, LLONG_MIN, ULLONG_MAX, 255,
                     2.5, 7, 255u);
    ostrel::Log::registerFunction([](const char*) {});
    ostrel::Log::log("swallowed\n");
    ostrel::Log::registerFunction(nullptr);
    ostrel::Log::log("back on standard output");
    return 0;
}
