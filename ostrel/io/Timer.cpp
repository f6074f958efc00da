// How Timers expire without a kernel object each.
//
// The Timers of one Waiter share a TimerQueue: a binary heap of the armed Timers ordered by
// deadline (each Timer knows its place, so re-arming or cancelling one is O(log n)) and one
// manual-reset waitable timer, parked in the Waiter while any Timer is armed. The waitable timer
// is armed for the earliest deadline, so the loop's wait ends then; the Timers learn of their
// expiry from the clock, not from the kernel: expired() reads QueryPerformanceCounter (in the
// process, under Wine too), and the first call after the earliest deadline moves every due Timer
// out of the heap and re-arms the waitable timer for the next deadline. A loop round that collects
// N expiries thus costs one SetWaitableTimer, and a call that finds nothing due costs a clock read.
//
// Arming is lazy where it can be: a change that moves the earliest deadline later (a connection's
// idle timer re-armed on every message) makes no kernel call; the waitable timer then fires at the
// old deadline, the wait ends with nothing due, and that pass re-arms it for the real one. Only a
// deadline earlier than the armed one, or an armed one that has passed, calls SetWaitableTimer,
// which also resets the timer's signalled state (checked under Wine 8; CancelWaitableTimer does
// not, which is why the queue never cancels but leaves the Waiter when no Timer is armed).
//
// Never early: a Timer counts as expired only when the clock has reached its deadline. Should the
// waitable timer fire a little before (its clock and the performance counter are separate
// sources), the signalled timer ends the loop's waits at once until the counter catches up, for
// at most a clock tick.
//
// Measured under Wine 8 (a traced wineserver): re-arming one of 100 armed Timers later than the
// earliest deadline makes no request; a loop round that collects an expiry makes two, the
// SetWaitableTimer and the wait, as a raw waitable timer does. Lateness of 1, 5 and 20 ms Timers
// (median) was 0.17, 0.17 and 0.30 ms against 0.16, 0.18 and 0.27 ms for a raw waitable timer in
// the same loop (bench_timer, on a shared machine).
#include "ostrel/io/Timer.h"

#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/_win32/Waiter.h"

#include <memory>
#include <utility>
#include <vector>
#include <windows.h>

namespace ostrel::io {

namespace {

// The one kernel object of a TimerQueue, made and closed through the Event machinery.
class WaitableTimerFactory : public EventFactory {
public:
    void* createEvent() override { return CreateWaitableTimerW(nullptr, TRUE, nullptr); }
};

// The performance counter in 100 ns units.
long long now() {
    static const long long frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / frequency * 10000000 + c.QuadPart % frequency * 10000000 / frequency;
}

constexpr long long fromMilliseconds(unsigned long ms) {
    return static_cast<long long>(ms) * 10000;
}

} // namespace

class TimerQueue {
public:
    explicit TimerQueue(Waiter& waiter)
        : waiter(waiter), failable(std::make_unique<WaitableTimerFactory>()), timer(&failable) {}
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // The error of making the waitable timer, or 0.
    unsigned long getCreationError() const { return failable.getErrorCode(); }

    // Puts t, whose deadline has changed, in its place. Returns a Win32 error or 0.
    unsigned long schedule(Timer& t, long long time) {
        if (t.heapIndex == Timer::notQueued) {
            t.heapIndex = heap.size();
            heap.push_back(&t);
        }
        siftUp(t.heapIndex);
        siftDown(t.heapIndex);
        return refresh(time);
    }

    // Takes t out of the heap, if it is there, and the system timer out of the Waiter when the
    // heap is left empty. No call on the system timer.
    void unschedule(Timer& t) {
        if (t.heapIndex == Timer::notQueued)
            return;
        const std::size_t i = t.heapIndex;
        place(heap.back(), i);
        heap.pop_back();
        t.heapIndex = Timer::notQueued;
        if (i < heap.size()) {
            Timer* moved = heap[i];
            siftUp(i);
            if (moved->heapIndex == i)
                siftDown(i);
        }
        if (heap.empty())
            timer.removeFromWaiter();
    }

    // Marks every Timer whose deadline has passed as due, then re-arms as needed.
    unsigned long collect(long long time) {
        while (!heap.empty() && heap.front()->deadline <= time) {
            Timer& t = *heap.front();
            t.due = true;
            if (t.period == 0) {
                unschedule(t);
                continue;
            }
            t.deadline += t.period;
            if (t.deadline <= time)
                t.deadline += ((time - t.deadline) / t.period + 1) * t.period;
            siftDown(0);
        }
        return refresh(time);
    }

private:
    // Keeps the waitable timer armed no later than the earliest deadline and parked while any
    // Timer is queued.
    unsigned long refresh(long long time) {
        if (heap.empty()) {
            timer.removeFromWaiter();
            return 0;
        }
        const long long earliest = heap.front()->deadline;
        if (!armed || armedFor <= time || earliest < armedFor) {
            LARGE_INTEGER due;
            due.QuadPart = earliest > time ? -(earliest - time) : 0; // negative: relative
            if (!SetWaitableTimer(timer.getHandle(), &due, 0, nullptr, nullptr, FALSE)) {
                armed = false;
                return GetLastError();
            }
            armed = true;
            armedFor = earliest;
        }
        if (timer.getWaiter() == nullptr)
            timer.addTo(waiter);
        return 0;
    }

    void place(Timer* t, std::size_t i) {
        heap[i] = t;
        t->heapIndex = i;
    }
    void siftUp(std::size_t i) {
        Timer* t = heap[i];
        while (i > 0 && t->deadline < heap[(i - 1) / 2]->deadline) {
            place(heap[(i - 1) / 2], i);
            i = (i - 1) / 2;
        }
        place(t, i);
    }
    void siftDown(std::size_t i) {
        Timer* t = heap[i];
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= heap.size())
                break;
            if (child + 1 < heap.size() && heap[child + 1]->deadline < heap[child]->deadline)
                ++child;
            if (heap[child]->deadline >= t->deadline)
                break;
            place(heap[child], i);
            i = child;
        }
        place(t, i);
    }

    Waiter& waiter;
    EventFailable failable;
    Event timer;
    std::vector<Timer*> heap;
    bool armed = false; // the waitable timer has a due time this queue has not yet passed
    long long armedFor = 0;
};

void TimerQueueDeleter::operator()(TimerQueue* queue) const {
    delete queue;
}

TimerQueue& Waiter::getTimerQueue() {
    if (!timerQueue)
        timerQueue.reset(new TimerQueue(*this));
    return *timerQueue;
}

Timer::Timer(Waiter& waiter) : queue(&waiter.getTimerQueue()) {
    if (queue->getCreationError() != 0)
        setErrorCode(queue->getCreationError());
}

Timer::~Timer() {
    queue->unschedule(*this);
}

void Timer::start(unsigned long delayMs, unsigned long periodMs) {
    if (failed())
        return;
    const long long time = now();
    armed = true;
    due = false;
    deadline = time + fromMilliseconds(delayMs);
    period = fromMilliseconds(periodMs);
    if (unsigned long error = queue->schedule(*this, time)) {
        setErrorCode(error);
        queue->unschedule(*this);
        armed = false;
    }
}

void Timer::cancel() {
    queue->unschedule(*this);
    armed = false;
    due = false;
}

bool Timer::expired() {
    if (failed() || !armed)
        return false;
    if (unsigned long error = queue->collect(now()))
        setErrorCode(error);
    if (!due)
        return false;
    due = false;
    if (period == 0)
        armed = false;
    return true;
}

} // namespace ostrel::io
