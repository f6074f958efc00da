#ifndef OSTREL_IO_DATASTREAM_H
#define OSTREL_IO_DATASTREAM_H

#include "ostrel/io/BlockingStream.h"

#include <cstdint>
#include <string>

namespace ostrel::io {

/// Lengths, strings and fixed-size values over a BlockingStream, in one wire format that both ends
/// speak. Every operation blocks until done; failure shows in the stream's state (isUsable(),
/// getErrorCode(), isInterrupted(), isEndOfStream()), the result being only shaped by it.
///
/// The peer's clean close ends a read on a pipe with ERROR_BROKEN_PIPE (109) and on TCP with
/// isEndOfStream(); see BlockingStream for the one check that treats both as "the peer closed".
///
/// Wire format:
/// - Length: an unsigned 64-bit value in 7-bit groups, least significant group first, one byte
///   each; bit 7 is set when another byte follows. Written in the fewest bytes (0 -> 00,
///   127 -> 7F, 128 -> 80 01, 300 -> AC 02, 2^64-1 -> FF x9 01). Read up to ten bytes, longer
///   encodings than needed included (80 00 is 0); of a tenth byte only bit 0 counts (as bit 63).
///   An eleventh byte, a tenth byte with bit 7 set, is malformed: ERROR_INVALID_DATA.
/// - String: its byte count as a length, then the bytes as they are (no terminator, no encoding).
///   readString() refuses a count above getMaxStringLength() with ERROR_INVALID_DATA before
///   reading any of its bytes.
/// - Fixed-size values: integers of 8, 16, 32 and 64 bits, signed as two's complement, in
///   little-endian byte order; float and double as their IEEE 754 bits in the same order; bool as
///   one byte, 0 or 1 (any other byte read is ERROR_INVALID_DATA).
///
/// Resuming after an interrupt never starts in the middle of an item. An interrupt that ends an
/// operation after it had consumed part of its item (read some of the item's bytes, or taken some
/// of them into the writing buffer) fails the stream with ERROR_OPERATION_ABORTED (995):
/// clearInterrupt() then lifts the interrupt, but the stream stays failed and reads and sends no
/// further item. An interrupt that comes before the first byte of an item is consumed (typically
/// while a read waits for the next item, or during a flush() between items) leaves the stream
/// interrupted only; after clearInterrupt() the item is read or written whole.
///
/// A time limit (BlockingStream::setTimeLimit) holds for each item as a whole and never misaligns
/// one: an item cut by it returns what a failure returns, with isTimedOut() and the stream
/// usable; the next read call reads that item again from its first byte (a string cut by a
/// time-out is the next readString()'s), and an item whose write timed out has been kept whole
/// and goes first with the next write or flush (do not write it again).
class OSTREL_API DataStream : public BlockingStream {
public:
    /// Over stream, as BlockingStream; stream needs a Waiter.
    explicit DataStream(BufferedStream& stream) : BlockingStream(stream) {}

    /// The value read; on failure the value of the bytes read before it (0 when none).
    unsigned long long readLength();
    /// True when every byte was buffered (nothing is flushed here).
    bool writeLength(unsigned long long value);

    /// The string read, empty on failure.
    std::string readString();
    /// Copies the string into buffer as a zero-terminated string, cut to size - 1 bytes (the rest
    /// is skipped, so the stream stays on the next item), and returns its full byte count; 0 and
    /// an empty buffer on failure. With size 0 nothing is stored and the string is skipped.
    unsigned long long readString(char* buffer, unsigned long long size);
    ///@{
    /// Writes a string: its byte count as a length, then the bytes; true when all were buffered.
    bool writeString(const std::string& value) { return writeString(value.data(), value.size()); }
    bool writeString(const char* data, unsigned long long size);
    ///@}

    ///@{
    /// The longest string readString() accepts, in bytes (16 MiB by default).
    void setMaxStringLength(unsigned long long value) { maxStringLength = value; }
    unsigned long long getMaxStringLength() const { return maxStringLength; }
    ///@}

    ///@{
    /// Fixed-size values; a failed read gives 0 (false, 0.0).
    std::uint8_t readUInt8();
    std::uint16_t readUInt16();
    std::uint32_t readUInt32();
    std::uint64_t readUInt64();
    std::int8_t readInt8() { return static_cast<std::int8_t>(readUInt8()); }
    std::int16_t readInt16() { return static_cast<std::int16_t>(readUInt16()); }
    std::int32_t readInt32() { return static_cast<std::int32_t>(readUInt32()); }
    std::int64_t readInt64() { return static_cast<std::int64_t>(readUInt64()); }
    float readFloat();
    double readDouble();
    bool readBool();
    ///@}

    ///@{
    /// Fixed-size values, in the format above; true when every byte was buffered.
    bool writeUInt8(std::uint8_t value);
    bool writeUInt16(std::uint16_t value);
    bool writeUInt32(std::uint32_t value);
    bool writeUInt64(std::uint64_t value);
    bool writeInt8(std::int8_t value) { return writeUInt8(static_cast<std::uint8_t>(value)); }
    bool writeInt16(std::int16_t value) { return writeUInt16(static_cast<std::uint16_t>(value)); }
    bool writeInt32(std::int32_t value) { return writeUInt32(static_cast<std::uint32_t>(value)); }
    bool writeInt64(std::int64_t value) { return writeUInt64(static_cast<std::uint64_t>(value)); }
    bool writeFloat(float value);
    bool writeDouble(double value);
    bool writeBool(bool value) { return writeUInt8(value ? 1 : 0); }
    ///@}

private:
    class Item;

    std::uint64_t readLittleEndian(unsigned size);
    bool writeLittleEndian(std::uint64_t value, unsigned size);

    unsigned long long maxStringLength = 16ull << 20;
};

} // namespace ostrel::io

#endif
