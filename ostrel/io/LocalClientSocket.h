#ifndef OSTREL_IO_LOCALCLIENTSOCKET_H
#define OSTREL_IO_LOCALCLIENTSOCKET_H

#include "ostrel/io/LocalConnector.h"
#include "ostrel/io/LocalSocket.h"

namespace ostrel::io {

/// The client stream of a named pipe: its handle is null until connector.connect() opens the pipe.
class OSTREL_API LocalClientSocket : public LocalSocket {
public:
    LocalClientSocket(const char* name, Waiter* waiter, unsigned long long readingBufferSize,
                      unsigned long long writingBufferSize);
    ~LocalClientSocket() override;

    LocalConnector connector;

protected:
    bool endConnect() override;
};

} // namespace ostrel::io

#endif
