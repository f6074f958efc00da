/*
 * Gives up the listening socket at destruction and leaves a null handle, so that the Overlappable
 * part finds nothing to CloseHandle.
 */
#include "ostrel/io/TCPServerSocketBase.h"

#include "ostrel/io/WSAInterface.h"

namespace ostrel::io {

TCPServerSocketBase::TCPServerSocketBase(Waiter* waiter, void* socket)
    : SocketMixin<Overlappable>(waiter, socket) {}

TCPServerSocketBase::~TCPServerSocketBase() {
    if (!WSAInterface::get().isInvalidSocket(getHandle()))
        WSAInterface::get().closesocket(getHandle());
    setHandle(nullptr);
}

} // namespace ostrel::io
