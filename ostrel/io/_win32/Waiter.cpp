#include "ostrel/io/_win32/Waiter.h"

#include "ostrel/io/Event.h"

#include <vector>
#include <windows.h>

namespace ostrel::io {

Waiter::~Waiter() {
    while (!events.empty())
        (*events.begin())->removeFromWaiter();
}

bool Waiter::wait(int timeout) {
    if (numEvents == 0)
        return true;

    HANDLE local[MAXIMUM_WAIT_OBJECTS];
    HANDLE* handles = local;
    // Beyond the system's limit the wait fails; the array must still hold what the count says.
    std::vector<HANDLE> overflow;
    if (numEvents > MAXIMUM_WAIT_OBJECTS) {
        overflow.resize(numEvents);
        handles = overflow.data();
    }
    std::size_t i = 0;
    for (Event* event : events)
        handles[i++] = event->getHandle();

    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(numEvents), handles, FALSE,
                                     timeout >= 0 ? static_cast<DWORD>(timeout) : INFINITE);
    if (r == WAIT_FAILED) {
        setErrorCode(GetLastError());
        return false;
    }
    return r != WAIT_TIMEOUT;
}

} // namespace ostrel::io
