#ifndef OSTREL_IO_LENGTHFORMAT_H
#define OSTREL_IO_LENGTHFORMAT_H

/// The data format's length encoding, shared by DataStream, DataReader and DataWriter: an unsigned
/// 64-bit value in 7-bit groups, least significant first, one byte each, bit 7 set when another
/// byte follows; at most ten bytes, of the tenth only bit 0 counts (as bit 63).
namespace ostrel::io::lengthFormat {

/// The longest encoding of a 64-bit length, in bytes.
constexpr unsigned maxBytes = 10;

/// Writes the shortest encoding of value into bytes and returns its size.
inline unsigned encode(unsigned long long value, unsigned char (&bytes)[maxBytes]) {
    unsigned size = 0;
    do {
        auto group = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        bytes[size++] = static_cast<unsigned char>(group | (value != 0 ? 0x80 : 0));
    } while (value != 0);
    return size;
}

/// Adds byte number index (from 0) of an encoding to value; true when that byte ends it. A tenth
/// byte that does not end it makes the encoding malformed.
inline bool decodeByte(unsigned char byte, unsigned index, unsigned long long& value) {
    if (index < maxBytes - 1)
        value |= static_cast<unsigned long long>(byte & 0x7F) << (7 * index);
    else
        value |= static_cast<unsigned long long>(byte & 0x01) << 63;
    return (byte & 0x80) == 0;
}

} // namespace ostrel::io::lengthFormat

#endif
