#include "ostrel/io/EventFactory.h"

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

void EventFactory::destroyEvent(void* event) {
    if (event != nullptr)
        CloseHandle(event);
}

} // namespace ostrel::io
