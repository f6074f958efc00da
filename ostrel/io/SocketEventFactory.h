#ifndef OSTREL_IO_SOCKETEVENTFACTORY_H
#define OSTREL_IO_SOCKETEVENTFACTORY_H

#include "ostrel/io/EventFactory.h"

namespace ostrel::io {

/// Windows Sockets event objects, which WSAEventSelect can signal. Manual-reset, created
/// unsignalled.
class OSTREL_API SocketEventFactory : public EventFactory {
public:
    ~SocketEventFactory() override = default;
    void* createEvent() override;
    bool setEvent(void* event) override;
    bool resetEvent(void* event) override;
    void destroyEvent(void* event) override;
};

} // namespace ostrel::io

#endif
