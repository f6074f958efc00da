// Command-line numbers for the examples: the whole text is a decimal number within a range, or
// the program says which argument is wrong and exits with 2. "abc", "80x", "-1", "+1", " 8" and
// numbers out of range are all refused; nothing is wrapped around or cut short.
#ifndef OSTREL_EXAMPLES_ARGS_H
#define OSTREL_EXAMPLES_ARGS_H

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace examples {

// The exit code of a program given a bad argument.
constexpr int badArgument = 2;

// True when text is a decimal number from low to high, stored in value; digits only.
inline bool parseNumber(const char* text, unsigned long long low, unsigned long long high,
                        unsigned long long& value) {
    if (text == nullptr || *text == '\0')
        return false;
    unsigned long long result = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*c - '0');
        if (result > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    if (result < low || result > high)
        return false;
    value = result;
    return true;
}

// The number of the argument called name, from low to high; on anything else the program ends
// with a message on standard error that names the argument and shows the text, exit code 2.
template <class T>
T numberArgument(const char* program, const char* name, const char* text, T low,
                 T high = std::numeric_limits<T>::max()) {
    unsigned long long value = 0;
    if (!parseNumber(text, low, high, value)) {
        std::fprintf(stderr, "%s: %s \"%s\" is not a whole number from %llu to %llu\n", program,
                     name, text == nullptr ? "" : text, static_cast<unsigned long long>(low),
                     static_cast<unsigned long long>(high));
        std::exit(badArgument);
    }
    return static_cast<T>(value);
}

// A TCP port; low is 0 for a server (0: any free port) and 1 for a client.
inline unsigned short portArgument(const char* program, const char* text, unsigned short low) {
    return numberArgument<unsigned short>(program, "TCP port", text, low, 65535);
}

} // namespace examples

#endif
