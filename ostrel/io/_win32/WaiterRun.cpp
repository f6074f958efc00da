// The loop on handlers: Waiter::run(), runOnce() and stop().
//
// A program may drive its Waiter in two ways, and both stay valid side by side: call every
// operation again after wait() (or serve what nextReady() gives), or give operations handlers
// and let run()/runOnce() call them. This file is the second; it adds nothing to wait() itself,
// so a program of the first kind makes exactly the calls it made before.
//
// Who is called. Every Event and Timer may name a Completion: its own (Event::setCompletion,
// Timer::setCompletion) or, when it has none, its owner's (EventFailable::setCompletion; for a
// Timer, the owner it reports for, Timer::setContextOwner). The library's objects that take
// handlers set these: a stream that keeps reading names its reading buffer's Completion on the
// buffer's Overlapped, an acceptor with a handler names itself on its server, and so on. An
// operation that learns its result inside the caller's own call (a read that completed at once,
// an accept started from a handler) does not call its handler there: it posts its Completion
// (post()), and the loop calls it in the coming turn.
//
// One turn (runOnce):
// 1. The wait. wait() with the caller's time-out, or with none at all when completions are
//    posted: then the turn does not wait unless the turn before did not either, so that posted
//    work (a connection that read its fill and gave up its turn) can delay the Events by one
//    turn at most. The wait marks the due Timers and reports them, the signalled Events and the
//    parked transfers whose records say they have completed (Waiter.cpp).
// 2. The report, in its order: every entry that names a Completion leaves the report and its
//    Completion is called, one owner once per turn however many of its Events were reported.
//    Entries that name none stay for nextReady().
// 3. The posted completions, those posted before this phase began, in the order of posting;
//    what they post runs in the next turn. This is where a connection that has had its share
//    comes back: a stream delivers at most a bounded number of buffers per turn (as an acceptor
//    takes a bounded number of clients) and posts itself for the rest, so one that floods
//    cannot hold the loop.
//
// Ownership. The Waiter owns nothing it calls: posted and reported objects are plain pointers,
// and each knows its place (Event::readySlot, Timer::readySlot, Completion::postedSlot), so an
// object destroyed or taken out before its turn clears its place in O(1) and is never called.
// That is what lets a handler end any connection, its own or another one reported in the same
// pass: the other's entries vanish from the report and the queue with it. Its own: a handler is
// held in a Handler (Handler.h), which moves the function onto the stack for the call and tells
// the calling Completion when its object was destroyed meanwhile; the Completion then returns at
// once, touching nothing of it. No user liveness check, no deferred free list.
//
// A handler may start, cancel and destroy operations, post, and call stop(); it must not wait on
// this Waiter (a nested wait replaces the report, and the rest of it is then left unserved) nor
// call run()/runOnce(), which refuse.
//
// Cancelling. An operation's cancel() ends its transfer on the spot: CancelIoEx, then the
// blocking GetOverlappedResult that returns once the system has let go of the record and the
// buffer (Overlapped::cancel), so nothing the system may still write is freed or reused. A
// transfer that completed before the cancel took effect is kept as completed: bytes that had
// arrived are delivered (a stream's reading handler gets them in the next turn), a connection
// that came is accepted. A deadline is a Timer of the operation, in this Waiter's heap: met, it
// costs nothing but the heap's O(log n) in the process; passed, it cancels as above and the
// operation reports ERROR_TIMEOUT.
//
// stop() may come from any thread: it raises a flag and wakes the loop through a WakeUp that the
// first turn makes and keeps parked (the flag is read after the WakeUp is published and before
// each wait, so a stop() from another thread is never lost).
#include "ostrel/io/_win32/Waiter.h"

#include "ostrel/io/Completion.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

namespace ostrel::io {

namespace {

constexpr std::size_t notReported = ~std::size_t{0};

} // namespace

Completion::~Completion() {
    if (postedTo != nullptr)
        postedTo->unpost(*this);
}

void Waiter::post(Completion& c) {
    if (c.postedTo == this)
        return;
    c.postedTo = this;
    c.postedSlot = posted.size();
    posted.push_back(&c);
}

void Waiter::unpost(Completion& c) {
    if (c.postedTo != this)
        return;
    posted[c.postedSlot] = nullptr;
    c.postedTo = nullptr;
    c.postedSlot = Completion::notQueued;
}

void Waiter::stop() {
    stopRequested.store(true);
    if (WakeUp* w = stopWake.load())
        w->wake();
}

bool Waiter::makeStopper() {
    if (stopper)
        return true;
    auto w = std::make_unique<WakeUp>(*this);
    if (w->failed()) {
        setErrorCode(w->getErrorCode());
        return false;
    }
    // The handler takes the wake-up, so that the next stop() signals again.
    w->setHandler([] {});
    stopWake.store(w.get());
    stopper = std::move(w);
    return true;
}

bool Waiter::run() {
    if (dispatching)
        return false;
    for (;;) {
        if (stopRequested.exchange(false))
            return true;
        const std::size_t own = stopper ? 1 : 0;
        if (numEvents <= own && (!timerQueue || timerQueue->empty()) && posted.empty())
            return true;
        if (!runOnce(-1))
            return false;
    }
}

bool Waiter::runOnce(int timeoutMs) {
    if (dispatching || failed() || !makeStopper())
        return false;
    ++turn;
    if (!posted.empty() && !waitSkipped) {
        clearReport();
        waitSkipped = true;
    } else {
        waitSkipped = false;
        const bool polled = !posted.empty() || stopRequested.load();
        if (!wait(polled ? 0 : timeoutMs) && failed())
            return false;
    }
    dispatching = true;
    dispatchReported();
    dispatchPosted();
    dispatching = false;
    return true;
}

Completion* Waiter::completionOf(const Ready& entry) {
    if (entry.event != nullptr)
        return entry.event->completion != nullptr ? entry.event->completion
                                                  : entry.event->getFailable()->getCompletion();
    if (entry.timer == nullptr)
        return nullptr;
    if (entry.timer->completion != nullptr)
        return entry.timer->completion;
    return entry.timer->contextOwner != nullptr ? entry.timer->contextOwner->getCompletion()
                                                : nullptr;
}

void Waiter::dispatchReported() {
    const unsigned long long report = reports;
    // By index: a handler that adds Events may grow the list.
    for (std::size_t i = readyTaken; i < ready.size() && reports == report; ++i) {
        Completion* c = completionOf(ready[i]);
        if (c == nullptr)
            continue;
        if (ready[i].event != nullptr)
            ready[i].event->readySlot = notReported;
        else
            ready[i].timer->readySlot = notReported;
        ready[i] = Ready{nullptr, nullptr};
        if (c->turn == turn)
            continue;
        c->turn = turn;
        c->complete();
    }
}

void Waiter::dispatchPosted() {
    const std::size_t due = posted.size();
    for (std::size_t i = 0; i < due; ++i) {
        Completion* c = posted[i];
        if (c == nullptr)
            continue;
        posted[i] = nullptr;
        c->postedTo = nullptr;
        c->postedSlot = Completion::notQueued;
        c->complete();
    }
    std::size_t kept = 0;
    for (std::size_t i = due; i < posted.size(); ++i) {
        if (posted[i] == nullptr)
            continue;
        posted[kept] = posted[i];
        posted[kept]->postedSlot = kept;
        ++kept;
    }
    posted.resize(kept);
}

} // namespace ostrel::io
