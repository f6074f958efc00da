#ifndef OSTREL_LOG_H
#define OSTREL_LOG_H

#include "ostrel/Export.h"

#include <functional>

namespace ostrel {

/// The process-wide sink for formatted log text: one registered function, or standard output while
/// none is registered. Nothing guards the function: register it while no other thread logs.
class OSTREL_API Log {
public:
    Log() = delete;

    /// Installs a copy of function (an empty one sends messages to standard output again); the
    /// function registered before is released only after the new one is in place.
    static void registerFunction(std::function<void(const char*)> function);

    /// Formats with the C99 printf rules and adds nothing. Standard output gets the whole text,
    /// unflushed; a registered function gets at most its first 255 characters.
    static void log(const char* format, ...);
};

} // namespace ostrel

#endif
