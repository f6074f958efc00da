/*
 * Joins a pipe server's base with its acceptor, which uses the base's Waiter and error code while
 * being constructed and is destroyed before it.
 */
#include "ostrel/io/LocalServerSocket.h"

namespace ostrel::io {

LocalServerSocket::LocalServerSocket(const char* name, Waiter* waiter)
    : LocalServerSocketBase(std::make_unique<EventFactory>(), waiter), acceptor(this, name) {}

LocalServerSocket::LocalServerSocket(const char* name, Waiter* waiter, unsigned instances)
    : LocalServerSocketBase(std::make_unique<EventFactory>(), waiter),
      acceptor(this, name, instances) {}

// If access failed and the name is refused too, the code from access stays.
LocalServerSocket::LocalServerSocket(const char* name, Waiter* waiter, const PipeAccess& access,
                                     unsigned instances)
    : LocalServerSocketBase(std::make_unique<EventFactory>(), waiter, access),
      acceptor(this, name, instances) {}

LocalServerSocket::~LocalServerSocket() = default;

} // namespace ostrel::io
