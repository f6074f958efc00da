/*
 * Checks a pipe name in full before copying it, so a refusal leaves the empty string written to
 * path first.
 */
#include "ostrel/io/LocalPipePath.h"

#include <cstring>
#include <windows.h>

namespace ostrel::io {

namespace {
constexpr char prefix[] = "\\\\.\\pipe\\";
constexpr std::size_t prefixLength = sizeof prefix - 1;

bool rewritable(const char* name, std::size_t length) {
    // The zero length is caught first because the next test reads name[length - 1].
    if (length == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return true;
    if (name[length - 1] == '.' || name[length - 1] == ' ')
        return true;
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned, since a negative char from 0x80 up would pass as a control character.
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '\\' || c == '/' || c < 0x20)
            return true;
    }
    return false;
}
} // namespace

unsigned long makeLocalPipePath(const char* name, char (&path)[256]) {
    path[0] = 0;
    std::size_t length = name != nullptr ? std::strlen(name) : 0;
    if (name == nullptr || rewritable(name, length))
        return ERROR_INVALID_NAME;
    // The prefix takes 9 characters: 9 + 246 = 255 fits with the terminator, 247 is refused.
    if (prefixLength + length > sizeof path - 1)
        return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(path, prefix, prefixLength);
    std::memcpy(path + prefixLength, name, length + 1);
    return 0;
}

} // namespace ostrel::io
