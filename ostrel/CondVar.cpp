#include "ostrel/CondVar.h"

#include <chrono>

namespace ostrel {

bool CondVar::wait(Mutex& mutex, int timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    EnterCriticalSection(&criticalSection);
    ++numWaiters;
    const std::uint64_t ownGeneration = generation;
    // The mutex goes while criticalSection is held: no signalling can come between this waiter's
    // registration and its first look for a wake-up, which the sleep's own unlocking continues.
    mutex.unlock();

    bool woken = false;
    for (;;) {
        woken = take(ownGeneration);
        if (woken)
            break;
        DWORD limit = INFINITE;
        if (timeout >= 0) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                break;
            // Rounded up, so that the wait never ends before its time.
            limit = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        // A failed sleep other than the time-out counts as one.
        if (!SleepConditionVariableCS(&condition, &criticalSection, limit) &&
            GetLastError() != ERROR_TIMEOUT)
            break;
    }
    LeaveCriticalSection(&criticalSection);
    mutex.lock();

    if (!woken) {
        // A wake-up may have been granted to this waiter after its time ran out, while it queued
        // for the mutex. It takes it: left behind, the count would make signallings count this
        // waiter as still to be woken.
        EnterCriticalSection(&criticalSection);
        woken = take(ownGeneration);
        if (!woken)
            --numWaiters;
        LeaveCriticalSection(&criticalSection);
    }
    return woken;
}

// Inside criticalSection. A waiter may take a wake-up only from a signalling that came after it
// started waiting. It stops counting as a waiter at once, so a signalling that comes before it
// has the mutex again is granted to someone else.
bool CondVar::take(std::uint64_t ownGeneration) {
    if (numReleases == 0 || generation == ownGeneration)
        return false;
    --numWaiters;
    --numReleases;
    return true;
}

} // namespace ostrel
