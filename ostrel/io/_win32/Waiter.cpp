// How a Waiter waits, and how it says what it found.
//
// The loop's own Events live in two parallel arrays (Event pointers and their handles), and each
// Event knows its place: adding appends, removing moves the last entry into the hole, both O(1)
// in the Events' count (the handle array is kept twice over, so a change also rewrites the copy
// of at most 64 handles). Up to 64 Events (MAXIMUM_WAIT_OBJECTS) a wait is exactly one
// WaitForMultipleObjects on the loop's thread: no other thread, request or allocation. Beyond 64
// the Waiter has helper threads watching groups of Events (WaiterHelpers.cpp).
//
// The report. A wait remembers what it found ready, and nextReady() hands it out: the Event at
// the index the system wait returned, the Event each helper saw, every Timer found due, and the
// parked transfers found completed (below). Each entry is an Event or Timer pointer, and each of
// them knows its slot in the list, so one that leaves the Waiter, or a Timer that is re-armed,
// cancelled, collected by expired() or destroyed, clears its slot in O(1) and is never given out;
// an object already in the list is not added again; the next wait clears what was not taken.
// What the loop is given is the context of the object's owner (the EventFailable of an Event,
// the Timer itself), set by the caller: serving a report costs O(reported). The list's room is
// reserved as Events are added and Timers made, so a wait allocates nothing.
//
// Completed transfers. The system names one signalled handle per wait, so a loop that served
// only that would pay one system wait (one request under Wine) per completion, where a loop that
// calls every operation after a wait collects each finished one from its OVERLAPPED record in the
// process. So once a wait has found something (not after a time-out, nor when only Timers ended
// it), it also reads the record of every parked Event that carries an overlapped read, write or
// pipe connect, in the loop's own share and in the groups, and reports those no longer
// STATUS_PENDING: a memory read each, no request. Only Events that their owner parked with
// parkInFlight() are read (the mark goes when the Event leaves): a TCP acceptor's or connector's
// record carries an event selection, not I/O, and a WakeUp or a caller's Event has no record, so
// reading those would report what has not happened and make a loop spin. The reads cost
// O(parked) per wait; at 10,000 parked pipes they cost less than the waits they save (the
// figures are in bench/NOTES.md).
//
// No Event is starved: the system reports the lowest signalled index, so one Event that stays
// signalled at a low index would hide every other one. The handle array is kept twice over
// (handles[i] == handles[n + i]), and each wait starts at the place after the Event the last one
// reported, passing &handles[rotation] and the count: the Events take turns at no cost per wait.
//
// Time. The armed Timers are a heap beside the Waiter (TimerQueue); a wait bounds its system wait
// by the earliest deadline and by its own time-out, both on the performance counter, rounded up
// to the next millisecond. When the system wait times out, the wait reads the counter again: due
// Timers end it (true), a passed time-out ends it (false), and anything else (a system wait that
// ended early, which Windows allows by up to a clock tick) waits again for the rest. A Timer
// that is due when a wait begins ends it with no system call at all; so that Timers due at every
// wait cannot hide the Events, a wait that follows one that returned without looking at them
// polls them first (one zero-time-out wait).
//
// Who counts: the Waiter alone changes numEvents, in add() and remove(), and remove() holds the
// assertion that the count never falls below zero.
#include "ostrel/io/_win32/Waiter.h"

#include "ostrel/io/Completion.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"
#include "ostrel/io/_win32/internal/WaiterHelpers.h"

#include <algorithm>
#include <cassert>
#include <windows.h>

namespace ostrel::io {

namespace {

constexpr std::size_t notReported = ~std::size_t{0};

} // namespace

Waiter::Waiter() = default;

Waiter::~Waiter() {
    for (Completion* c : posted)
        if (c != nullptr)
            c->postedTo = nullptr;
    if (helpers)
        helpers->end();
    while (!events.empty())
        events.back()->removeFromWaiter();
    if (helpers)
        for (const auto& g : helpers->groups)
            while (g->count > 0)
                g->events[g->count - 1]->removeFromWaiter();
    helpers.reset();
    timerQueue.reset();
}

void Waiter::appendOwn(Event* event) {
    const std::size_t n = events.size();
    event->index = n;
    events.push_back(event);
    handles.resize(2 * (n + 1));
    handles[n] = event->getHandle();
    std::copy(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(n + 1),
              handles.begin() + static_cast<std::ptrdiff_t>(n + 1));
}

void Waiter::add(Event* event) {
    // Every allocation comes before any change, so that a failure leaves the Waiter as it was.
    if (events.capacity() < MAXIMUM_WAIT_OBJECTS || handles.capacity() < 2 * MAXIMUM_WAIT_OBJECTS) {
        events.reserve(MAXIMUM_WAIT_OBJECTS);
        handles.reserve(2 * MAXIMUM_WAIT_OBJECTS);
    }
    reserveReport(1);
    const bool grouping = helpers && helpers->inGroups > 0;
    if (events.size() < (grouping ? Helpers::ownShare : MAXIMUM_WAIT_OBJECTS)) {
        appendOwn(event);
        numEvents += 1;
        return;
    }
    if (!helpers)
        helpers = std::make_unique<Helpers>();
    Helpers& h = *helpers;
    // The 65th Event: the loop's own share shrinks to leave room for "fired".
    const bool shrink = events.size() > Helpers::ownShare;
    h.makeRoom(shrink ? 2 : 1);
    if (shrink) {
        Event* moved = events.back();
        events.pop_back();
        handles.resize(2 * events.size());
        std::copy(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(events.size()),
                  handles.begin() + static_cast<std::ptrdiff_t>(events.size()));
        h.place(moved);
    }
    h.place(event);
    numEvents += 1;
}

void Waiter::remove(Event* event) {
    // clang-format off
    assert(numEvents>0);
    // clang-format on
    numEvents -= 1;
    unreport(event);
    event->ioInFlight = false;
    const std::size_t i = event->index;
    if (i >= MAXIMUM_WAIT_OBJECTS) {
        helpers->remove(event);
        return;
    }
    const std::size_t last = events.size() - 1;
    events[i] = events[last];
    events[i]->index = i;
    handles[i] = handles[last];
    events.pop_back();
    handles.resize(2 * last);
    std::copy(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(last),
              handles.begin() + static_cast<std::ptrdiff_t>(last));
}

bool Waiter::wait(int timeout) {
    ++waitCount;
    clearReport();
    auto timersArmed = [this] { return timerQueue && !timerQueue->empty(); };
    if (numEvents == 0 && !timersArmed())
        return true;
    // Neither a deadline nor a Timer: one system wait, and no clock.
    if (!timersArmed() && (timeout < 0 || timeout == 0)) {
        const Outcome o = waitEvents(timeout < 0 ? INFINITE : 0, true);
        eventsSkipped = false;
        return o == Outcome::ready;
    }
    const bool limited = timeout >= 0;
    const long long start = TimerQueue::now();
    const long long deadline = start + static_cast<long long>(limited ? timeout : 0) * 10000;
    for (bool first = true;; first = false) {
        const long long time = first ? start : TimerQueue::now();
        if (timersArmed() && timerQueue->collect(time) > 0) {
            if (numEvents > 0 && eventsSkipped) {
                eventsSkipped = false;
                return waitEvents(0, false) != Outcome::failed;
            }
            eventsSkipped = numEvents > 0;
            return true;
        }
        if (!first && limited && time >= deadline)
            return false;
        const DWORD own = limited ? TimerQueue::millisecondsUntil(deadline, time) : INFINITE;
        const DWORD limit =
            timersArmed()
                ? std::min(own, TimerQueue::millisecondsUntil(timerQueue->earliest(), time))
                : own;
        if (numEvents == 0) {
            Sleep(limit);
            continue;
        }
        const Outcome o = waitEvents(limit, limit == own);
        eventsSkipped = false;
        if (o == Outcome::failed)
            return false;
        if (o == Outcome::ready) {
            if (timersArmed())
                timerQueue->collect(TimerQueue::now());
            return true;
        }
        if (limit == 0 && timeout == 0)
            return false;
    }
}

Waiter::Outcome Waiter::waitEvents(unsigned long limit, bool last) {
    const Outcome o = waitSignalled(limit, last);
    if (o == Outcome::ready)
        reportCompleted();
    return o;
}

namespace {

bool hasCompleted(Event* event) {
    return !static_cast<Overlapped*>(event)->isInFlight();
}

} // namespace

void Waiter::reportCompleted() {
    for (Event* event : events)
        if (event->ioInFlight && hasCompleted(event))
            report(event);
    if (!helpers || helpers->inGroups == 0)
        return;
    for (const auto& g : helpers->groups)
        for (std::size_t k = 0; k < g->count; ++k)
            if (g->events[k]->ioInFlight && hasCompleted(g->events[k]))
                report(g->events[k]);
}

Waiter::Outcome Waiter::waitSignalled(unsigned long limit, bool last) {
    if (helpers && helpers->inGroups > 0) {
        if (numEvents > MAXIMUM_WAIT_OBJECTS)
            return waitBeyondLimit(limit, last);
        Outcome o = Outcome::ready;
        if (!gather(o))
            return o;
    }
    // A helper that saw a handle before its group emptied may have taken an auto-reset event's
    // signal: the loop must look again.
    if (helpers && helpers->hasReports()) {
        const DWORD e = helpers->takeReports(false, *this);
        if (e == 0)
            return Outcome::ready;
        setErrorCode(e);
        return Outcome::failed;
    }
    return waitOwn(limit);
}

Waiter::Outcome Waiter::waitOwn(unsigned long limit) {
    const std::size_t n = events.size();
    if (rotation >= n)
        rotation = 0;
    const DWORD r =
        WaitForMultipleObjects(static_cast<DWORD>(n), handles.data() + rotation, FALSE, limit);
    if (r == WAIT_FAILED) {
        setErrorCode(GetLastError());
        return Outcome::failed;
    }
    if (r == WAIT_TIMEOUT)
        return Outcome::timedOut;
    const std::size_t k = r >= WAIT_ABANDONED_0 ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0;
    const std::size_t i = (rotation + k) % n;
    report(events[i]);
    rotation = i + 1;
    return Outcome::ready;
}

bool Waiter::nextReady(void*& context) {
    while (readyTaken < ready.size()) {
        const Ready entry = ready[readyTaken++];
        if (entry.event != nullptr) {
            entry.event->readySlot = notReported;
            context = entry.event->getFailable()->getContext();
            dropIfFailed(entry.event);
            return true;
        }
        if (entry.timer != nullptr) {
            entry.timer->readySlot = notReported;
            context = entry.timer->getContext();
            return true;
        }
    }
    return false;
}

void Waiter::report(Event* event) {
    event->signalSeen = true;
    if (event->readySlot != notReported)
        return;
    event->readySlot = ready.size();
    ready.push_back(Ready{event, nullptr});
}

void Waiter::reportDue(Timer* timer) {
    if (timer->readySlot != notReported)
        return;
    timer->readySlot = ready.size();
    ready.push_back(Ready{nullptr, timer});
}

void Waiter::unreport(Event* event) {
    if (event->readySlot == notReported)
        return;
    ready[event->readySlot].event = nullptr;
    event->readySlot = notReported;
}

void Waiter::unreport(Timer* timer) {
    if (timer->readySlot == notReported)
        return;
    ready[timer->readySlot].timer = nullptr;
    timer->readySlot = notReported;
}

void Waiter::clearReport() {
    for (std::size_t i = readyTaken; i < ready.size(); ++i) {
        if (Event* event = ready[i].event) {
            event->readySlot = notReported;
            dropIfFailed(event);
        }
        if (ready[i].timer != nullptr)
            ready[i].timer->readySlot = notReported;
    }
    ready.clear();
    readyTaken = 0;
    ++reports;
}

void Waiter::dropIfFailed(Event* event) {
    // No operation of a failed owner is ever collected (every one refuses), so its signalled or
    // completed Event would end every later wait at once.
    if (event->getFailable()->failed())
        event->removeFromWaiter();
}

void Waiter::reserveReport(std::size_t more) {
    // At most one entry per Event and per Timer; grown by doubling, so adding stays O(1) on
    // average.
    const std::size_t needed = numEvents + timerCount + more;
    if (ready.capacity() < needed)
        ready.reserve(std::max(needed, 2 * ready.capacity()));
}

TimerQueue& Waiter::getTimerQueue() {
    if (!timerQueue)
        timerQueue.reset(new TimerQueue(*this));
    return *timerQueue;
}

} // namespace ostrel::io
