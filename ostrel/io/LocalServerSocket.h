#ifndef OSTREL_IO_LOCALSERVERSOCKET_H
#define OSTREL_IO_LOCALSERVERSOCKET_H

#include "ostrel/io/LocalAcceptor.h"
#include "ostrel/io/LocalServerSocketBase.h"

namespace ostrel::io {

/// A named-pipe server for one pipe name with its acceptor; with a Waiter, accepting never blocks.
/// Every instance it offers reports to it: setContext names the server in the Waiter's report for
/// each of them.
class OSTREL_API LocalServerSocket : public LocalServerSocketBase {
public:
    /// A server for the pipe name (LocalAcceptor says its path) with the system's default
    /// descriptor, one instance offered at a time. Nothing is created until acceptor.accept().
    LocalServerSocket(const char* name, Waiter* waiter);
    /// With a Waiter, keeps up to instances instances offered at once (see LocalAcceptor).
    LocalServerSocket(const char* name, Waiter* waiter, unsigned instances);
    /// Every instance is created with access's descriptor (PipeAccess::currentUserOnly(), or one
    /// of the caller's in SDDL); a failed PipeAccess fails the server at once with its code.
    LocalServerSocket(const char* name, Waiter* waiter, const PipeAccess& access,
                      unsigned instances = 1);
    ~LocalServerSocket() override;

    /// Offers the pipe's instances and hands out the connections.
    LocalAcceptor acceptor;
};

} // namespace ostrel::io

#endif
