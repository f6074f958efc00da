#ifndef OSTREL_CONDVAR_H
#define OSTREL_CONDVAR_H

/// \file
/// Includes windows.h (through Mutex.h): a CondVar embeds its own CRITICAL_SECTION and the
/// system's CONDITION_VARIABLE.
#include "ostrel/Export.h"
#include "ostrel/Mutex.h"

#include <cstdint>

namespace ostrel {

/// Condition waiting with a time-out. Wake-ups are granted in generations: a signalling wakes
/// only threads that were already waiting when it came, never one that starts waiting later.
/// Waiters sleep on the system's condition variable with the CondVar's own lock, so none of them
/// runs while it has nothing to take: a signal wakes one sleeper, a broadcast all of them.
///
/// Kept consistent inside criticalSection at all times:
/// - numWaiters counts the waiters that have neither taken a wake-up nor given up, so that
///   numWaiters - numReleases is the number of waiters a signalling may still wake;
/// - a waiter registers and goes to sleep without leaving criticalSection, so every thread asleep
///   when a signalling comes registered before it and may take one of its wake-ups; one that
///   finds them taken (by a waiter whose time ran out at that moment, or that woke without being
///   woken) sleeps again.
class OSTREL_API CondVar {
public:
    CondVar() {
        // Held for a few counter updates only: spinning a while beats sleeping in the system
        // when thirty waiters and the signallers meet here at once.
        InitializeCriticalSectionAndSpinCount(&criticalSection, 4000);
        InitializeConditionVariable(&condition);
    }
    ~CondVar() { DeleteCriticalSection(&criticalSection); }

    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    /// Wakes one waiter; does nothing when every waiter already has a wake-up.
    void signal() { grant(false); }
    /// Wakes every waiter that has no wake-up yet.
    void broadcast() { grant(true); }

    /// The caller holds mutex exactly once; it holds it again on return. True when woken by a
    /// signalling, false when timeout milliseconds passed (negative: no limit) or the wait failed.
    /// The time-out is measured from the call, however often the waiter wakes without a wake-up
    /// it may take, and it ends within the system's clock tick.
    bool wait(Mutex& mutex, int timeout);

private:
    void grant(bool all) {
        EnterCriticalSection(&criticalSection);
        std::uint64_t unwoken = numWaiters - numReleases;
        if (unwoken > 0) {
            numReleases += all ? unwoken : 1;
            ++generation;
            if (all)
                WakeAllConditionVariable(&condition);
            else
                WakeConditionVariable(&condition);
        }
        LeaveCriticalSection(&criticalSection);
    }
    bool take(std::uint64_t ownGeneration);

    // First in the object, as in Mutex.
    CRITICAL_SECTION criticalSection;
    std::uint64_t numWaiters = 0;
    std::uint64_t generation = 0;
    std::uint64_t numReleases = 0;
    CONDITION_VARIABLE condition;
};

} // namespace ostrel

#endif
