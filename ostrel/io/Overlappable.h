#ifndef OSTREL_IO_OVERLAPPABLE_H
#define OSTREL_IO_OVERLAPPABLE_H

#include "ostrel/io/EventFailable.h"

#include <memory>

namespace ostrel::io {

class Waiter;

/// The base of every object that owns an OS handle: its error code, its event factory, the Waiter
/// its pending operations park in (null: synchronous) and the handle, closed by the destructor.
class OSTREL_API Overlappable : public EventFailable {
public:
    /// Owns eventFactory and handle (null: none); operations park in waiter, or block when it is
    /// null.
    Overlappable(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter, void* handle);
    virtual ~Overlappable();

    Overlappable(const Overlappable&) = delete;
    Overlappable& operator=(const Overlappable&) = delete;

    /// The Waiter pending operations park in; null when they block.
    Waiter* getWaiter() const { return waiter; }
    /// The handle owned; null when there is none.
    void* getHandle() const { return handle; }
    /// Replaces the handle without closing the previous one.
    void setHandle(void* value) { handle = value; }
    /// Hands the handle over to the caller, leaving null.
    void* takeHandle() {
        void* taken = handle;
        handle = nullptr;
        return taken;
    }

private:
    Waiter* waiter;
    void* handle;
};

} // namespace ostrel::io

#endif
