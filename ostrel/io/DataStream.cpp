#include "ostrel/io/DataStream.h"

#include "ostrel/io/LengthFormat.h"
#include "ostrel/io/ReadingBuffer.h"

#include <algorithm>
#include <cstring>
#include <windows.h>

namespace ostrel::io {

// One item's operation: when an interrupt ends it after part of the item was consumed, the stream
// fails, since what is left of the item would be taken as the start of the next one. A time-out
// does not: the item's bytes read so far are given back and the next call reads the item again
// from its first byte; the bytes of an item being written are kept and sent first by the next.
class DataStream::Item {
public:
    explicit Item(DataStream& stream)
        : stream(stream), delivered(stream.getDelivered()), accepted(stream.getAccepted()),
          limit(stream) {}
    ~Item() {
        if (stream.isInterrupted() && !stream.failed() &&
            (stream.getDelivered() != delivered || stream.getAccepted() != accepted))
            stream.setErrorCode(ERROR_OPERATION_ABORTED);
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

private:
    DataStream& stream;
    unsigned long long delivered;
    unsigned long long accepted;
    // One time limit over the item: cut by it, the item is read again, or sent on, whole.
    TimeLimit limit;
};

unsigned long long DataStream::readLength() {
    Item item(*this);
    unsigned long long value = 0;
    // byte starts at 0 in each round, a group without a continuation bit, so a read that stores
    // nothing ends the length with the bits gathered so far. For AC 02 the first round gives 44
    // and the second adds 2 << 7, making 300.
    for (unsigned i = 0; i < lengthFormat::maxBytes; ++i) {
        unsigned char byte = 0;
        read(&byte, 1);
        if (lengthFormat::decodeByte(byte, i, value))
            return value;
    }
    setErrorCode(ERROR_INVALID_DATA);
    return value;
}

bool DataStream::writeLength(unsigned long long value) {
    Item item(*this);
    unsigned char bytes[lengthFormat::maxBytes];
    return write(bytes, lengthFormat::encode(value, bytes));
}

std::string DataStream::readString() {
    // Opened before the length is read, so an interrupt between the length and the string's bytes
    // still counts as inside the item; the Item in readLength() has ended by then.
    Item item(*this);
    unsigned long long length = readLength();
    if (!isUsable())
        return {};
    if (length > maxStringLength) {
        setErrorCode(ERROR_INVALID_DATA);
        return {};
    }
    // The string grows as its bytes arrive: a peer cannot make us allocate what it never sends.
    // A length was read, so the reading buffer exists.
    const unsigned long long chunk = 4 * getStream().getReadingBuffer()->getCapacity();
    std::string value;
    while (value.size() < length) {
        std::size_t done = value.size();
        // With a 4096-byte reading buffer a chunk is 16384, so a 40000-byte string grows by 16384,
        // 16384 and 7232.
        auto step = static_cast<std::size_t>(std::min(length - done, chunk));
        value.resize(done + step);
        if (!read(&value[done], step))
            return {};
    }
    return value;
}

unsigned long long DataStream::readString(char* buffer, unsigned long long size) {
    Item item(*this);
    unsigned long long length = readLength();
    if (size == 0)
        return isUsable() && skip(length) ? length : 0;
    buffer[0] = 0;
    if (!isUsable() || length == 0)
        return 0;
    // One byte is reserved for the terminator: size 8 and length 10 store 7 bytes, skip 3 and
    // return 10. A result of size or more tells the caller that the string was cut.
    unsigned long long kept = std::min(length, size - 1);
    if (!read(buffer, kept) || !skip(length - kept)) {
        buffer[0] = 0;
        return 0;
    }
    buffer[kept] = 0;
    return length;
}

bool DataStream::writeString(const char* data, unsigned long long size) {
    Item item(*this);
    return writeLength(size) && write(data, size);
}

std::uint64_t DataStream::readLittleEndian(unsigned size) {
    Item item(*this);
    unsigned char bytes[8] = {};
    if (!read(bytes, size))
        return 0;
    std::uint64_t value = 0;
    // Starts at the most significant byte: 34 12 gives 0x12, then 0x1234. Testing before the
    // decrement lets the unsigned index end at 0.
    for (unsigned i = size; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

bool DataStream::writeLittleEndian(std::uint64_t value, unsigned size) {
    Item item(*this);
    unsigned char bytes[8];
    for (unsigned i = 0; i < size; ++i, value >>= 8)
        bytes[i] = static_cast<unsigned char>(value);
    return write(bytes, size);
}

std::uint8_t DataStream::readUInt8() {
    return static_cast<std::uint8_t>(readLittleEndian(1));
}
std::uint16_t DataStream::readUInt16() {
    return static_cast<std::uint16_t>(readLittleEndian(2));
}
std::uint32_t DataStream::readUInt32() {
    return static_cast<std::uint32_t>(readLittleEndian(4));
}
std::uint64_t DataStream::readUInt64() {
    return readLittleEndian(8);
}

float DataStream::readFloat() {
    std::uint32_t bits = readUInt32();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double DataStream::readDouble() {
    std::uint64_t bits = readUInt64();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool DataStream::readBool() {
    std::uint8_t byte = readUInt8();
    if (byte > 1) {
        setErrorCode(ERROR_INVALID_DATA);
        return false;
    }
    return byte == 1;
}

bool DataStream::writeUInt8(std::uint8_t value) {
    return writeLittleEndian(value, 1);
}
bool DataStream::writeUInt16(std::uint16_t value) {
    return writeLittleEndian(value, 2);
}
bool DataStream::writeUInt32(std::uint32_t value) {
    return writeLittleEndian(value, 4);
}
bool DataStream::writeUInt64(std::uint64_t value) {
    return writeLittleEndian(value, 8);
}

bool DataStream::writeFloat(float value) {
    std::uint32_t bits;
    // Copies the bit pattern, where a cast would convert the number: 1.0f becomes 0x3F800000 and
    // is sent as 00 00 80 3F.
    std::memcpy(&bits, &value, sizeof bits);
    return writeUInt32(bits);
}

bool DataStream::writeDouble(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return writeUInt64(bits);
}

} // namespace ostrel::io
