#include "ostrel/io/EventFactory.h"

#include "ostrel/io/SocketEventFactory.h"

#include <typeinfo>

#include <windows.h>

namespace ostrel::io {

void* EventFactory::createEvent() {
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

bool EventFactory::setEvent(void* event) {
    return SetEvent(event) != FALSE;
}

bool EventFactory::resetEvent(void* event) {
    return ResetEvent(event) != FALSE;
}

bool EventFactory::isOwnFactory(const EventFactory& factory) {
    const std::type_info& type = typeid(factory);
    return type == typeid(EventFactory) || type == typeid(SocketEventFactory);
}

void EventFactory::destroyEvent(void* event) {
    if (event != nullptr)
        CloseHandle(event);
}

} // namespace ostrel::io
