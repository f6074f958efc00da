#include "ostrel/Log.h"

#include <cstdarg>
#include <cstdio>

// MinGW's own C run-time formats without the C99 conversions (%zu, %lld, %hhd); its replacement
// does. MSVC's run-time has them since Visual Studio 2015.
#if defined(__MINGW32__) && !__USE_MINGW_ANSI_STDIO
#error "Log needs C99 formatting: build with __USE_MINGW_ANSI_STDIO=1"
#endif

namespace ostrel {

namespace {
std::function<void(const char*)> logFunction;
}

void Log::registerFunction(std::function<void(const char*)> function) {
    // function is the caller's copy; after the swap it holds the previous function, which is
    // released on return, with the new one in place.
    function.swap(logFunction);
}

void Log::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!logFunction) {
        std::vfprintf(stdout, format, args);
        va_end(args);
        return;
    }
    char buffer[256];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    logFunction(buffer);
}

} // namespace ostrel
