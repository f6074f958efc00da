#ifndef OSTREL_IO_WIN32_WAITER_H
#define OSTREL_IO_WIN32_WAITER_H

#include "ostrel/io/Failable.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel::io {

class Completion;
class Event;
class Timer;
class TimerQueue;
class WakeUp;

/// Deletes the queue that the Timers of one Waiter share (defined beside the Waiter).
struct OSTREL_API TimerQueueDeleter {
    /// Deletes queue.
    void operator()(TimerQueue* queue) const;
};

/// The Events one service loop waits on, and the deadlines of its Timers. It owns neither the
/// Events nor their event objects; only Event adds and removes itself. Any number of Events may
/// be added: up to 64 are waited on with one system wait on the loop's thread; beyond that the
/// Waiter starts helper threads of its own, each watching a group of the rest, and they never
/// outlive it.
///
/// One thread: the loop's. Other threads reach a waiting loop only by signalling an event object.
/// Objects that park in it keep a plain pointer to it: a Waiter must outlive every stream, server,
/// Timer and WakeUp that uses it. Events still added when it is destroyed are only detached.
class OSTREL_API Waiter : public Failable {
public:
    /// An empty Waiter; nothing is made until an Event is added or a Timer armed.
    Waiter();
    /// Ends the helper threads, then detaches every Event still added; they stay alive and usable.
    ~Waiter();

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    /// Blocks until any added Event is signalled or an armed Timer is due (true), or the time-out
    /// in milliseconds passes (false; negative means no limit). Neither a time-out nor a Timer
    /// ends before its time. True at once when nothing is added and no Timer is armed. A failed
    /// wait returns false and records the error.
    bool wait(int timeout);

    /// After a wait: takes the next object that the wait found ready (an Event found signalled, a
    /// parked read, write or pipe connect found completed, a Timer found due), gives the context
    /// its owner carries (EventFailable::setContext, Timer::setContext, WakeUp::setContext) and
    /// returns true; false once none is left. Each wait replaces the list; an object that leaves
    /// the Waiter, is re-armed or cancelled, or is destroyed before it is taken is not given out. A
    /// loop may instead call every operation again after each wait, as before; it need not call
    /// this at all.
    ///
    /// An Event whose owner has failed is reported by one wait at most: it leaves the Waiter when
    /// it is given out here, or at the next wait if it was not taken, so that a failed stream or
    /// server, which refuses every operation, never keeps the waits from blocking.
    bool nextReady(void*& context);

    /// The Events added, Timers not counted.
    std::size_t getNumEvents() const { return numEvents; }

    /// Runs the loop on handlers: runOnce(-1) again and again until nothing is parked (no Event
    /// but the loop's own, no armed Timer, nothing posted) or stop() is called. True then; false
    /// when a wait failed (getErrorCode()). Not from inside a handler.
    bool run();
    /// One turn of the loop: one wait of at most timeoutMs (negative: no limit; none at all when
    /// completions are posted, every other turn) and then the handlers of what it found, and of
    /// the completions posted before them (see WaiterRun.cpp for the order). True when the turn
    /// ran, also when its wait timed out; false when the wait failed (error recorded) or when
    /// called from inside a handler (nothing done). Objects without a completion are left in the
    /// report for nextReady().
    bool runOnce(int timeoutMs);
    /// From any thread: run() returns after the handler now running and its turn; a runOnce()
    /// that waits ends its wait. A stop() before run() starts ends that run() after one turn at
    /// most. Must not race with the Waiter's destruction. The first run() or runOnce() makes the
    /// event object that wakes the loop, an Event parked from then on (getNumEvents() counts it).
    void stop();
    /// Has run()/runOnce() call c in the coming turn (after that turn's wait), once however often
    /// it is posted before; the object's own way to report from outside the caller's call.
    void post(Completion& c);
    /// Takes c out of the queue; nothing if it is not there.
    void unpost(Completion& c);

private:
    struct Helpers;
    struct Ready {
        Event* event;
        Timer* timer;
    };
    enum class Outcome { ready, timedOut, failed };

    void add(Event* event);
    void remove(Event* event);
    // One system wait on every Event for at most limit ms (~0: no limit), reporting what it
    // finds; a failure is recorded. last: a time-out ends the caller's wait with false, so it
    // must be certain that nothing was signalled (otherwise a Timer's deadline bounded it).
    Outcome waitEvents(unsigned long limit, bool last);
    // waitEvents() without the reading of the records: what the system waits name.
    Outcome waitSignalled(unsigned long limit, bool last);
    // After a wait that found something: reports every parked Event whose overlapped I/O the
    // record says has completed, read in the process.
    void reportCompleted();
    Outcome waitOwn(unsigned long limit);
    Outcome waitBeyondLimit(unsigned long limit, bool last);
    // At 64 Events or fewer, takes the grouped ones back into the loop's own arrays; false when
    // a helper's report came first (it is taken instead, or its failure recorded).
    bool gather(Outcome& outcome);
    void appendOwn(Event* event);
    TimerQueue& getTimerQueue();

    void report(Event* event);
    void reportDue(Timer* timer);
    void unreport(Event* event);
    void unreport(Timer* timer);
    void clearReport();
    void dropIfFailed(Event* event);
    // Room in the report for every Event and Timer, and more besides.
    void reserveReport(std::size_t more);

    // The loop's own Events: events[i]->index is i, and its event object is at handles[i] and
    // again at handles[n + i] (n Events), so that a wait can start anywhere in the array. Up to
    // 64 Events they hold all; beyond that, 63, and the rest are in the helpers' groups until
    // the count falls back to 64.
    std::vector<Event*> events;
    std::vector<void*> handles;
    std::size_t numEvents = 0;
    // Where the next wait starts in handles: after the Event the last one reported.
    std::size_t rotation = 0;
    // The last wait returned due Timers without looking at the Events.
    bool eventsSkipped = false;
    // Made with the first Event beyond the loop's own; kept until the Waiter ends.
    std::unique_ptr<Helpers> helpers;
    std::unique_ptr<TimerQueue, TimerQueueDeleter> timerQueue;
    std::size_t timerCount = 0;
    // What the last wait found ready; entries before readyTaken have been given out, and an
    // entry whose object has gone is null.
    std::vector<Ready> ready;
    std::size_t readyTaken = 0;
    // Waits begun, so that an operation can bound what it does between two of them.
    unsigned long long waitCount = 0;

    // Counts the reports: one that a handler's own wait replaced is not served further.
    unsigned long long reports = 0;

    // The loop on handlers (WaiterRun.cpp).
    void dispatchReported();
    void dispatchPosted();
    bool makeStopper();
    static Completion* completionOf(const Ready& entry);
    std::vector<Completion*> posted;
    unsigned long long turn = 0;
    bool dispatching = false;
    // The last turn ran posted completions without a wait.
    bool waitSkipped = false;
    std::atomic<bool> stopRequested{false};
    std::atomic<WakeUp*> stopWake{nullptr};
    std::unique_ptr<WakeUp> stopper;

    friend class AcceptRetry;
    friend class Completion;
    friend class Event;
    friend class Timer;
    friend class TimerQueue;
};

} // namespace ostrel::io

#endif
