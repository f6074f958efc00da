#ifndef OSTREL_TESTS_BYTES_H
#define OSTREL_TESTS_BYTES_H

// Byte strings for building and checking the data-format encodings by hand.
#include <initializer_list>
#include <string>

namespace ostrel::test {

using Bytes = std::string;

// The bytes of the given values, each taken as one byte.
inline Bytes bytes(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values)
        b.push_back(static_cast<char>(v));
    return b;
}

inline Bytes repeat(int value, size_t count) {
    return Bytes(count, static_cast<char>(value));
}

// The length format: 7-bit groups, least significant first, bit 7 = more.
inline Bytes varint(unsigned long long value) {
    Bytes b;
    do {
        auto group = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        b.push_back(static_cast<char>(group | (value != 0 ? 0x80 : 0)));
    } while (value != 0);
    return b;
}

// The low size bytes of value, least significant first.
inline Bytes littleEndian(unsigned long long value, unsigned size) {
    Bytes b;
    for (unsigned i = 0; i < size; ++i, value >>= 8)
        b.push_back(static_cast<char>(value & 0xFF));
    return b;
}

} // namespace ostrel::test

#endif
