/*
 * Keeps a deadline as a clock time and, given a Waiter, also as a Timer that is created once and
 * reused by later starts.
 */
#include "ostrel/io/Deadline.h"

#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

namespace ostrel::io {

Deadline::Deadline() = default;

// Defined where Timer is complete, as unique_ptr's deletion requires.
Deadline::~Deadline() = default;

void Deadline::start(Waiter* waiter, const EventFailable* owner, unsigned long ms) {
    armed = true;
    expired = false;
    // Milliseconds to 100 ns units: 5 ms adds 50000.
    time = TimerQueue::now() + static_cast<long long>(ms) * 10000;
    if (waiter == nullptr)
        return;
    if (!timer) {
        timer = std::make_unique<Timer>(*waiter);
        timer->setContextOwner(owner);
    }
    timer->start(ms);
}

void Deadline::clear() {
    armed = false;
    expired = false;
    if (timer)
        timer->cancel();
}

bool Deadline::passed() {
    if (!armed)
        return false;
    // Once seen, expiry holds until start() or clear().
    if (!expired)
        expired = timer ? timer->expired() : TimerQueue::now() >= time;
    return expired;
}

} // namespace ostrel::io
