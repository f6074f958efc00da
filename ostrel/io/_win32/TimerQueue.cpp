// The timer heap of a Waiter.
//
// Every armed Timer of one Waiter is in one binary heap ordered by deadline; each Timer knows its
// place, so arming, re-arming and cancelling one is O(log n) and makes no system call. There is
// no kernel object for time: the Waiter's wait asks earliest() and bounds its system wait by it,
// and when that wait ends it collects whatever is due and reports it like a signalled Event.
// Every deadline, the Waiter's own limited waits included, is on one clock: the performance
// counter, which is read in the process (under Wine too) and never lags the way the tick count
// can (under Wine GetTickCount64 may be up to 16 ms behind a thread that has made no system call
// for a while). A Timer is due only once the counter has reached its deadline, so none expires
// early, whatever the system wait's rounding did.
#include "ostrel/io/_win32/internal/TimerQueue.h"

#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Waiter.h"

#include <windows.h>

namespace ostrel::io {

long long TimerQueue::now() {
    static const long long frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / frequency * 10000000 + c.QuadPart % frequency * 10000000 / frequency;
}

unsigned long TimerQueue::millisecondsUntil(long long target, long long time) {
    if (target <= time)
        return 0;
    const long long ms = (target - time + 9999) / 10000;
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

long long TimerQueue::earliest() const {
    return heap.front()->deadline;
}

void TimerQueue::schedule(Timer& t) {
    if (t.heapIndex == Timer::notQueued) {
        t.heapIndex = heap.size();
        heap.push_back(&t);
    }
    reposition(t.heapIndex);
}

void TimerQueue::unschedule(Timer& t) {
    if (t.heapIndex == Timer::notQueued)
        return;
    const std::size_t i = t.heapIndex;
    place(heap.back(), i);
    heap.pop_back();
    t.heapIndex = Timer::notQueued;
    if (i < heap.size())
        reposition(i);
}

std::size_t TimerQueue::collect(long long time) {
    std::size_t found = 0;
    while (!heap.empty() && heap.front()->deadline <= time) {
        Timer& t = *heap.front();
        expire(t, time);
        waiter.reportDue(&t);
        ++found;
    }
    return found;
}

bool TimerQueue::collectOne(Timer& t, long long time) {
    if (t.heapIndex == Timer::notQueued || t.deadline > time)
        return false;
    expire(t, time);
    return true;
}

void TimerQueue::expire(Timer& t, long long time) {
    t.due = true;
    if (t.period == 0) {
        unschedule(t);
        return;
    }
    // Several periods that passed unseen count as one expiry.
    t.deadline += t.period;
    if (t.deadline <= time)
        t.deadline += ((time - t.deadline) / t.period + 1) * t.period;
    reposition(t.heapIndex);
}

void TimerQueue::place(Timer* t, std::size_t i) {
    heap[i] = t;
    t->heapIndex = i;
}

void TimerQueue::reposition(std::size_t i) {
    Timer* t = heap[i];
    siftUp(i);
    if (t->heapIndex == i)
        siftDown(i);
}

void TimerQueue::siftUp(std::size_t i) {
    Timer* t = heap[i];
    while (i > 0 && t->deadline < heap[(i - 1) / 2]->deadline) {
        place(heap[(i - 1) / 2], i);
        i = (i - 1) / 2;
    }
    place(t, i);
}

void TimerQueue::siftDown(std::size_t i) {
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

void TimerQueueDeleter::operator()(TimerQueue* queue) const {
    delete queue;
}

} // namespace ostrel::io
