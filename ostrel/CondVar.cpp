#include "ostrel/CondVar.h"

namespace ostrel {

bool CondVar::wait(Mutex& mutex, int timeout) {
    EnterCriticalSection(&criticalSection);
    ++numWaiters;
    const std::uint64_t ownGeneration = generation;
    LeaveCriticalSection(&criticalSection);
    mutex.unlock();

    const DWORD limit = timeout >= 0 ? static_cast<DWORD>(timeout) : INFINITE;
    bool woken = false;
    while (!woken && WaitForSingleObject(event, limit) == WAIT_OBJECT_0) {
        EnterCriticalSection(&criticalSection);
        woken = take(ownGeneration);
        LeaveCriticalSection(&criticalSection);
    }

    mutex.lock();
    EnterCriticalSection(&criticalSection);
    if (!woken) {
        // A wake-up may have been granted to this waiter after its wait ran out. It takes it:
        // left behind, it would keep the event set for waiters that may not take it and make
        // signallings count this waiter as still to be woken.
        woken = take(ownGeneration);
        if (!woken)
            --numWaiters;
    }
    LeaveCriticalSection(&criticalSection);
    return woken;
}

// Inside criticalSection. A waiter may take a wake-up only from a signalling that came after it
// started waiting. It stops counting as a waiter at once, so a signalling that comes before it
// has the mutex again is granted to someone else; the last taker resets the event here, where
// no signalling can set it in between.
bool CondVar::take(std::uint64_t ownGeneration) {
    if (numReleases == 0 || generation == ownGeneration)
        return false;
    --numWaiters;
    if (--numReleases == 0)
        ResetEvent(event);
    return true;
}

} // namespace ostrel
