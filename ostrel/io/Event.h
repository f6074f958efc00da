#ifndef OSTREL_IO_EVENT_H
#define OSTREL_IO_EVENT_H

#include "ostrel/Export.h"

#include <cstddef>

namespace ostrel::io {

class Completion;
class EventFailable;
class Waiter;

/// One event object, made through the factory of the EventFailable that receives its errors, and
/// added to at most one Waiter at a time.
class OSTREL_API Event {
public:
    /// Creates the event object; on failure the failable records the error (ERROR_INVALID_HANDLE
    /// when the factory left none) and the handle stays null.
    explicit Event(EventFailable* failable);
    /// Leaves the Waiter, then destroys the event object through the failable's factory.
    ~Event();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Adds this Event to waiter, leaving the Waiter it was in first.
    void addTo(Waiter& waiter);
    /// Leaves the Waiter it is in; nothing when it is in none.
    void removeFromWaiter();
    /// Polls when added to a Waiter, blocks until signalled when not.
    bool isFired() const;

    /// The event object, or null when it could not be made.
    void* getHandle() const { return handle; }
    /// The Waiter this Event is added to, or null.
    Waiter* getWaiter() const { return waiter; }
    /// The error holder whose factory made the event object.
    EventFailable* getFailable() const { return failable; }

    ///@{
    /// What Waiter::run()/runOnce() call when a wait finds this Event ready; null (the default)
    /// leaves it to the owner's completion (EventFailable::setCompletion), or to nextReady().
    void setCompletion(Completion* value) { completion = value; }
    Completion* getCompletion() const { return completion; }
    ///@}

protected:
    /// Takes over adopted, an event object of the failable's factory; creates one as the public
    /// constructor does when it is null.
    Event(EventFailable* failable, void* adopted);
    /// For a derived class that has handed the event object on: the destructor then destroys null.
    void releaseHandle() { handle = nullptr; }
    /// For a derived class that changes its event object: handle must come from the failable's
    /// factory, and the previous one must have been handed on; only while not in a Waiter.
    void adoptHandle(void* value) { handle = value; }

private:
    EventFailable* failable;
    void* handle;
    Waiter* waiter = nullptr;
    // The Event's place in its Waiter's arrays, valid while waiter is set.
    std::size_t index = 0;
    // The Event's place in its Waiter's report of the last wait, or ~0 when it is not there.
    std::size_t readySlot = ~std::size_t{0};
    // Set by an Overlapped parked with an overlapped I/O that the system holds, cleared when it
    // leaves the Waiter: only then may a wait read its completion from the record.
    bool ioInFlight = false;
    // Set by the Waiter whenever a wait finds this Event signalled (for an auto-reset event object
    // the wait has then taken the signal); only the owner clears it.
    bool signalSeen = false;
    Completion* completion = nullptr;

    friend class Waiter;
    friend class Overlapped;
};

} // namespace ostrel::io

#endif
