#ifndef OSTREL_IO_LOCALSOCKET_H
#define OSTREL_IO_LOCALSOCKET_H

#include "ostrel/io/BufferedStream.h"

namespace ostrel::io {

// The stream of one named-pipe connection; owns its pipe end and closes it when destroyed.
class OSTREL_API LocalSocket : public BufferedStream {
public:
    using BufferedStream::BufferedStream;
    ~LocalSocket() override;
};

} // namespace ostrel::io

#endif
