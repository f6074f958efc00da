#ifndef OSTREL_IO_DEADLINE_H
#define OSTREL_IO_DEADLINE_H

#include "ostrel/Export.h"

#include <memory>

namespace ostrel::io {

class EventFailable;
class Timer;
class Waiter;

/// The time limit of one operation (cancelAfter() of a read, a write, an accept or a connect).
/// With a Waiter it is a Timer in the Waiter's heap, reported for the operation's owner, so that
/// a wait ends no later than the deadline; without one only the time is kept, for a blocking
/// call to wait until. Arming, checking and clearing it make no system call, so a deadline that
/// the operation meets costs nothing but the heap's work in the process. One thread: the loop's.
class OSTREL_API Deadline {
public:
    Deadline();
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    /// Arms the deadline ms milliseconds from now, replacing an earlier one.
    void start(Waiter* waiter, const EventFailable* owner, unsigned long ms);
    /// Disarms the deadline.
    void clear();
    /// Started and not cleared since.
    bool isArmed() const { return armed; }
    /// True once the deadline has passed, never before; false when it is not armed.
    bool passed();
    /// The deadline on the library's clock (the performance counter, 100 ns units); only while
    /// armed.
    long long getTime() const { return time; }

private:
    std::unique_ptr<Timer> timer;
    long long time = 0;
    bool armed = false;
    bool expired = false;
};

} // namespace ostrel::io

#endif
