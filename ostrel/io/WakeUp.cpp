// A wake-up is an auto-reset event object parked in the Waiter plus an in-process "pending" flag.
// The flag makes the coalescing free: only the wake() that turns it on signals the event, and
// collect() only turns it off. The event resets itself when it ends the wait that takes it (in
// the same request under Wine), so collecting needs no ResetEvent, and a signal that the loop did
// not take (its wait ended for another Event first) ends one later wait and resets then, instead
// of keeping every wait from blocking. Per batch: one SetEvent on the waking side, nothing on the
// loop's side beyond its wait, as a raw SetEvent to a waiting thread costs.
//
// The WakeUp's context (what Waiter::nextReady gives for it) is the shared block's EventFailable's.
//
// The event object and the flag live in a shared block that Links hold too, so no thread can
// signal a closed (and perhaps reused) handle value: the handle is closed when the last holder
// lets go.
#include "ostrel/io/WakeUp.h"

#include "ostrel/io/Completion.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Handler.h"
#include "ostrel/io/_win32/Waiter.h"

#include <atomic>
#include <utility>
#include <windows.h>

namespace ostrel::io {

namespace {

class AutoResetEventFactory : public EventFactory {
public:
    void* createEvent() override { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }
};

} // namespace

struct WakeUp::Shared {
    bool wake() {
        // Without an event object nothing could be signalled, now or by a wake() that finds
        // another one pending.
        if (!alive.load(std::memory_order_acquire) || event.getHandle() == nullptr)
            return false;
        if (pending.exchange(true, std::memory_order_acq_rel))
            return true;
        if (failable.getEventFactory()->setEvent(event.getHandle()))
            return true;
        pending.store(false, std::memory_order_release);
        return false;
    }

    EventFailable failable{std::make_unique<AutoResetEventFactory>()};
    Event event{&failable};
    std::atomic<bool> pending{false};
    std::atomic<bool> alive{true};
};

WakeUp::Link::Link(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}

bool WakeUp::Link::wake() const {
    return shared && shared->wake();
}

WakeUp::WakeUp(Waiter& waiter) : shared(std::make_shared<Shared>()) {
    if (shared->failable.failed())
        setErrorCode(shared->failable.getErrorCode());
    else
        shared->event.addTo(waiter);
}

WakeUp::~WakeUp() {
    shared->alive.store(false, std::memory_order_release);
    shared->event.removeFromWaiter();
    shared->event.setCompletion(nullptr);
}

bool WakeUp::wake() {
    return shared->wake();
}

void WakeUp::setContext(void* value) {
    shared->failable.setContext(value);
}

void* WakeUp::getContext() const {
    return shared->failable.getContext();
}

struct WakeUp::Handled final : Completion {
    explicit Handled(WakeUp& w) : w(w) {}
    void complete() override {
        if (w.collect())
            handler();
    }
    WakeUp& w;
    Handler<> handler;
};

void WakeUp::setHandler(std::function<void()> handler) {
    if (!handled)
        handled = std::make_unique<Handled>(*this);
    const bool on = static_cast<bool>(handler);
    handled->handler.set(std::move(handler));
    shared->event.setCompletion(on ? handled.get() : nullptr);
}

bool WakeUp::collect() {
    return shared->pending.exchange(false, std::memory_order_acq_rel);
}

} // namespace ostrel::io
