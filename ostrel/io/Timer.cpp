// A Timer is an entry in its Waiter's timer heap (TimerQueue, beside the Waiter): arming,
// re-arming and cancelling move it there, and neither makes a system call. The Waiter's wait
// marks due Timers and reports them; expired() takes an expiry that a wait marked, or looks at
// this Timer's own deadline when no wait has yet (a clock read), leaving the other Timers for the
// wait to report.
#include "ostrel/io/Timer.h"

#include "ostrel/io/Completion.h"
#include "ostrel/io/Handler.h"
#include "ostrel/io/_win32/Waiter.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

#include <utility>

namespace ostrel::io {

namespace {

constexpr long long fromMilliseconds(unsigned long ms) {
    return static_cast<long long>(ms) * 10000;
}

} // namespace

Timer::Timer(Waiter& waiter) : waiter(&waiter) {
    waiter.getTimerQueue();
    waiter.reserveReport(1);
    waiter.timerCount += 1;
}

Timer::~Timer() {
    waiter->unreport(this);
    waiter->getTimerQueue().unschedule(*this);
    waiter->timerCount -= 1;
}

void Timer::start(unsigned long delayMs, unsigned long periodMs) {
    if (failed())
        return;
    waiter->unreport(this);
    armed = true;
    due = false;
    deadline = TimerQueue::now() + fromMilliseconds(delayMs);
    period = fromMilliseconds(periodMs);
    waiter->getTimerQueue().schedule(*this);
}

void Timer::cancel() {
    waiter->unreport(this);
    waiter->getTimerQueue().unschedule(*this);
    armed = false;
    due = false;
}

bool Timer::expired() {
    if (failed() || !armed)
        return false;
    if (!due && !waiter->getTimerQueue().collectOne(*this, TimerQueue::now()))
        return false;
    // Taken: a report of it not yet given out is void.
    waiter->unreport(this);
    due = false;
    if (period == 0)
        armed = false;
    return true;
}

// A Timer's handler: each expiry that the loop reports is taken as expired() takes it.
struct Timer::Handled final : Completion {
    explicit Handled(Timer& timer) : timer(timer) {}
    void complete() override {
        if (timer.expired())
            handler();
    }
    Timer& timer;
    Handler<> handler;
};

void Timer::setHandler(std::function<void()> handler) {
    if (!handler) {
        completion = nullptr;
        // A handler still running keeps its own function; the Completion goes with the Timer.
        if (handled)
            handled->handler.set(nullptr);
        return;
    }
    if (!handled)
        handled = std::make_unique<Handled>(*this);
    handled->handler.set(std::move(handler));
    completion = handled.get();
}

} // namespace ostrel::io
