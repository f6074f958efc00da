#ifndef OSTREL_IO_LOCALCLIENTSOCKET_H
#define OSTREL_IO_LOCALCLIENTSOCKET_H

#include "ostrel/io/LocalConnector.h"
#include "ostrel/io/LocalSocket.h"

namespace ostrel::io {

/// The client stream of a named pipe: its handle is null until connector.connect() opens the pipe.
class OSTREL_API LocalClientSocket : public LocalSocket {
public:
    /// A client stream for the pipe name (LocalConnector says its path), with buffers of the sizes
    /// given (0: none); nothing is opened until connector.connect().
    LocalClientSocket(const char* name, Waiter* waiter, unsigned long long readingBufferSize,
                      unsigned long long writingBufferSize);
    ~LocalClientSocket() override;

    /// Opens the pipe for this stream.
    LocalConnector connector;

protected:
    bool endConnect() override;
};

} // namespace ostrel::io

#endif
