/*
 * Decodes length-prefixed strings, little-endian numbers and booleans from a stream whose bytes
 * arrive in pieces of any size. Unconsumed bytes lie in two places read as one sequence: kept from
 * keptOffset on, then the reading buffer from offset on. A read consumes an item only once all of
 * it is held; until then refill() saves the remainder and asks for more, so a call that returned
 * false while waiting can simply be repeated. With handlers set, delivered() appends to kept
 * instead and the same reads run over it.
 */
#include "ostrel/io/DataReader.h"

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/LengthFormat.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <windows.h>

namespace ostrel::io {

namespace {

// Kept bytes beyond this are given back to the heap once consumed (after a large string).
const std::size_t keptReuseLimit = 64 * 1024;

} // namespace

DataReader::~DataReader() {
    // The stream may outlive the reader: nothing of it may call back into the reader.
    if (handled) {
        stream.stopReading();
        stream.setEndHandler(nullptr);
    }
}

void DataReader::startReading(std::function<void(std::string&)> onStringFn,
                              std::function<void(unsigned long)> onEndFn) {
    onString.set(std::move(onStringFn));
    onItems.set(nullptr);
    startHandled(std::move(onEndFn));
}

void DataReader::startReading(std::function<void(DataReader&)> onItemsFn,
                              std::function<void(unsigned long)> onEndFn) {
    onItems.set(std::move(onItemsFn));
    onString.set(nullptr);
    startHandled(std::move(onEndFn));
}

void DataReader::startHandled(std::function<void(unsigned long)> onEndFn) {
    handled = true;
    onEnd.set(std::move(onEndFn));
    // What the call-again reads left in the buffer is the reader's already.
    ReadingBuffer* in = stream.getReadingBuffer();
    if (in != nullptr && in->getLength() > offset) {
        kept.append(in->getData() + offset, static_cast<std::size_t>(in->getLength() - offset));
        in->setLength(0);
    }
    offset = 0;
    stream.setEndHandler([this](unsigned long error) {
        // A clean close is a clean end only between items. If a string of 10 bytes was announced
        // and 4 came, those bytes are still in kept, and the end is reported as ERROR_HANDLE_EOF.
        if (error == 0 && kept.size() > keptOffset)
            error = ERROR_HANDLE_EOF;
        if (error == 0)
            endOfStream = true;
        else if (!failed())
            setErrorCode(error);
        onEnd(error);
    });
    stream.startReading([this](const char* data, std::size_t size) { delivered(data, size); });
}

void DataReader::delivered(const char* data, std::size_t size) {
    if (failed())
        return;
    kept.append(data, size);
    if (onItems) {
        // After a false result no member is touched again, which matters because a handler may
        // destroy the stream and other objects.
        if (!onItems(*this))
            return;
    } else {
        std::string value;
        // One delivery may complete several strings or none. The loop hands out each complete one
        // and leaves a partial one in kept for the next delivery. It also ends when a length is
        // invalid, hence the check for failure below.
        while (readString(value))
            if (!onString(value))
                return;
    }
    if (failed()) {
        stream.stopReading();
        onEnd(getErrorCode());
    }
}

// With 10 bytes in kept, keptOffset 4, a buffer length of 20 and offset 5, the count is 6 + 15 =
// 21. Comparing before subtracting keeps the unsigned difference from wrapping.
unsigned long long DataReader::getHeldCount() const {
    if (stream.isCloseStarted())
        return 0;
    ReadingBuffer* in = stream.getReadingBuffer();
    unsigned long long buffered =
        in != nullptr && in->getLength() > offset ? in->getLength() - offset : 0;
    return (kept.size() - keptOffset) + buffered;
}

bool DataReader::isUsable() const {
    return !failed() && !endOfStream && !stream.isCloseStarted();
}

bool DataReader::readable() {
    if (failed())
        return false;
    if (!stream.isCloseStarted())
        return true;
    // The buffer now belongs to the close, so the reader forgets its own bytes as well. The
    // recorded error makes later reads stop at the first check.
    std::string().swap(kept);
    keptOffset = 0;
    offset = 0;
    setErrorCode(ERROR_INVALID_HANDLE);
    return false;
}

bool DataReader::isWaiting() const {
    ReadingBuffer* in = stream.getReadingBuffer();
    Overlapped* record = in != nullptr ? in->getOverlapped() : nullptr;
    return isUsable() && record != nullptr && record->getWaiter() != nullptr &&
           record->isInFlight();
}

// Counts index from the first unconsumed byte; it must be below getHeldCount(), as nothing is
// checked here. With 3 unconsumed bytes in kept and offset 5, index 4 is byte 6 of the reading
// buffer.
unsigned char DataReader::byteAt(unsigned long long index) const {
    unsigned long long inKept = kept.size() - keptOffset;
    if (index < inKept)
        return static_cast<unsigned char>(kept[static_cast<std::size_t>(keptOffset + index)]);
    return static_cast<unsigned char>(
        stream.getReadingBuffer()->getData()[offset + (index - inKept)]);
}

// Needs size bytes held, which callers check first. The reading buffer is touched only for what
// kept cannot supply.
void DataReader::copyOut(void* target, unsigned long long size) {
    auto* out = static_cast<char*>(target);
    auto inKept =
        static_cast<std::size_t>(std::min<unsigned long long>(size, kept.size() - keptOffset));
    std::memcpy(out, kept.data() + keptOffset, inKept);
    if (size > inKept)
        std::memcpy(out + inKept, stream.getReadingBuffer()->getData() + offset, size - inKept);
    consume(size);
}

void DataReader::consume(unsigned long long size) {
    unsigned long long inKept = kept.size() - keptOffset;
    if (size < inKept) {
        keptOffset += size;
        return;
    }
    // kept is used up here and the rest comes off the reading buffer: consuming 10 bytes with 3
    // left in kept moves offset on by 7.
    offset += size - inKept;
    if (kept.capacity() > keptReuseLimit)
        std::string().swap(kept);
    else
        kept.clear();
    keptOffset = 0;
}

// Consumes nothing, so an incomplete prefix is parsed again from its first byte when more has
// come. A result of 0 has two meanings that callers tell apart with failed(): more bytes are
// needed, or no length ended within maxBytes.
unsigned DataReader::parseLength(unsigned long long& value) {
    unsigned long long held = getHeldCount();
    unsigned long long result = 0;
    for (unsigned i = 0; i < lengthFormat::maxBytes; ++i) {
        if (i >= held)
            return 0;
        if (lengthFormat::decodeByte(byteAt(i), i, result)) {
            value = result;
            return i + 1;
        }
    }
    setErrorCode(ERROR_INVALID_DATA);
    return 0;
}

bool DataReader::refill() {
    ReadingBuffer* in = stream.getReadingBuffer();
    if (in == nullptr) {
        setErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Only the unconsumed bytes are kept; the buffer is then emptied to ask for the next batch.
    if (in->getLength() > offset) {
        kept.erase(0, static_cast<std::size_t>(keptOffset));
        keptOffset = 0;
        kept.append(in->getData() + offset, static_cast<std::size_t>(in->getLength() - offset));
    }
    offset = 0;
    in->setLength(0);
    // With handlers the bytes come through delivered(), so a read must not start a transfer of its
    // own; it just reports that the item is not complete yet.
    if (handled)
        return false;
    // A read that brings no bytes is the end of the stream, or an empty message, passed over.
    do {
        if (!in->read()) {
            // False without a stream failure means the read is still pending, and no error is
            // recorded.
            if (stream.failed())
                setErrorCode(stream.getErrorCode());
            return false;
        }
    } while (in->getLength() == 0 && !stream.isPeerClosed());
    if (in->getLength() == 0) {
        endOfStream = true;
        return false;
    }
    return true;
}

bool DataReader::readLength(unsigned long long& value) {
    for (;;) {
        if (!readable())
            return false;
        unsigned long long parsed = 0;
        unsigned size = parseLength(parsed);
        if (size != 0) {
            consume(size);
            value = parsed;
            return true;
        }
        if (failed() || endOfStream || !refill())
            return false;
    }
}

bool DataReader::readString(std::string& value) {
    for (;;) {
        if (!readable())
            return false;
        unsigned long long length = 0;
        unsigned size = parseLength(length);
        // Checked before the string's bytes are awaited, so an excessive length fails at once
        // instead of filling kept.
        if (size != 0 && length > maxStringLength) {
            setErrorCode(ERROR_INVALID_DATA);
            return false;
        }
        // The subtraction cannot wrap, since the prefix's size bytes are among those held. With a
        // prefix of 1 byte announcing 5 and 4 bytes held, 3 < 5, so prefix and bytes both stay
        // unconsumed.
        if (size != 0 && getHeldCount() - size >= length) {
            consume(size);
            value.resize(static_cast<std::size_t>(length));
            copyOut(&value[0], length);
            return true;
        }
        if (failed() || endOfStream || !refill())
            return false;
    }
}

bool DataReader::readFixed(void* bytes, unsigned size) {
    for (;;) {
        if (!readable())
            return false;
        // Tested before endOfStream, so that bytes still held can be read after the end.
        if (getHeldCount() >= size) {
            copyOut(bytes, size);
            return true;
        }
        if (endOfStream || !refill())
            return false;
    }
}

// size may be at most 8, the room in bytes. value is left alone unless all of them were held.
bool DataReader::readLittleEndian(std::uint64_t& value, unsigned size) {
    unsigned char bytes[8];
    if (!readFixed(bytes, size))
        return false;
    value = 0;
    // Goes from the last byte, the most significant, to the first: 34 12 (hex) gives 0x12, then
    // 0x1234.
    for (unsigned i = size; i-- > 0;)
        value = value << 8 | bytes[i];
    return true;
}

bool DataReader::readUInt8(std::uint8_t& value) {
    std::uint64_t v = 0;
    bool done = readLittleEndian(v, 1);
    if (done)
        value = static_cast<std::uint8_t>(v);
    return done;
}

bool DataReader::readUInt16(std::uint16_t& value) {
    std::uint64_t v = 0;
    bool done = readLittleEndian(v, 2);
    if (done)
        value = static_cast<std::uint16_t>(v);
    return done;
}

bool DataReader::readUInt32(std::uint32_t& value) {
    std::uint64_t v = 0;
    bool done = readLittleEndian(v, 4);
    if (done)
        value = static_cast<std::uint32_t>(v);
    return done;
}

bool DataReader::readUInt64(std::uint64_t& value) {
    return readLittleEndian(value, 8);
}

// The signed reads reinterpret the unsigned value of the same width, so the byte 0xFF becomes -1.
bool DataReader::readInt8(std::int8_t& value) {
    std::uint8_t v = 0;
    bool done = readUInt8(v);
    if (done)
        value = static_cast<std::int8_t>(v);
    return done;
}

bool DataReader::readInt16(std::int16_t& value) {
    std::uint16_t v = 0;
    bool done = readUInt16(v);
    if (done)
        value = static_cast<std::int16_t>(v);
    return done;
}

bool DataReader::readInt32(std::int32_t& value) {
    std::uint32_t v = 0;
    bool done = readUInt32(v);
    if (done)
        value = static_cast<std::int32_t>(v);
    return done;
}

bool DataReader::readInt64(std::int64_t& value) {
    std::uint64_t v = 0;
    bool done = readUInt64(v);
    if (done)
        value = static_cast<std::int64_t>(v);
    return done;
}

bool DataReader::readFloat(float& value) {
    std::uint32_t bits = 0;
    bool done = readUInt32(bits);
    // Copies the bit pattern rather than converting the number: 0x3F800000 becomes 1.0, not
    // 1065353216.
    if (done)
        std::memcpy(&value, &bits, sizeof value);
    return done;
}

bool DataReader::readDouble(double& value) {
    std::uint64_t bits = 0;
    bool done = readUInt64(bits);
    if (done)
        std::memcpy(&value, &bits, sizeof value);
    return done;
}

bool DataReader::readBool(bool& value) {
    std::uint8_t byte = 0;
    if (!readUInt8(byte))
        return false;
    // Only 0 and 1 are accepted. Any other byte has already been consumed when the error is
    // recorded, and value stays unchanged.
    if (byte > 1) {
        setErrorCode(ERROR_INVALID_DATA);
        return false;
    }
    value = byte == 1;
    return true;
}

} // namespace ostrel::io
