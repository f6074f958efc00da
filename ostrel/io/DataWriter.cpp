/*
 * Frames items and puts their bytes in the stream's own queue when handlers serve it, otherwise in
 * the writing buffer and, past its capacity, in overflow. Each write passes admit() once, before
 * its first byte is stored, so a refusal leaves no partial item. flush() moves overflow into the
 * writing buffer and sends pass by pass. Order rests on one rule: bytes in the writing buffer come
 * before those in overflow, whose unsent part begins at overflowOffset.
 */
#include "ostrel/io/DataWriter.h"

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/LengthFormat.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <algorithm>
#include <cstring>
#include <windows.h>

namespace ostrel::io {

unsigned long long DataWriter::getBacklog() const {
    if (stream.isServedByHandlers())
        return stream.getQueued();
    WritingBuffer* out = stream.getWritingBuffer();
    // What lies before overflowOffset has already been copied to the writing buffer, so it must
    // not be counted here again.
    return (out != nullptr ? out->getLength() : 0) + (overflow.size() - overflowOffset);
}

bool DataWriter::isWaiting() const {
    if (stream.isServedByHandlers())
        return !failed() && stream.getQueued() != 0;
    WritingBuffer* out = stream.getWritingBuffer();
    Overlapped* record = out != nullptr ? out->getOverlapped() : nullptr;
    return !failed() && record != nullptr && record->getWaiter() != nullptr && record->isInFlight();
}

bool DataWriter::admit() {
    if (failed())
        return false;
    if (stream.getWritingBuffer() == nullptr) {
        setErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The new item's size plays no part: with a limit of 65536 and a backlog of 65535, an item of
    // any size is admitted.
    return !isFull();
}

void DataWriter::enqueue(const void* head, std::size_t headSize, const char* data,
                         unsigned long long size) {
    // A refusal by a stream that has not failed still needs an error code, since the callers
    // report success as !failed().
    if (!stream.enqueue(head, headSize, data, static_cast<std::size_t>(size)))
        setErrorCode(stream.failed() ? stream.getErrorCode() : ERROR_INVALID_HANDLE);
}

void DataWriter::append(const char* data, unsigned long long size) {
    if (stream.isServedByHandlers()) {
        enqueue(nullptr, 0, data, size);
        return;
    }
    // The writing buffer may take bytes while a transfer of its earlier bytes is pending; it holds
    // what comes first, so it is filled only while nothing waits here.
    WritingBuffer& out = *stream.getWritingBuffer();
    // With capacity 4096 and 4000 bytes held, a 200-byte item puts 96 here and 104 in overflow.
    // Later items then go to overflow even if room appears, or they would overtake those 104.
    if (overflow.size() == overflowOffset) {
        unsigned long long n = std::min(size, out.getCapacity() - out.getLength());
        std::memcpy(out.getData() + out.getLength(), data, static_cast<std::size_t>(n));
        out.setLength(out.getLength() + n);
        data += n;
        size -= n;
    }
    if (size != 0)
        overflow.append(data, static_cast<std::size_t>(size));
}

bool DataWriter::writeLength(unsigned long long value) {
    if (!admit())
        return false;
    unsigned char bytes[lengthFormat::maxBytes];
    const unsigned size = lengthFormat::encode(value, bytes);
    append(reinterpret_cast<const char*>(bytes), size);
    return !failed();
}

bool DataWriter::writeString(const char* data, unsigned long long size) {
    if (stream.isServedByHandlers()) {
        // One enqueue for the length and the bytes: a stream with nothing in flight sends what it
        // is given at once, and two enqueues would be two writes (and two segments over TCP).
        if (!admit())
            return false;
        unsigned char length[lengthFormat::maxBytes];
        const unsigned n = lengthFormat::encode(size, length);
        enqueue(length, n, data, size);
        return !failed();
    }
    if (!writeLength(size))
        return false;
    // No second admit(): the length alone may have reached the limit (65535 + 1 = 65536), and
    // refusing now would leave a length without its bytes.
    append(data, size);
    return !failed();
}

bool DataWriter::writeLittleEndian(std::uint64_t value, unsigned size) {
    if (!admit())
        return false;
    char bytes[8];
    // Least significant byte first: 0x1234 with size 2 gives 34 12.
    for (unsigned i = 0; i < size; ++i, value >>= 8)
        bytes[i] = static_cast<char>(value & 0xFF);
    append(bytes, size);
    return !failed();
}

bool DataWriter::writeFloat(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return writeUInt32(bits);
}

bool DataWriter::writeDouble(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return writeUInt64(bits);
}

bool DataWriter::flush() {
    if (failed())
        return false;
    if (stream.isServedByHandlers())
        return stream.getQueued() == 0;
    WritingBuffer* out = stream.getWritingBuffer();
    if (out == nullptr) {
        setErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (;;) {
        unsigned long long waiting = overflow.size() - overflowOffset;
        unsigned long long n = std::min(waiting, out->getCapacity() - out->getLength());
        std::memcpy(out->getData() + out->getLength(), overflow.data() + overflowOffset,
                    static_cast<std::size_t>(n));
        out->setLength(out->getLength() + n);
        overflowOffset += n;
        // Emptying overflow here is what lets the test at the loop's end see that nothing is left.
        // A large allocation is released, a small one kept for reuse.
        if (overflowOffset == overflow.size()) {
            if (overflow.capacity() > 64 * 1024)
                std::string().swap(overflow);
            else
                overflow.clear();
            overflowOffset = 0;
        } else if (overflowOffset > overflow.size() / 2) {
            // Erasing only past the halfway point means fewer bytes are shifted down than are
            // dropped, so a long backlog is not moved on every pass.
            overflow.erase(0, static_cast<std::size_t>(overflowOffset));
            overflowOffset = 0;
        }
        // False without a stream failure means a pending transfer; the bytes stay in place for the
        // next flush().
        if (!out->write()) {
            if (stream.failed())
                setErrorCode(stream.getErrorCode());
            return false;
        }
        if (overflow.empty())
            return true;
    }
}

} // namespace ostrel::io
