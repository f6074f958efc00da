/*
 * Stores the handle an object owns and closes it on destruction, unless takeHandle() has left
 * null.
 */
#include "ostrel/io/Overlappable.h"

#include <utility>
#include <windows.h>

namespace ostrel::io {

Overlappable::Overlappable(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter, void* handle)
    : EventFailable(std::move(eventFactory)), waiter(waiter), handle(handle) {}

Overlappable::~Overlappable() {
    if (handle != nullptr)
        CloseHandle(handle);
}

} // namespace ostrel::io
