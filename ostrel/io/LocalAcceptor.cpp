#include "ostrel/io/LocalAcceptor.h"

#include "ostrel/io/LocalPipePath.h"
#include "ostrel/io/LocalServerSocketBase.h"
#include "ostrel/io/LocalSocket.h"

namespace ostrel::io {

LocalAcceptor::LocalAcceptor(LocalServerSocketBase* socket, const char* name) : Completer(socket) {
    unsigned long refused = makeLocalPipePath(name, path);
    if (refused != 0 && !socket->failed())
        socket->setErrorCode(refused);
}

LocalAcceptor::~LocalAcceptor() = default;

LocalServerSocketBase& LocalAcceptor::server() const {
    return static_cast<LocalServerSocketBase&>(*getOverlappable());
}

bool LocalAcceptor::accept() {
    if (failed())
        return false;
    if (accepted)
        return true;
    if (isWaited())
        return checkWaitedResult();
    if (!server().createNamedPipe(path))
        return false;
    if (server().connectNamedPipe(getOverlapped())) {
        accepted = true;
        return true;
    }
    addToWaiter();
    return false;
}

void LocalAcceptor::handleWaitedResult(unsigned long) {
    accepted = true;
}

BufferedStream* LocalAcceptor::getAcceptedBufferedStream(Waiter* waiter) {
    if (!accepted)
        return nullptr;
    Waiter* streamWaiter = waiter != nullptr ? waiter : server().getWaiter();
    auto* stream = new LocalSocket(std::make_unique<EventFactory>(), streamWaiter,
                                   server().takeHandle(), 4096, 4096);
    accepted = false;
    return stream;
}

} // namespace ostrel::io
