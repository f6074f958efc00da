#ifndef OSTREL_IO_WIN32_WAITER_H
#define OSTREL_IO_WIN32_WAITER_H

#include "ostrel/io/Failable.h"

#include <cstddef>
#include <set>

namespace ostrel::io {

class Event;

// The Events one service loop waits on. It owns neither the Events nor their event objects; only
// Event adds and removes itself. The system waits on at most 64 event objects at once.
class OSTREL_API Waiter : public Failable {
public:
    Waiter() = default;
    // Detaches every Event still added; they stay alive and usable.
    ~Waiter();

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Blocks until any added Event is signalled (true), or the time-out in milliseconds passes
    // (false; negative means no limit). True at once when nothing is added. A failed wait
    // returns false and records the error; which Event fired is not told.
    bool wait(int timeout);

    std::size_t getNumEvents() const { return numEvents; }

private:
    std::set<Event*> events;
    std::size_t numEvents = 0;

    friend class Event;
};

} // namespace ostrel::io

#endif
