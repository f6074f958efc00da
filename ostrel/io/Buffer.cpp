#include "ostrel/io/Buffer.h"

#include <cstddef>

namespace ostrel::io {

char* Buffer::allocate() const {
    data.reset(new char[static_cast<std::size_t>(capacity)]);
    return data.get();
}

} // namespace ostrel::io
