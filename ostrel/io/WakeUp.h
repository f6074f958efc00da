#ifndef OSTREL_IO_WAKEUP_H
#define OSTREL_IO_WAKEUP_H

#include "ostrel/io/Failable.h"

#include <functional>
#include <memory>

namespace ostrel::io {

class Waiter;

/// Lets any thread end the loop's wait. Its event object stays parked in the Waiter for the
/// WakeUp's whole life. wake() may be called from any thread; calls made before the loop looks
/// coalesce: only the first of a batch signals the event object, the others make no kernel call.
/// collect(), on the loop's thread, answers true once per batch and starts the next; it makes no
/// kernel call either, since the wait that the signal ended has already taken it. No wake() is
/// lost: one that comes after collect() has started belongs to the next batch and ends the next
/// wait. A wake() whose batch was collected after a wait that ended for another reason leaves one
/// wait ending with nothing to collect.
///
/// Lifetimes: the Waiter outlives the WakeUp, which is made, collected and destroyed on the
/// loop's thread. WakeUp::wake() itself must not race with the WakeUp's destruction; a thread that
/// may still call after that holds a Link instead (getLink(), copyable, any thread): a Link keeps
/// the event object alive on its own, and once the WakeUp is gone its wake() does nothing and
/// returns false. The last Link to go closes the event object.
class OSTREL_API WakeUp : public Failable {
    struct Shared;

public:
    /// A wake-up that stays safe to call after its WakeUp is destroyed.
    class OSTREL_API Link {
    public:
        Link() = default;
        /// As WakeUp::wake(); false once the WakeUp is gone (or for a default-made Link).
        bool wake() const;

    private:
        explicit Link(std::shared_ptr<Shared> shared);
        std::shared_ptr<Shared> shared;
        friend class WakeUp;
    };

    /// Makes the event object (a failure is recorded here) and parks it in waiter.
    explicit WakeUp(Waiter& waiter);
    /// Takes the event object out of the Waiter; Links still held turn into no-ops.
    ~WakeUp();

    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    /// Wakes the loop's wait, from any thread. False when the event could not be signalled.
    bool wake();
    /// On the loop's thread: true when wake() was called since the last collect() that was true.
    bool collect();
    /// A Link that wakes this WakeUp's loop for as long as the WakeUp exists.
    Link getLink() const { return Link(shared); }

    /// What Waiter::nextReady gives when a wait finds this WakeUp signalled; null by default.
    void setContext(void* value);
    /// The context given by setContext(), or null.
    void* getContext() const;

    /// Has Waiter::run()/runOnce() call handler on the loop's thread once per batch of wake()
    /// calls (collect() is then taken for it); an empty handler goes back to collect().
    void setHandler(std::function<void()> handler);

private:
    struct Handled;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<Handled> handled;
};

} // namespace ostrel::io

#endif
