#ifndef OSTREL_IO_DATAWRITER_H
#define OSTREL_IO_DATAWRITER_H

#include "ostrel/io/Failable.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::io {

class BufferedStream;

/// Writes the data-stream wire format (see DataStream.h) into a BufferedStream's writing buffer
/// without ever blocking, for service loops; the bytes are those DataStream writes. One thread:
/// the one that runs the stream's Waiter.
///
/// A write appends its whole item or nothing. The item goes into the writing buffer, and what does
/// not fit there is kept here in order (the backlog), so an item may be larger than the buffer.
/// Nothing is sent until flush().
///
/// Over a stream served by handlers (BufferedStream::isServedByHandlers) the writer only frames:
/// each item goes whole into the stream's queue (enqueue), which sends it by itself; the backlog is
/// the stream's getQueued(), flush() starts nothing and answers whether the queue has drained.
///
/// Full: while getBacklog() (bytes written and not yet handed to the system) is below
/// getMaxBacklog(), every write is taken whole, even one that takes the backlog past the limit;
/// once it is at or above the limit, isFull() is true and writes return false and write nothing
/// until flush() has sent enough. A write also returns false once the writer has failed.
class OSTREL_API DataWriter : public Failable {
public:
    /// Writes into stream's writing buffer; stream must outlive it.
    explicit DataWriter(BufferedStream& stream) : stream(stream) {}
    DataWriter(const DataWriter&) = delete;
    DataWriter& operator=(const DataWriter&) = delete;

    ///@{
    /// Appends one item of the wire format, whole, or returns false and writes nothing (full or
    /// failed).
    bool writeLength(unsigned long long value);
    bool writeString(const std::string& value) { return writeString(value.data(), value.size()); }
    bool writeString(const char* data, unsigned long long size);

    bool writeUInt8(std::uint8_t value) { return writeLittleEndian(value, 1); }
    bool writeUInt16(std::uint16_t value) { return writeLittleEndian(value, 2); }
    bool writeUInt32(std::uint32_t value) { return writeLittleEndian(value, 4); }
    bool writeUInt64(std::uint64_t value) { return writeLittleEndian(value, 8); }
    bool writeInt8(std::int8_t value) { return writeUInt8(static_cast<std::uint8_t>(value)); }
    bool writeInt16(std::int16_t value) { return writeUInt16(static_cast<std::uint16_t>(value)); }
    bool writeInt32(std::int32_t value) { return writeUInt32(static_cast<std::uint32_t>(value)); }
    bool writeInt64(std::int64_t value) { return writeUInt64(static_cast<std::uint64_t>(value)); }
    bool writeFloat(float value);
    bool writeDouble(double value);
    bool writeBool(bool value) { return writeUInt8(value ? 1 : 0); }
    ///@}

    /// Hands the backlog to the system. True when all of it has been sent; false when a transfer
    /// is pending (parked in the stream's Waiter: call again after the wait) or the writer failed
    /// (failed(): the stream's error, or ERROR_INVALID_PARAMETER without a writing buffer).
    bool flush();

    /// Bytes written and not yet handed to the system: those in the writing buffer and those kept
    /// here.
    unsigned long long getBacklog() const;
    /// True while the transfer that the last flush() left pending is still in flight: flushing
    /// again would not send more yet. It makes no system call.
    bool isWaiting() const;
    /// The backlog has reached the limit: writes are refused until flush() sends enough.
    bool isFull() const { return getBacklog() >= maxBacklog; }
    ///@{
    /// The backlog at which the writer is full (64 KiB by default).
    void setMaxBacklog(unsigned long long value) { maxBacklog = value; }
    unsigned long long getMaxBacklog() const { return maxBacklog; }
    ///@}
    /// The stream written to.
    BufferedStream& getStream() const { return stream; }

private:
    bool writeLittleEndian(std::uint64_t value, unsigned size);
    // Whether a new item may be written now.
    bool admit();
    void append(const char* data, unsigned long long size);
    // Into the queue of a stream served by handlers: head, then data, as one piece.
    void enqueue(const void* head, std::size_t headSize, const char* data, unsigned long long size);

    BufferedStream& stream;
    std::string overflow;
    unsigned long long overflowOffset = 0;
    unsigned long long maxBacklog = 64 * 1024;
};

} // namespace ostrel::io

#endif
