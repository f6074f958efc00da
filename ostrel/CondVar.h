#ifndef OSTREL_CONDVAR_H
#define OSTREL_CONDVAR_H

// Includes windows.h (through Mutex.h): a CondVar embeds its own CRITICAL_SECTION.
#include "ostrel/Export.h"
#include "ostrel/Mutex.h"

#include <cstdint>

namespace ostrel {

// Condition waiting with a time-out, on one manual-reset event for all waiters. Wake-ups are
// granted in generations: a signalling wakes only threads that were already waiting when it came.
//
// Kept consistent inside criticalSection at all times:
// - numWaiters counts the waiters that have neither taken a wake-up nor given up, so that
//   numWaiters - numReleases is the number of waiters a signalling may still wake;
// - event is set exactly while numReleases is above 0, so no waiter spins on a wake-up that
//   nobody can take, and no reset can undo a later signalling.
class OSTREL_API CondVar {
public:
    CondVar() : event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        InitializeCriticalSection(&criticalSection);
    }
    ~CondVar() {
        DeleteCriticalSection(&criticalSection);
        CloseHandle(event);
    }

    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Wakes one waiter; does nothing when every waiter already has a wake-up.
    void signal() { grant(false); }
    // Wakes every waiter that has no wake-up yet.
    void broadcast() { grant(true); }

    // The caller holds mutex exactly once; it holds it again on return. True when woken by a
    // signalling, false when timeout milliseconds passed (negative: no limit) or the wait failed.
    bool wait(Mutex& mutex, int timeout);

private:
    void grant(bool all) {
        EnterCriticalSection(&criticalSection);
        std::uint64_t unwoken = numWaiters - numReleases;
        if (unwoken > 0) {
            numReleases += all ? unwoken : 1;
            ++generation;
            SetEvent(event);
        }
        LeaveCriticalSection(&criticalSection);
    }
    bool take(std::uint64_t ownGeneration);

    CRITICAL_SECTION criticalSection;
    std::uint64_t numWaiters = 0;
    std::uint64_t generation = 0;
    std::uint64_t numReleases = 0;
    void* event;
};

} // namespace ostrel

#endif
