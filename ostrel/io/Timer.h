#ifndef OSTREL_IO_TIMER_H
#define OSTREL_IO_TIMER_H

#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Failable.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace ostrel::io {

class Completion;
class TimerQueue;
class Waiter;

/// A deadline collected like an operation: start() arms it to expire once after a delay, or
/// periodically, in milliseconds; while it is armed the Waiter's wait ends no later than its
/// expiry (a clock tick late at most on Windows), and expired() answers true once per expiry, never
/// before the delay has passed. A Timer costs no kernel object and no system call: the Waiter keeps
/// the armed Timers in a heap and bounds its waits by the earliest deadline. A wait that finds a
/// Timer due reports it (Waiter::nextReady gives the context set here).
///
/// One thread: the loop's. The Waiter must outlive its Timers; Timers may be destroyed in any
/// order, armed or not. A Timer makes no call that can fail; one whose error code a caller set
/// refuses start() and expired(), as every failed object does.
class OSTREL_API Timer : public Failable {
public:
    /// A disarmed Timer whose deadlines the waiter keeps.
    explicit Timer(Waiter& waiter);
    /// Leaves the Waiter's queue and its report.
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Arms the timer to expire delayMs from now and then every periodMs (0: once), replacing any
    /// earlier arming and dropping an expiry not yet collected.
    void start(unsigned long delayMs, unsigned long periodMs = 0);
    /// Disarms the timer; an expiry not yet collected is dropped.
    void cancel();
    /// True once for each expiry (several periods that passed before the call count as one);
    /// false while the deadline has not passed, the timer staying armed.
    bool expired();
    /// From start() until cancel() or the collection of a single expiry.
    bool isArmed() const { return armed; }

    /// What Waiter::nextReady gives for this Timer when a wait finds it due; null by default.
    void setContext(void* value) { context = value; }
    /// The context Waiter::nextReady gives for this Timer: its owner's when setContextOwner() named
    /// one.
    void* getContext() const {
        return contextOwner != nullptr ? contextOwner->getContext() : context;
    }
    /// For a Timer that an object runs on its own behalf (a retry's pause, a close's deadline):
    /// it is reported with owner's context, as read when it is given out, so the loop serves the
    /// owner whatever context the owner is given later.
    void setContextOwner(const EventFailable* owner) { contextOwner = owner; }

    /// Has Waiter::run()/runOnce() call handler once for each expiry (as expired() would answer
    /// true), on the loop's thread; the handler may restart, cancel or destroy the Timer. An
    /// empty handler goes back to expired() and nextReady().
    void setHandler(std::function<void()> handler);
    ///@{
    /// What run()/runOnce() call when a wait finds this Timer due; null (the default) leaves it
    /// to the context owner's completion, or to nextReady(). setHandler() sets its own.
    void setCompletion(Completion* value) { completion = value; }
    Completion* getCompletion() const { return completion; }
    ///@}

private:
    static constexpr std::size_t notQueued = ~std::size_t{0};

    Waiter* waiter;
    long long deadline = 0; // on the queue's clock, in 100 ns units
    long long period = 0;
    std::size_t heapIndex = notQueued;
    // The Timer's place in its Waiter's report, or notQueued.
    std::size_t readySlot = notQueued;
    void* context = nullptr;
    const EventFailable* contextOwner = nullptr;
    Completion* completion = nullptr;
    struct Handled;
    std::unique_ptr<Handled> handled;
    bool armed = false;
    bool due = false;

    friend class TimerQueue;
    friend class Waiter;
};

} // namespace ostrel::io

#endif
