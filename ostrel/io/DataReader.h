#ifndef OSTREL_IO_DATAREADER_H
#define OSTREL_IO_DATAREADER_H

#include "ostrel/io/Failable.h"

#include "ostrel/io/Handler.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::io {

class BufferedStream;

/// Reads the data-stream wire format (see DataStream.h) from a BufferedStream's reading buffer
/// without ever blocking, for service loops. One thread: the one that runs the stream's Waiter.
///
/// Every read is all or nothing. It returns true with the whole item when all of its bytes have
/// arrived. Otherwise it returns false and consumes nothing; the caller tells why:
/// - failed(): the stream failed (its error code is copied here), the input is malformed
///   (ERROR_INVALID_DATA, as DataStream: an eleventh length byte, a string longer than
///   getMaxStringLength(), a bool other than 0 or 1), the stream has no reading buffer
///   (ERROR_INVALID_PARAMETER), or the stream's close has started (ERROR_INVALID_HANDLE, 6, with
///   getStream().isCloseStarted(): the close drops what was received, so the reader drops what it
///   held too, and getHeldCount() is 0). Nothing is read after a failure.
/// - isEndOfStream(): the peer closed its sending side; getHeldCount() > 0 means that it closed
///   inside an item. Items complete before the end are still handed out.
/// - neither: not yet. The reading buffer's read is parked in the stream's Waiter (or, without a
///   Waiter, has blocked until bytes came); call again after the wait.
///
/// Bytes of an item that spans refills of the reading buffer are kept here, so an item may be
/// larger than the buffer: a string grows as its bytes arrive, never beyond its length plus one
/// buffer-full, and a length above the limit is refused before any of its bytes are kept.
class OSTREL_API DataReader : public Failable {
public:
    /// Reads from stream's reading buffer; stream must outlive it.
    explicit DataReader(BufferedStream& stream) : stream(stream) {}
    /// Stops a reading started by startReading(): the stream reads no more for it.
    ~DataReader();
    DataReader(const DataReader&) = delete;
    DataReader& operator=(const DataReader&) = delete;

    ///@{
    /// One item of the wire format into value: true with the whole item, false with nothing
    /// consumed (see the class for why).
    bool readLength(unsigned long long& value);
    bool readString(std::string& value);

    bool readUInt8(std::uint8_t& value);
    bool readUInt16(std::uint16_t& value);
    bool readUInt32(std::uint32_t& value);
    bool readUInt64(std::uint64_t& value);
    bool readInt8(std::int8_t& value);
    bool readInt16(std::int16_t& value);
    bool readInt32(std::int32_t& value);
    bool readInt64(std::int64_t& value);
    bool readFloat(float& value);
    bool readDouble(double& value);
    bool readBool(bool& value);
    ///@}

    ///@{
    /// The longest string readString() accepts, in bytes (16 MiB by default).
    void setMaxStringLength(unsigned long long value) { maxStringLength = value; }
    unsigned long long getMaxStringLength() const { return maxStringLength; }
    ///@}

    /// The peer closed its sending side.
    bool isEndOfStream() const { return endOfStream; }
    /// Neither failed nor at the end of the stream.
    bool isUsable() const;
    /// Bytes received and not yet handed out.
    unsigned long long getHeldCount() const;
    /// True while the read that the last "not yet" parked is still in flight: a read of the same
    /// kind would only say "not yet" again. It makes no system call, so a loop over many
    /// connections can pass over such a reader after a wait.
    bool isWaiting() const;
    /// The stream read from.
    BufferedStream& getStream() const { return stream; }

    /// Strings delivered by the loop, on top of the stream's reading (BufferedStream::
    /// startReading, with its 16 buffers a turn): each whole string goes to onString, in order,
    /// as soon as its last byte has come; one may span many buffers, within
    /// getMaxStringLength(). The end goes to onEnd once: 0 for the peer's clean close between
    /// two strings, ERROR_HANDLE_EOF (38) for a close inside one, ERROR_INVALID_DATA (13) for
    /// input that is not the format (reading then stops), otherwise the stream's error. After
    /// 0, 38 or 13 the stream's writing goes on, and a failure of it comes to onEnd too, with
    /// the stream's error (see BufferedStream::setEndHandler). Either handler may destroy the
    /// reader and its stream. The reader's own reads then take only what has arrived and never
    /// start a transfer; the stream's end handler is the reader's.
    void startReading(std::function<void(std::string& value)> onString,
                      std::function<void(unsigned long error)> onEnd);
    /// Any items delivered by the loop, as startReading() above delivers strings: onItems is
    /// called each time bytes have arrived and takes the items it wants with the reads above
    /// (readLength, readUInt32, readString, ...), until one returns false; bytes of an item not
    /// yet whole stay held for the next call, so an item may span many buffers. One handler thus
    /// serves a stream of lengths, of one fixed-size type, or any mix the caller knows how to
    /// parse. The end goes to onEnd once, as above: 0 for the peer's clean close with nothing
    /// held, ERROR_HANDLE_EOF (38) for a close inside an item, ERROR_INVALID_DATA (13) when a
    /// read in onItems found input that is not the format (reading then stops), otherwise the
    /// stream's error; a failure of writing after 0, 38 or 13 comes too, as above. Either handler
    /// may destroy the reader and its stream.
    void startReading(std::function<void(DataReader& reader)> onItems,
                      std::function<void(unsigned long error)> onEnd);

private:
    // The bytes held: the rest of kept (from keptOffset), then the reading buffer from offset.
    unsigned char byteAt(unsigned long long index) const;
    void copyOut(void* target, unsigned long long size);
    void consume(unsigned long long size);
    // Parses a length at the front: its byte count, 0 when incomplete; malformed fails.
    unsigned parseLength(unsigned long long& value);
    // False, with the reason recorded, when nothing can be read any more: a failure, or a close
    // of the stream, which drops what is held.
    bool readable();
    // Keeps what the reading buffer holds and asks it for more; true when bytes arrived.
    bool refill();
    // False with the reason recorded when no more bytes can come now.
    bool readFixed(void* bytes, unsigned size);
    bool readLittleEndian(std::uint64_t& value, unsigned size);

    BufferedStream& stream;
    std::string kept;
    unsigned long long keptOffset = 0;
    unsigned long long offset = 0;
    unsigned long long maxStringLength = 16ull << 20;
    bool endOfStream = false;
    // Served by startReading(): bytes come from the stream's handler.
    bool handled = false;
    Handler<std::string&> onString;
    Handler<DataReader&> onItems;
    Handler<unsigned long> onEnd;
    void delivered(const char* data, std::size_t size);
    void startHandled(std::function<void(unsigned long)> onEndFn);
};

} // namespace ostrel::io

#endif
