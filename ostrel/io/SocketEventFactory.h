#ifndef OSTREL_IO_SOCKETEVENTFACTORY_H
#define OSTREL_IO_SOCKETEVENTFACTORY_H

#include "ostrel/io/EventFactory.h"

namespace ostrel::io {

/// Windows Sockets event objects, which WSAEventSelect can signal. Manual-reset, created
/// unsignalled.
class OSTREL_API SocketEventFactory : public EventFactory {
public:
    ~SocketEventFactory() override = default;
    /// WSACreateEvent; null on failure (GetLastError()).
    void* createEvent() override;
    /// WSASetEvent; false on failure (GetLastError()).
    bool setEvent(void* event) override;
    /// WSAResetEvent; false on failure (GetLastError()).
    bool resetEvent(void* event) override;
    /// WSACloseEvent; null is ignored.
    void destroyEvent(void* event) override;
};

} // namespace ostrel::io

#endif
