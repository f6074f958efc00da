#include "ostrel/io/Event.h"

#include "ostrel/io/EventFailable.h"
#include "ostrel/io/_win32/Waiter.h"

#include <windows.h>

namespace ostrel::io {

Event::Event(EventFailable* failable) : Event(failable, nullptr) {}

Event::Event(EventFailable* failable, void* adopted)
    : failable(failable),
      handle(adopted != nullptr ? adopted : failable->getEventFactory()->createEvent()) {
    if (handle == nullptr) {
        // A caller's factory may fail without setting an error; the holder must fail all the same,
        // since an Event without an event object must never be parked.
        DWORD e = GetLastError();
        failable->setErrorCode(e != 0 ? e : ERROR_INVALID_HANDLE);
    }
}

Event::~Event() {
    removeFromWaiter();
    failable->getEventFactory()->destroyEvent(handle);
}

void Event::addTo(Waiter& target) {
    removeFromWaiter();
    target.add(this);
    waiter = &target;
}

void Event::removeFromWaiter() {
    if (waiter == nullptr)
        return;
    waiter->remove(this);
    waiter = nullptr;
}

bool Event::isFired() const {
    DWORD r = WaitForSingleObject(handle, waiter != nullptr ? 0 : INFINITE);
    if (r == WAIT_OBJECT_0)
        return true;
    if (r == WAIT_FAILED)
        failable->setErrorCode(GetLastError());
    return false;
}

} // namespace ostrel::io
