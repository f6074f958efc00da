#ifndef OSTREL_IO_WIN32_WAITER_H
#define OSTREL_IO_WIN32_WAITER_H

#include "ostrel/io/Failable.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel::io {

class Event;
class TimerQueue;

// Deletes the queue that the Timers of one Waiter share (defined beside Timer).
struct OSTREL_API TimerQueueDeleter {
    void operator()(TimerQueue* queue) const;
};

// The Events one service loop waits on. It owns neither the Events nor their event objects; only
// Event adds and removes itself. Any number of Events may be added: up to 64 are waited on with
// one system wait on the loop's thread; beyond that the Waiter starts helper threads of its own,
// each watching a group of the rest, and they never outlive it.
//
// One thread: the loop's. Other threads reach a waiting loop only by signalling an event object.
// Objects that park in it keep a plain pointer to it: a Waiter must outlive every stream, server,
// Timer and WakeUp that uses it. Events still added when it is destroyed are only detached.
class OSTREL_API Waiter : public Failable {
public:
    Waiter();
    // Ends the helper threads, then detaches every Event still added; they stay alive and usable.
    ~Waiter();

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Blocks until any added Event is signalled (true), or the time-out in milliseconds passes
    // (false; negative means no limit). True at once when nothing is added. A failed wait
    // returns false and records the error; which Event fired is not told.
    bool wait(int timeout);

    std::size_t getNumEvents() const { return numEvents; }

private:
    struct Helpers;

    void add(Event* event);
    void remove(Event* event);
    bool waitBeyondLimit(int timeout);
    // A wait on at most 64 Events of which some are in helpers' groups.
    bool waitGathered(int timeout);
    // The queue of this Waiter's Timers, made on first use (defined beside Timer).
    TimerQueue& getTimerQueue();

    // The loop's own Events: parallel arrays, handles[i] is the event object of events[i], and
    // events[i]->index is i. They hold every Event up to 64; beyond that, 63 of them, and the
    // rest are in the helpers' groups.
    std::vector<Event*> events;
    std::vector<void*> handles;
    std::size_t numEvents = 0;
    // Beyond the limit: the last wait found the loop busy, so the next one polls before it blocks.
    bool pollFirst = true;
    // Made with the first Event beyond the loop's own; kept until the Waiter ends.
    std::unique_ptr<Helpers> helpers;
    std::unique_ptr<TimerQueue, TimerQueueDeleter> timerQueue;

    friend class Event;
    friend class Timer;
};

} // namespace ostrel::io

#endif
