/*
 * Downcasts the Completer's Overlappable without a check, so it must be a BufferedStream.
 */
#include "ostrel/io/StreamBuffer.h"

#include "ostrel/io/BufferedStream.h"

namespace ostrel::io {

BufferedStream& StreamBuffer::stream() const {
    return static_cast<BufferedStream&>(*getOverlappable());
}

} // namespace ostrel::io
