#ifndef OSTREL_IO_BUFFEREDSTREAMACCEPTOR_H
#define OSTREL_IO_BUFFEREDSTREAMACCEPTOR_H

#include "ostrel/Export.h"
#include "ostrel/io/BufferedStream.h"

#include <memory>

namespace ostrel::io {

class BufferedStream;
class Waiter;

/// How an application takes accepted connections from either kind of acceptor.
class OSTREL_API BufferedStreamAcceptor {
public:
    /// The connection accepted and not yet taken, as a new stream owned by the caller, bound to
    /// waiter (or to the server's Waiter when null), with 4096-byte reading and writing buffers;
    /// the acceptor is then ready for the next one. Null, changing nothing, when there is none.
    virtual BufferedStream* getAcceptedBufferedStream(Waiter* waiter) = 0;
    /// getAcceptedBufferedStream() with the ownership in the type.
    std::unique_ptr<BufferedStream> takeAcceptedBufferedStream(Waiter* waiter = nullptr) {
        return std::unique_ptr<BufferedStream>(getAcceptedBufferedStream(waiter));
    }

protected:
    /// Acceptors are destroyed through their own class, never through this interface.
    ~BufferedStreamAcceptor() = default;
};

} // namespace ostrel::io

#endif
