#ifndef OSTREL_IO_SOCKETMIXIN_H
#define OSTREL_IO_SOCKETMIXIN_H

#include "ostrel/io/SocketEventFactory.h"

#include <memory>
#include <utility>

namespace ostrel::io {

class Waiter;

/// Makes T (an Overlappable) the owner of a socket: its event objects are Windows Sockets events
/// from a SocketEventFactory of its own. The rest of T's constructor arguments follow the socket.
template <class T> class SocketMixin : public T {
public:
    template <class... Rest>
    /// T's constructor with a new SocketEventFactory, waiter, socket and the rest.
    SocketMixin(Waiter* waiter, void* socket, Rest&&... rest)
        : T(std::make_unique<SocketEventFactory>(), waiter, socket, std::forward<Rest>(rest)...) {}
    ~SocketMixin() override = default;
};

} // namespace ostrel::io

#endif
