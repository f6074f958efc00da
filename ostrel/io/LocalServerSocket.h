#ifndef OSTREL_IO_LOCALSERVERSOCKET_H
#define OSTREL_IO_LOCALSERVERSOCKET_H

#include "ostrel/io/LocalAcceptor.h"
#include "ostrel/io/LocalServerSocketBase.h"

namespace ostrel::io {

// A named-pipe server for one pipe name with its acceptor; with a Waiter, accepting never blocks.
class OSTREL_API LocalServerSocket : public LocalServerSocketBase {
public:
    LocalServerSocket(const char* name, Waiter* waiter);
    ~LocalServerSocket() override;

    LocalAcceptor acceptor;
};

} // namespace ostrel::io

#endif
