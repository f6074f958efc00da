#include "ostrel/io/LocalPipePath.h"

#include "ostrel/internal/Utf8.h"

#include <cstring>
#include <windows.h>

namespace ostrel::io {

namespace {
constexpr char prefix[] = "\\\\.\\pipe\\";
constexpr std::size_t prefixLength = sizeof prefix - 1;
constexpr std::size_t maxPathLength = 255;

// Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so the checks read bytes.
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

unsigned long makeLocalPipePath(const char* name, std::string& path) {
    path.clear();
    if (name == nullptr)
        return ERROR_INVALID_NAME;
    const std::size_t length = std::strlen(name);
    const std::size_t units = utf8::wideLength(name, length);
    if (units == ~std::size_t{0})
        return utf8::invalid;
    if (rewritable(name, length))
        return ERROR_INVALID_NAME;
    if (prefixLength + units > maxPathLength)
        return ERROR_FILENAME_EXCED_RANGE;
    path.reserve(prefixLength + length);
    path.append(prefix, prefixLength).append(name, length);
    return 0;
}

} // namespace ostrel::io
