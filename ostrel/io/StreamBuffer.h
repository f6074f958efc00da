#ifndef OSTREL_IO_STREAMBUFFER_H
#define OSTREL_IO_STREAMBUFFER_H

#include "ostrel/io/Buffer.h"
#include "ostrel/io/Completer.h"

namespace ostrel::io {

class BufferedStream;

/// One of a BufferedStream's two buffers, the Completer of its one kind of transfer. The array
/// (the Buffer part) is allocated by the first transfer or writer that uses it, and released
/// after the Overlapped, so no transfer in flight outlives it.
class OSTREL_API StreamBuffer : public Buffer, public Completer {
protected:
    /// capacity bytes for stream, which owns the buffer.
    StreamBuffer(Overlappable* stream, unsigned long long capacity)
        : Buffer(capacity), Completer(stream) {}
    ~StreamBuffer() override = default;

    /// The stream the buffer belongs to.
    BufferedStream& stream() const;
};

} // namespace ostrel::io

#endif
