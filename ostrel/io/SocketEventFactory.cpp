/*
 * Wraps the Windows Sockets event calls, turning their BOOL results into bool and a failed
 * creation into null, which destroyEvent ignores.
 */
#include "ostrel/io/SocketEventFactory.h"

#include "ostrel/io/WSAInterface.h"

#include <typeinfo>
#include <winsock2.h>

namespace ostrel::io {

void* SocketEventFactory::createEvent() {
    // Windows documents WSANOTINITIALISED for WSACreateEvent before any WSAStartup.
    WSAInterface::get();
    // Only an object of exactly this class takes a kept event; a derived factory goes straight to
    // WSACreateEvent.
    if (typeid(*this) == typeid(SocketEventFactory)) {
        if (void* event = takeKept(true))
            return event;
    }
    WSAEVENT event = WSACreateEvent();
    return event == WSA_INVALID_EVENT ? nullptr : event;
}

bool SocketEventFactory::setEvent(void* event) {
    return WSASetEvent(event) != FALSE;
}

bool SocketEventFactory::resetEvent(void* event) {
    return WSAResetEvent(event) != FALSE;
}

void SocketEventFactory::destroyEvent(void* event) {
    if (event != nullptr)
        WSACloseEvent(event);
}

} // namespace ostrel::io
