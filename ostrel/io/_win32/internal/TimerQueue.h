#ifndef OSTREL_IO_WIN32_INTERNAL_TIMERQUEUE_H
#define OSTREL_IO_WIN32_INTERNAL_TIMERQUEUE_H

#include <cstddef>
#include <vector>

namespace ostrel::io {

class Timer;
class Waiter;

// The armed Timers of one Waiter, a binary heap ordered by deadline. Internal to the library:
// the Waiter bounds its waits by earliest() and reports what collect() finds due.
class TimerQueue {
public:
    explicit TimerQueue(Waiter& waiter) : waiter(waiter) {}
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // The clock of every deadline in the library: the performance counter, in 100 ns units (the
    // tick count can lag it by a clock tick, which would end a deadline early).
    static long long now();
    // Milliseconds from time until target on that clock, rounded up so that a wait of them does
    // not end before target; 0 once it has passed, and never INFINITE.
    static unsigned long millisecondsUntil(long long target, long long time);

    bool empty() const { return heap.empty(); }
    // The earliest deadline; only when not empty().
    long long earliest() const;

    // Puts t, whose deadline has changed, in its place.
    void schedule(Timer& t);
    // Takes t out of the heap, if it is there.
    void unschedule(Timer& t);
    // Marks every Timer whose deadline has passed by time as due and reports it to the Waiter;
    // a periodic one stays queued for its next deadline. The number of Timers found due.
    std::size_t collect(long long time);
    // The same for t alone, as its own expired() asks: true when t has just become due.
    bool collectOne(Timer& t, long long time);

private:
    // Marks t due and moves it to its next deadline, or out of the heap.
    void expire(Timer& t, long long time);
    void place(Timer* t, std::size_t i);
    void siftUp(std::size_t i);
    void siftDown(std::size_t i);
    void reposition(std::size_t i);

    Waiter& waiter;
    std::vector<Timer*> heap;
};

} // namespace ostrel::io

#endif
