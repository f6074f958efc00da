#include "ostrel/io/LocalClientSocket.h"

namespace ostrel::io {

LocalClientSocket::LocalClientSocket(const char* name, Waiter* waiter,
                                     unsigned long long readingBufferSize,
                                     unsigned long long writingBufferSize)
    : LocalSocket(std::make_unique<EventFactory>(), waiter, nullptr, readingBufferSize,
                  writingBufferSize),
      connector(this, name) {}

LocalClientSocket::~LocalClientSocket() = default;

bool LocalClientSocket::endConnect() {
    if (connector.isConnected())
        return false;
    connector.leaveWaiter();
    return true;
}

} // namespace ostrel::io
