// How a Waiter waits on more than 64 Events.
//
// The system cannot wait on more than 64 handles (MAXIMUM_WAIT_OBJECTS) from one thread. Beyond
// 64 the loop keeps 63 Events of its own, and the others are in groups of 63. Each group has a
// helper thread, started the first time it is needed and kept until the Waiter ends, that
// watches it: it waits on the group's handles plus the group's auto-reset "stop" event, and when
// it sees a signalled handle it records which Event that is, sets the shared auto-reset "fired"
// event and becomes idle. The loop reports the Events the helpers recorded, so it never polls a
// group to learn what a helper saw. A helper that cannot be started for lack of resources (its
// thread not made, or ended before it ran) fails no wait: the loop then polls that group itself
// between 15 ms slices of its wait, and tries to start the helper again at the next wait.
//
// A wait with a time-out other than 0 first hands every group that no helper watches (its helper
// reported, or it is new) to its helper, and a group added to during its watch is stopped and
// handed over anew; handing over is a slim lock and a condition variable, which block in the
// process (no request under Wine 8). Then the loop waits on "fired" and its own handles, "fired"
// first so that a helper's report is never hidden by an Event of its own that stays signalled,
// and its own handles from the place after the Event it last reported. A helper keeps its watch
// across waits for as long as its group stays as it is, so a loop woken by one of its own Events
// pays nothing for the groups, and one woken through a helper pays for that group's new watch
// alone. A busy loop's wait costs one system wait, as at 64 Events or fewer.
//
// A wait with a time-out of 0 hands nothing over: it looks at "fired" and its own handles, then at
// every group in turn with a zero-time-out wait of its own (a helper just handed a group may not
// have looked yet), until one finds a signalled handle, so it costs up to one system wait per
// group. When none does, it stops every helper and waits until they are idle, since one may have
// just taken a signal that the loop itself set: false then means that nothing was seen.
//
// So that watches stay as they are, a new Event goes to the loop's own share first, then to a
// group that no helper watches, and only then to a watched group, which is watched anew at the
// next wait. An Event that leaves a watched group first stops that group's helper and waits until
// it is idle, since the Event's handle may be closed next (Windows leaves undefined what a wait
// does when one of its handles is closed): no helper ever waits on a handle that has left, so
// neither closed or reused handle values nor reports of Events that have left can occur (a report
// recorded for the leaving Event is dropped).
//
// A helper that saw a handle may have taken the signal of an auto-reset event (a WakeUp's) that
// the loop has not yet looked for: "fired" then stays set until the loop's next wait, which ends
// at once with the helper's report, and no helper is given its group again while a report waits,
// since a handle still signalled would be reported twice and end a later wait for nothing (that
// wait ends with the reports instead). A limited wait that runs out of time leaves the helpers
// watching; it takes their reports and polls every group once more, which finds what is still
// signalled, so an idle loop that waits with a time-out pays one poll per group and time-out, not
// a stop and start of every helper. (A handle signalled just as the time runs out may be reported
// only after it: the next wait then ends at once.) A system wait that a Timer's deadline ended
// needs no such poll: the due Timer ends the wait, and what a helper sees ends the next one.
//
// An Event that a helper saw trades places with one of the loop's own, taken in turn: the
// helper is idle and the group unwatched, so the trade is a few stores, and an Event that fires
// again and again soon lives in the loop's own share, where a wake-up costs one system wait and
// no helper's. With one busy Event among 256 (`wake-256`), a wake-up no longer passes through a
// helper thread at all.
//
// Once the count falls back to 64 or fewer, the next wait stops every helper, takes their
// reports if they have any (that wait ends with them), and otherwise moves every grouped Event
// back into the loop's own arrays: from then on a wait is one system wait again, until the count
// passes 64 once more. Measurements are in bench/NOTES.md.
//
// Weighed and not taken: thread-pool waits (RegisterWaitForSingleObject) cost a registration per
// park and per collection; a completion port serves only overlapped I/O, not the other event
// objects a loop waits on, and under Wine costs one request per dequeued packet.
#include "ostrel/io/_win32/internal/WaiterHelpers.h"

#include "ostrel/io/Event.h"

#include <algorithm>

namespace ostrel::io {

void Waiter::Helpers::end() {
    AcquireSRWLockExclusive(&lock);
    quit = true;
    for (const auto& g : groups)
        if (g->watching && !g->stopping) {
            g->stopping = true;
            SetEvent(g->stop);
        }
    ReleaseSRWLockExclusive(&lock);
    for (const auto& g : groups) {
        if (g->thread == nullptr)
            continue;
        WakeConditionVariable(&g->armed);
        WaitForSingleObject(g->thread, INFINITE);
        CloseHandle(g->thread);
        g->thread = nullptr;
    }
    for (const auto& g : groups) {
        if (g->stop != nullptr)
            CloseHandle(g->stop);
        g->stop = nullptr;
    }
    if (fired != nullptr)
        CloseHandle(fired);
    fired = nullptr;
}

bool Waiter::Helpers::arm(Group& g, DWORD& failure) {
    if (g.stop == nullptr) {
        g.stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (g.stop == nullptr) {
            failure = GetLastError();
            return false;
        }
    }
    if (g.thread == nullptr) {
        g.thread =
            CreateThread(nullptr, 64 * 1024, run, &g, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (g.thread == nullptr) {
            failure = GetLastError();
            return false;
        }
        // A thread can be made and then end before it runs: under Wine, when the wineserver has
        // no descriptor left for the new thread's own. The helper sets "stop" once as it starts;
        // a group whose thread ended first has no helper.
        HANDLE starting[2] = {g.stop, g.thread};
        const DWORD r = WaitForMultipleObjects(2, starting, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0) {
            failure = r == WAIT_FAILED ? GetLastError() : ERROR_NO_SYSTEM_RESOURCES;
            CloseHandle(g.thread);
            g.thread = nullptr;
            return false;
        }
    }
    g.waitList[0] = g.stop;
    std::copy(g.handles, g.handles + g.count, g.waitList + 1);
    g.waitCount = static_cast<DWORD>(g.count + 1);
    AcquireSRWLockExclusive(&lock);
    const bool reported = reports > 0;
    if (!reported) {
        g.watching = true;
        ++g.arming;
    }
    ReleaseSRWLockExclusive(&lock);
    if (reported)
        return false;
    g.dirty = false;
    WakeConditionVariable(&g.armed);
    return true;
}

bool Waiter::Helpers::stop(Group* only) {
    AcquireSRWLockExclusive(&lock);
    for (const auto& g : groups) {
        if ((only == nullptr || g.get() == only) && g->watching && !g->stopping) {
            g->stopping = true;
            SetEvent(g->stop);
        }
    }
    for (const auto& g : groups)
        while ((only == nullptr || g.get() == only) && g->watching)
            SleepConditionVariableSRW(&idle, &lock, INFINITE, 0);
    const bool reported = reports > 0;
    ReleaseSRWLockExclusive(&lock);
    return reported;
}

DWORD Waiter::Helpers::takeReports(bool firedTaken, Waiter& w) {
    AcquireSRWLockExclusive(&lock);
    const bool reported = reports > 0;
    reports = 0;
    const DWORD e = error;
    error = 0;
    for (const auto& g : groups) {
        if (g->seen != nullptr) {
            w.report(g->seen);
            if (w.numEvents > MAXIMUM_WAIT_OBJECTS)
                promote(w, *g, g->seen);
        }
        g->seen = nullptr;
    }
    ReleaseSRWLockExclusive(&lock);
    if (reported && !firedTaken)
        WaitForSingleObject(fired, 0);
    return e;
}

void Waiter::Helpers::promote(Waiter& w, Group& g, Event* event) {
    // g's helper saw event and is idle: the group's arrays are the loop's until the next watch.
    const std::size_t i = event->index;
    const std::size_t slot = (i - MAXIMUM_WAIT_OBJECTS) % groupSize;
    if (w.events.size() < ownShare) {
        takeOut(g, i);
        w.appendOwn(event);
        return;
    }
    const std::size_t n = w.events.size();
    if (hand >= n)
        hand = 0;
    const std::size_t k = hand++;
    Event* out = w.events[k];
    out->index = i;
    g.events[slot] = out;
    g.handles[slot] = w.handles[k];
    event->index = k;
    w.events[k] = event;
    w.handles[k] = w.handles[n + k] = event->getHandle();
}

bool Waiter::Helpers::hasReports() {
    AcquireSRWLockExclusive(&lock);
    const bool reported = reports > 0;
    ReleaseSRWLockExclusive(&lock);
    return reported;
}

bool Waiter::Helpers::isWatching(const Group& g) {
    AcquireSRWLockExclusive(&lock);
    const bool w = g.watching;
    ReleaseSRWLockExclusive(&lock);
    return w;
}

void Waiter::Helpers::makeRoom(std::size_t needed) {
    for (const auto& g : groups)
        if (g->count + needed <= groupSize)
            return;
    auto g = std::make_unique<Group>();
    g->shared = this;
    g->index = groups.size();
    groups.push_back(std::move(g));
}

void Waiter::Helpers::place(Event* event) {
    Group* target = nullptr;
    bool watched = true;
    AcquireSRWLockExclusive(&lock);
    for (const auto& g : groups) {
        if (g->count == groupSize)
            continue;
        if (!g->watching) {
            target = g.get();
            watched = false;
            break;
        }
        if (target == nullptr)
            target = g.get();
    }
    ReleaseSRWLockExclusive(&lock);
    Group& g = *target;
    if (watched)
        g.dirty = true;
    event->index = MAXIMUM_WAIT_OBJECTS + g.index * groupSize + g.count;
    g.events[g.count] = event;
    g.handles[g.count] = event->getHandle();
    g.count += 1;
    inGroups += 1;
}

void Waiter::Helpers::remove(Event* event) {
    const std::size_t i = event->index;
    Group& g = *groups[(i - MAXIMUM_WAIT_OBJECTS) / groupSize];
    // The Event's handle may be closed next: its helper may no longer be watching it.
    stop(&g);
    // The helper is idle: its report can be changed without the lock.
    if (g.seen == event)
        g.seen = nullptr;
    takeOut(g, i);
}

void Waiter::Helpers::takeOut(Group& g, std::size_t i) {
    const std::size_t slot = (i - MAXIMUM_WAIT_OBJECTS) % groupSize;
    Event* last = g.events[g.count - 1];
    g.events[slot] = last;
    g.handles[slot] = g.handles[g.count - 1];
    last->index = i;
    g.count -= 1;
    inGroups -= 1;
}

DWORD WINAPI Waiter::Helpers::run(void* parameter) {
    auto& g = *static_cast<Group*>(parameter);
    Helpers& shared = *g.shared;
    SetEvent(g.stop); // started: see arm()
    for (;;) {
        AcquireSRWLockExclusive(&shared.lock);
        while (!shared.quit && g.arming == g.taken)
            SleepConditionVariableSRW(&g.armed, &shared.lock, INFINITE, 0);
        if (shared.quit) {
            // An arming not taken up ends here too, so that no one waits for it to stop.
            g.watching = false;
            ReleaseSRWLockExclusive(&shared.lock);
            WakeAllConditionVariable(&shared.idle);
            return 0;
        }
        g.taken = g.arming;
        ReleaseSRWLockExclusive(&shared.lock);

        // waitList[0] is "stop": the lowest index wins, so a stopped helper reports nothing.
        const DWORD r = WaitForMultipleObjects(g.waitCount, g.waitList, FALSE, INFINITE);
        const DWORD e = r == WAIT_FAILED ? GetLastError() : 0;
        AcquireSRWLockExclusive(&shared.lock);
        if (r != WAIT_OBJECT_0) {
            // A stop that came too late is taken back, or it would end the next watch at once.
            if (g.stopping)
                WaitForSingleObject(g.stop, 0);
            if (e != 0 && shared.error == 0)
                shared.error = e;
            const DWORD k = r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + g.waitCount
                                ? r - WAIT_ABANDONED_0
                                : r - WAIT_OBJECT_0;
            if (e == 0 && k >= 1 && k < g.waitCount)
                g.seen = g.events[k - 1];
            ++shared.reports;
            SetEvent(shared.fired);
        }
        g.stopping = false;
        g.watching = false;
        ReleaseSRWLockExclusive(&shared.lock);
        WakeAllConditionVariable(&shared.idle);
    }
}

bool Waiter::gather(Outcome& outcome) {
    Helpers& h = *helpers;
    // No helper may take a signal that the loop now waits for itself.
    if (h.stop(nullptr)) {
        const DWORD e = h.takeReports(false, *this);
        if (e != 0)
            setErrorCode(e);
        outcome = e == 0 ? Outcome::ready : Outcome::failed;
        return false;
    }
    for (const auto& g : h.groups) {
        for (std::size_t k = 0; k < g->count; ++k)
            appendOwn(g->events[k]);
        g->count = 0;
        g->dirty = false;
    }
    h.inGroups = 0;
    return true;
}

Waiter::Outcome Waiter::waitBeyondLimit(unsigned long limit, bool last) {
    Helpers& h = *helpers;
    if (h.fired == nullptr) {
        h.fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (h.fired == nullptr) {
            setErrorCode(GetLastError());
            return Outcome::failed;
        }
    }
    // "fired" first, so that a helper's report is never hidden by an Event of the loop's own
    // that stays signalled; then the loop's own handles from where the last report left off.
    const std::size_t n = events.size();
    if (rotation >= n)
        rotation = 0;
    HANDLE own[MAXIMUM_WAIT_OBJECTS];
    const DWORD ownCount = static_cast<DWORD>(n + 1);
    own[0] = h.fired;
    std::copy(handles.begin() + static_cast<std::ptrdiff_t>(rotation),
              handles.begin() + static_cast<std::ptrdiff_t>(rotation + n), own + 1);
    auto reportOwn = [&](DWORD k) {
        const std::size_t i = (rotation + k - 1) % n;
        report(events[i]);
        rotation = i + 1;
    };
    // One zero-time-out wait on each group in turn, until one finds a handle: WAIT_OBJECT_0 when
    // one did (reported), WAIT_TIMEOUT when none did, WAIT_FAILED with the error in failure.
    DWORD failure = 0;
    auto pollGroup = [&](Helpers::Group& g) -> DWORD {
        if (g.count == 0)
            return WAIT_TIMEOUT;
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(g.count), g.handles, FALSE, 0);
        if (r == WAIT_FAILED) {
            failure = GetLastError();
            return WAIT_FAILED;
        }
        if (r == WAIT_TIMEOUT)
            return WAIT_TIMEOUT;
        report(g.events[r >= WAIT_ABANDONED_0 ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0]);
        return WAIT_OBJECT_0;
    };
    auto pollGroups = [&]() -> DWORD {
        for (const auto& g : h.groups) {
            const DWORD r = pollGroup(*g);
            if (r != WAIT_TIMEOUT)
                return r;
        }
        return WAIT_TIMEOUT;
    };
    // Ends the wait after the loop's own wait returned r (error: its failure).
    auto ended = [&](DWORD r, DWORD error) {
        const bool firedTaken = r == WAIT_OBJECT_0;
        bool woken = r != WAIT_TIMEOUT && r != WAIT_FAILED;
        if (woken && !firedTaken)
            reportOwn(r >= WAIT_ABANDONED_0 ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0);
        if (r == WAIT_TIMEOUT) {
            // A zero-time-out wait stops the helpers, since one may have just taken an
            // auto-reset event's signal that the loop itself set. Before a longer time-out ran
            // out a helper has had time to report, and a last poll finds what is still signalled.
            if (limit == 0) {
                woken = h.stop(nullptr);
            } else if (last) {
                woken = h.hasReports();
                const DWORD p = woken ? WAIT_TIMEOUT : pollGroups();
                woken = woken || p == WAIT_OBJECT_0;
                if (p == WAIT_FAILED)
                    error = failure;
            }
        }
        if (firedTaken || (r == WAIT_TIMEOUT && woken)) {
            const DWORD e = h.takeReports(firedTaken, *this);
            if (error == 0)
                error = e;
        }
        if (error != 0) {
            setErrorCode(error);
            return Outcome::failed;
        }
        return woken ? Outcome::ready : Outcome::timedOut;
    };

    if (limit == 0) {
        // The loop looks at every group itself: a helper may not have looked yet.
        const DWORD r = WaitForMultipleObjects(ownCount, own, FALSE, 0);
        if (r != WAIT_TIMEOUT)
            return ended(r, r == WAIT_FAILED ? GetLastError() : 0);
        const DWORD p = pollGroups();
        if (p == WAIT_FAILED) {
            setErrorCode(failure);
            return Outcome::failed;
        }
        if (p == WAIT_OBJECT_0)
            return Outcome::ready;
        return ended(WAIT_TIMEOUT, 0);
    }

    // Every group is watched: a group added to since its watch began is watched anew. The
    // groups to hand over are found under one hold of the lock.
    Helpers::Group* idle[MAXIMUM_WAIT_OBJECTS];
    DWORD error = 0;
    bool unwatched = false;
    for (std::size_t next = 0; next < h.groups.size();) {
        std::size_t found = 0;
        AcquireSRWLockExclusive(&h.lock);
        for (; next < h.groups.size() && found < MAXIMUM_WAIT_OBJECTS; ++next) {
            Helpers::Group& g = *h.groups[next];
            if (g.count > 0 && (g.dirty || !g.watching))
                idle[found++] = &g;
        }
        ReleaseSRWLockExclusive(&h.lock);
        for (std::size_t k = 0; k < found; ++k) {
            Helpers::Group& g = *idle[k];
            if (g.dirty)
                h.stop(&g);
            if (!h.isWatching(g) && !h.arm(g, error)) {
                if (error != 0) {
                    // No helper for lack of resources: the loop polls the group itself.
                    error = 0;
                    unwatched = true;
                    continue;
                }
                error = h.takeReports(false, *this);
                if (error != 0) {
                    setErrorCode(error);
                    return Outcome::failed;
                }
                return Outcome::ready;
            }
        }
    }
    // Returns at once when an Event of the loop's own is signalled or a report is there. Groups
    // left without a helper are polled between short slices of the wait; a slice that runs out
    // early only ends this wait early, and the Waiter's clock tells its caller to wait on.
    constexpr DWORD slice = 15;
    for (DWORD left = limit;;) {
        const DWORD r =
            WaitForMultipleObjects(ownCount, own, FALSE, unwatched && left > slice ? slice : left);
        if (r != WAIT_TIMEOUT || !unwatched || left <= slice)
            return ended(r, r == WAIT_FAILED ? GetLastError() : 0);
        if (left != INFINITE)
            left -= slice;
        for (const auto& g : h.groups) {
            const DWORD p = h.isWatching(*g) ? WAIT_TIMEOUT : pollGroup(*g);
            if (p == WAIT_FAILED) {
                setErrorCode(failure);
                return Outcome::failed;
            }
            if (p == WAIT_OBJECT_0)
                return Outcome::ready;
        }
    }
}

} // namespace ostrel::io
