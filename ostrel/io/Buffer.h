#ifndef OSTREL_IO_BUFFER_H
#define OSTREL_IO_BUFFER_H

#include "ostrel/Export.h"

#include <memory>

namespace ostrel::io {

/// An owned byte array of fixed capacity whose first length bytes are held.
class OSTREL_API Buffer {
public:
    /// Allocates capacity bytes, none held; only an allocation failure throws.
    explicit Buffer(unsigned long long capacity) : data(new char[capacity]), capacity(capacity) {}

    /// The first byte of the array.
    char* getData() const { return data.get(); }
    /// The array's size in bytes.
    unsigned long long getCapacity() const { return capacity; }
    /// The bytes held, from the first.
    unsigned long long getLength() const { return length; }
    /// At most the capacity.
    void setLength(unsigned long long value) { length = value; }

private:
    std::unique_ptr<char[]> data;
    unsigned long long capacity;
    unsigned long long length = 0;
};

} // namespace ostrel::io

#endif
