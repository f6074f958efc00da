#ifndef OSTREL_IO_BUFFER_H
#define OSTREL_IO_BUFFER_H

#include "ostrel/Export.h"

#include <memory>

namespace ostrel::io {

/// An owned byte array of fixed capacity whose first length bytes are held. The array is
/// allocated on first use (the first getData()), so a stream that never reads or never writes
/// holds no array for that direction: an idle connection costs its objects only.
class OSTREL_API Buffer {
public:
    /// A buffer of capacity bytes, none held; no array is allocated yet.
    explicit Buffer(unsigned long long capacity) : capacity(capacity) {}

    /// The first byte of the array, allocating it on the first call; only that allocation's
    /// failure throws (std::bad_alloc), and the next call tries again.
    char* getData() const { return data ? data.get() : allocate(); }
    /// The array's size in bytes.
    unsigned long long getCapacity() const { return capacity; }
    /// The bytes held, from the first.
    unsigned long long getLength() const { return length; }
    /// At most the capacity.
    void setLength(unsigned long long value) { length = value; }
    /// Whether the array has been allocated (by a getData()).
    bool isAllocated() const { return data != nullptr; }

private:
    char* allocate() const;

    // Allocated by the first getData(), which may come from a const accessor's caller; the
    // array is the buffer's own either way.
    mutable std::unique_ptr<char[]> data;
    unsigned long long capacity;
    unsigned long long length = 0;
};

} // namespace ostrel::io

#endif
