#ifndef OSTREL_IO_COMPLETION_H
#define OSTREL_IO_COMPLETION_H

#include "ostrel/Export.h"

#include <cstddef>

namespace ostrel::io {

class Waiter;

/// What Waiter::run() and Waiter::runOnce() call for an operation that has something to report:
/// an Event or Timer that a wait found ready and that names it (Event::setCompletion,
/// Timer::setCompletion, EventFailable::setCompletion for every Event and Timer of an owner), or
/// a completion that the operation put off to the loop with Waiter::post(). The library's objects
/// that take handlers implement it; an application rarely needs to.
///
/// One thread: the loop's. Destroying a Completion takes it out of the loop's queue, so a
/// destroyed one is never called.
class OSTREL_API Completion {
public:
    /// Applies what the operation has found; called on the loop's thread, from run()/runOnce()
    /// only. It may be called when nothing has changed (an owner's Events reported together, a
    /// report that another handler made stale) and must then do nothing.
    virtual void complete() = 0;

    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

protected:
    Completion() = default;
    /// Leaves the loop's queue.
    ~Completion();

private:
    static constexpr std::size_t notQueued = ~std::size_t{0};

    Waiter* postedTo = nullptr;
    std::size_t postedSlot = notQueued;
    // The turn of the loop in which a report last led here: one call per turn for an owner.
    unsigned long long turn = 0;

    friend class Waiter;
};

} // namespace ostrel::io

#endif
