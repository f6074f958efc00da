// How a Waiter waits on any number of event objects.
//
// The loop's own Events live in two parallel arrays (Event pointers and their handles), and each
// Event knows its place: adding appends, removing moves the last entry into the hole, both O(1),
// and a wait hands the handle array to the system as it is, without building or allocating
// anything.
//
// Up to 64 Events (MAXIMUM_WAIT_OBJECTS) a wait is exactly one WaitForMultipleObjects on the
// loop's thread: no other thread, request or allocation.
//
// Beyond 64 the system cannot wait on all handles from one thread. The loop then keeps 63 Events
// of its own, and the others are in groups of 63. Each group has a helper thread, started the
// first time it is needed and kept until the Waiter ends, that watches it: it waits on the
// group's handles plus the group's auto-reset "stop" event, and when it sees a signalled handle
// it sets the shared auto-reset "fired" event and becomes idle. A helper that cannot be started
// for lack of resources (its thread not made, or ended before it ran) fails no wait: the loop
// then polls that group itself between 15 ms slices of its blocking step, and tries to start the
// helper again at the next wait. A wait has two steps:
//  1. Poll, when the last wait found the loop busy (it ended within the tick it began) or the
//     time-out is 0: one zero-time-out wait on the loop's own handles and "fired", then one per
//     group that no helper watches, in order, until one reports a signalled handle. A busy loop
//     finds one in the first or second, so its wait costs what a wait on 64 costs: one
//     wineserver request under Wine (measured at 1,000 Events with the first block ready), one
//     system call on Windows. The worst case, one ready handle in the last group, costs one
//     request (on Windows one system call of about a microsecond) per group: 16 at 1,000.
//  2. Block: every group that no helper watches is handed to its helper, then the loop waits on
//     its own handles and "fired".
// A helper keeps its watch across waits for as long as its group stays as it is. A loop woken by
// one of its own Events pays nothing for the groups, and one woken through a helper pays for that
// group alone, which is watched anew at the next blocking wait. So that watches stay as they are,
// a new Event goes to the loop's own share first, then to a group that no helper watches, and
// only then to a watched group, whose helper is stopped and started again at the next blocking
// wait. An Event that leaves a watched group first stops that group's helper and waits until it
// is idle, since the Event's handle may be closed next (Windows leaves undefined what a wait does
// when one of its handles is closed): no helper ever waits on a handle that has left, so neither
// closed or reused handle values nor wake-ups for Events that have left can occur.
//
// Measured under Wine 8 with another thread signalling the last Event each round (bench_wait,
// wake-<n>, medians of 3 runs): 16,800 wake-ups per second at 64 Events (raw
// WaitForMultipleObjects 17,800), 9,100 at 256 and 9,100 at 1,000; single runs move between
// 5,000 and 12,800, as the loop's poll or the helper sees the signal first. Helpers that all
// began and ended their watch with each wait, this design's forerunner, gave 5,900 and 2,100:
// every wake-up then cost N/63 + 3 requests under Wine, and on Windows a thread switch per
// helper. Here a wake-up through a helper costs the group's poll, its new watch and "fired", and
// on Windows two thread switches (the helper's and the loop's) where a wake-up by the loop's own
// Events costs one.
//
// A helper that saw a handle may have taken the signal of an auto-reset event (a WakeUp's) that
// the loop has not yet looked for: "fired" then stays set until the loop's next wait, which ends
// at once, so that the loop looks again; and no helper is given its group again while a report
// waits, since a handle still signalled would be reported twice and end a later wait for
// nothing. A zero-time-out wait that finds nothing first stops every helper and waits until they
// are idle, since one may have just taken a signal that the loop itself set: false then means
// that nothing was seen. A longer wait that runs out of time leaves the helpers watching; it
// takes their reports and polls every group once more, which finds what is still signalled, so
// an idle loop that waits with a time-out pays one poll per group and time-out, not a stop and
// start of every helper. (A handle signalled just as the time runs out may be reported only
// after it: the next wait then ends at once.) Falling back to 64 Events or fewer while some are
// still in groups, the loop stops the helpers and waits on all of them itself. The hand-over
// uses a slim lock and condition variables, which block in the process (no request under Wine 8).
//
// Where the time goes in a busy loop beyond the limit, traced under Wine with one loop serving
// 256 or 1,000 TCP or pipe connections doing ping-pong (clients on other threads): the loop's
// thread makes no wait at all while the exchange runs (no poll, no blocking step over 4,000
// round trips), since each pass over its connections takes long enough for new completions to
// arrive. Its cost per echo is the I/O calls themselves (for TCP: receive and send, each with the
// request for its direct result and one for the socket's descriptor, which Wine does not cache)
// and, when a read is left in flight, the completion's delivery (a signal when the thread is
// busy, then three requests). A loop that reads again only in its next pass finds the bytes there
// and saves that delivery: 14.0 to 12.0 requests per round trip (TCP, N = 1,000), 12.6 to 11.2
// (pipes), 20 to 38% more round trips per second. So rotating the poll's first block changes
// nothing measurable there; what helps a loop that waits between a few completions scattered
// over many Events is the helpers' keeping their watch, above.
//
// Weighed and not taken: thread-pool waits (RegisterWaitForSingleObject) cost a registration per
// park and per collection; a completion port serves only overlapped I/O, not the other event
// objects a loop waits on, and under Wine costs one request per dequeued packet.
//
// A limited wait keeps its deadline on GetTickCount64, so across the poll and the blocking step it
// ends within a clock tick of the time-out, as a single system wait does.
#include "ostrel/io/_win32/Waiter.h"

#include "ostrel/io/Event.h"

#include <algorithm>
#include <windows.h>

namespace ostrel::io {

namespace {

// The loop's own Events while some are in groups; the loop's blocking wait adds "fired".
constexpr std::size_t ownShare = MAXIMUM_WAIT_OBJECTS - 1;
// A helper's group: its Events plus its "stop" event.
constexpr std::size_t groupSize = MAXIMUM_WAIT_OBJECTS - 1;

} // namespace

// The helper threads of one Waiter, one per group of Events, and their hand-over. Fields marked
// "lock" are guarded by lock; the loop alone uses the others, except a Group's wait list, which
// its helper reads only while watching, and the loop writes only while it is not.
struct Waiter::Helpers {
    struct Group {
        Helpers* shared = nullptr;
        std::size_t index = 0;
        // The Events in the group; an Event's index is 64 + index * groupSize + its slot.
        Event* events[groupSize] = {};
        HANDLE handles[groupSize] = {};
        std::size_t count = 0;
        // Added to while watched: the helper does not watch the new Event's handle.
        bool dirty = false;
        HANDLE thread = nullptr;
        HANDLE stop = nullptr; // auto-reset: ends the helper's wait
        DWORD waitCount = 0;
        HANDLE waitList[MAXIMUM_WAIT_OBJECTS] = {};         // "stop", then a copy of handles
        CONDITION_VARIABLE armed = CONDITION_VARIABLE_INIT; // helper: a new arming
        bool watching = false;                              // lock: armed and not yet idle again
        bool stopping = false;                              // lock: "stop" was set
        unsigned long long arming = 0;                      // lock: counts the armings
        unsigned long long seen = 0;                        // helper: the last arming taken
    };

    Helpers() = default;
    ~Helpers() { end(); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Ends every helper thread and closes the event objects; the groups stay for the detaching.
    void end() {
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

    // Starts group's helper watching the group's Events. False with the error on failure, and
    // false with no error while a helper's report waits for the loop: the loop must look first,
    // or a helper whose handle is still signalled would report it a second time.
    bool arm(Group& g, DWORD& error) {
        if (g.stop == nullptr) {
            g.stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            if (g.stop == nullptr) {
                error = GetLastError();
                return false;
            }
        }
        if (g.thread == nullptr) {
            g.thread = CreateThread(nullptr, 64 * 1024, run, &g, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                    nullptr);
            if (g.thread == nullptr) {
                error = GetLastError();
                return false;
            }
            // A thread can be made and then end before it runs: under Wine, when the wineserver
            // has no descriptor left for the new thread's own. The helper sets "stop" once as it
            // starts; a group whose thread ended first has no helper.
            HANDLE starting[2] = {g.stop, g.thread};
            const DWORD r = WaitForMultipleObjects(2, starting, FALSE, INFINITE);
            if (r != WAIT_OBJECT_0) {
                error = r == WAIT_FAILED ? GetLastError() : ERROR_NO_SYSTEM_RESOURCES;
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

    // Ends the watch of the given groups (all when only is null) and returns once their helpers
    // are idle; true when a helper saw a handle since the loop last took "fired".
    bool stop(Group* only) {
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

    // Clears the helpers' reports once the loop has taken "fired", or takes "fired" itself when
    // it has not; returns a helper's failure, or 0.
    DWORD takeReports(bool firedTaken) {
        AcquireSRWLockExclusive(&lock);
        const bool reported = reports > 0;
        reports = 0;
        const DWORD e = error;
        error = 0;
        ReleaseSRWLockExclusive(&lock);
        if (reported && !firedTaken)
            WaitForSingleObject(fired, 0);
        return e;
    }

    bool hasReports() {
        AcquireSRWLockExclusive(&lock);
        const bool reported = reports > 0;
        ReleaseSRWLockExclusive(&lock);
        return reported;
    }

    // Whether group g's helper is watching it; a helper that saw a handle ends its own watch.
    bool isWatching(const Group& g) {
        AcquireSRWLockExclusive(&lock);
        const bool w = g.watching;
        ReleaseSRWLockExclusive(&lock);
        return w;
    }

    // Makes sure one group has room for needed more Events.
    void makeRoom(std::size_t needed) {
        for (const auto& g : groups)
            if (g->count + needed <= groupSize)
                return;
        auto g = std::make_unique<Group>();
        g->shared = this;
        g->index = groups.size();
        groups.push_back(std::move(g));
    }

    // Puts event into a group with room, one whose helper is not watching first, so that
    // watches stay as they are.
    void place(Event* event) {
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

    static DWORD WINAPI run(void* parameter);

    HANDLE fired = nullptr; // auto-reset: a helper saw a signalled handle
    std::vector<std::unique_ptr<Group>> groups;
    std::size_t inGroups = 0; // Events in groups

    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE idle = CONDITION_VARIABLE_INIT; // loop: a helper stopped watching
    std::size_t reports = 0;                           // lock: helpers that set "fired"
    DWORD error = 0;                                   // lock: a helper's failed wait
    bool quit = false;                                 // lock
};

DWORD WINAPI Waiter::Helpers::run(void* parameter) {
    auto& g = *static_cast<Group*>(parameter);
    Helpers& shared = *g.shared;
    SetEvent(g.stop); // started: see arm()
    for (;;) {
        AcquireSRWLockExclusive(&shared.lock);
        while (!shared.quit && g.arming == g.seen)
            SleepConditionVariableSRW(&g.armed, &shared.lock, INFINITE, 0);
        if (shared.quit) {
            // An arming not taken up ends here too, so that no one waits for it to stop.
            g.watching = false;
            ReleaseSRWLockExclusive(&shared.lock);
            WakeAllConditionVariable(&shared.idle);
            return 0;
        }
        g.seen = g.arming;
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
            ++shared.reports;
            SetEvent(shared.fired);
        }
        g.stopping = false;
        g.watching = false;
        ReleaseSRWLockExclusive(&shared.lock);
        WakeAllConditionVariable(&shared.idle);
    }
}

Waiter::Waiter() = default;

Waiter::~Waiter() {
    if (helpers)
        helpers->end();
    timerQueue.reset();
    while (!events.empty())
        events.back()->removeFromWaiter();
    if (helpers)
        for (const auto& g : helpers->groups)
            while (g->count > 0)
                g->events[g->count - 1]->removeFromWaiter();
    helpers.reset();
}

void Waiter::add(Event* event) {
    const bool grouping = helpers && helpers->inGroups > 0;
    if (events.size() < (grouping ? ownShare : MAXIMUM_WAIT_OBJECTS)) {
        // Both arrays grow before either changes, so that an allocation failure leaves them alike.
        if (events.capacity() < MAXIMUM_WAIT_OBJECTS || handles.capacity() < MAXIMUM_WAIT_OBJECTS) {
            events.reserve(MAXIMUM_WAIT_OBJECTS);
            handles.reserve(MAXIMUM_WAIT_OBJECTS);
        }
        event->index = events.size();
        events.push_back(event);
        handles.push_back(event->getHandle());
        numEvents += 1;
        return;
    }
    if (!helpers)
        helpers = std::make_unique<Helpers>();
    Helpers& h = *helpers;
    // The 65th Event: the loop's own share shrinks to leave room for "fired".
    const bool shrink = events.size() > ownShare;
    h.makeRoom(shrink ? 2 : 1);
    if (shrink) {
        Event* moved = events.back();
        events.pop_back();
        handles.pop_back();
        h.place(moved);
    }
    h.place(event);
    numEvents += 1;
}

void Waiter::remove(Event* event) {
    const std::size_t i = event->index;
    if (i < MAXIMUM_WAIT_OBJECTS) {
        Event* last = events.back();
        events[i] = last;
        handles[i] = handles.back();
        last->index = i;
        events.pop_back();
        handles.pop_back();
        return;
    }
    Helpers& h = *helpers;
    Helpers::Group& g = *h.groups[(i - MAXIMUM_WAIT_OBJECTS) / groupSize];
    // The Event's handle may be closed next: its helper may no longer be watching it.
    h.stop(&g);
    const std::size_t slot = (i - MAXIMUM_WAIT_OBJECTS) % groupSize;
    Event* last = g.events[g.count - 1];
    g.events[slot] = last;
    g.handles[slot] = g.handles[g.count - 1];
    last->index = i;
    g.count -= 1;
    h.inGroups -= 1;
}

bool Waiter::wait(int timeout) {
    if (numEvents == 0)
        return true;
    if (helpers && helpers->inGroups > 0) {
        if (numEvents > MAXIMUM_WAIT_OBJECTS)
            return waitBeyondLimit(timeout);
        return waitGathered(timeout);
    }
    // A helper that saw a handle before its group emptied may have taken an auto-reset event's
    // signal: the loop must look again.
    if (helpers && helpers->hasReports()) {
        const DWORD e = helpers->takeReports(false);
        if (e != 0)
            setErrorCode(e);
        return e == 0;
    }
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(numEvents), handles.data(), FALSE,
                                     timeout >= 0 ? static_cast<DWORD>(timeout) : INFINITE);
    if (r == WAIT_FAILED) {
        setErrorCode(GetLastError());
        return false;
    }
    return r != WAIT_TIMEOUT;
}

bool Waiter::waitGathered(int timeout) {
    Helpers& h = *helpers;
    // No helper may take a signal that the loop now waits for itself.
    if (h.stop(nullptr)) {
        DWORD e = h.takeReports(false);
        if (e != 0)
            setErrorCode(e);
        return e == 0;
    }
    HANDLE all[MAXIMUM_WAIT_OBJECTS];
    std::size_t n = std::copy(handles.begin(), handles.end(), all) - all;
    for (const auto& g : h.groups)
        n = std::copy(g->handles, g->handles + g->count, all + n) - all;
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(n), all, FALSE,
                                     timeout >= 0 ? static_cast<DWORD>(timeout) : INFINITE);
    if (r == WAIT_FAILED) {
        setErrorCode(GetLastError());
        return false;
    }
    return r != WAIT_TIMEOUT;
}

bool Waiter::waitBeyondLimit(int timeout) {
    Helpers& h = *helpers;
    if (h.fired == nullptr) {
        h.fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (h.fired == nullptr) {
            setErrorCode(GetLastError());
            return false;
        }
    }
    HANDLE own[MAXIMUM_WAIT_OBJECTS];
    const DWORD ownCount = static_cast<DWORD>(events.size() + 1);
    std::copy(handles.begin(), handles.end(), own);
    own[ownCount - 1] = h.fired;
    // One zero-time-out wait per group, watched ones too when all is set (a watched group needs
    // no poll before a blocking wait: its helper sees it as well). WAIT_OBJECT_0 when one
    // reported a handle, WAIT_TIMEOUT when none did, WAIT_FAILED with the error in failure.
    DWORD failure = 0;
    auto pollGroups = [&](bool all) -> DWORD {
        for (const auto& g : h.groups) {
            if (g->count == 0 || (!all && !g->dirty && h.isWatching(*g)))
                continue;
            const DWORD r =
                WaitForMultipleObjects(static_cast<DWORD>(g->count), g->handles, FALSE, 0);
            if (r == WAIT_FAILED)
                failure = GetLastError();
            if (r != WAIT_TIMEOUT)
                return r == WAIT_FAILED ? WAIT_FAILED : WAIT_OBJECT_0;
        }
        return WAIT_TIMEOUT;
    };
    // Ends the wait after the loop's own wait returned r (error: its failure).
    auto ended = [&](DWORD r, DWORD error) {
        const bool firedTaken = r == WAIT_OBJECT_0 + ownCount - 1;
        bool woken = r != WAIT_TIMEOUT && r != WAIT_FAILED;
        if (r == WAIT_TIMEOUT) {
            // A zero-time-out wait stops the helpers, since one may have just taken an
            // auto-reset event's signal that the loop itself set. Before a longer time-out ran
            // out a helper has had time to report, and a last poll finds what is still signalled.
            if (timeout == 0) {
                woken = h.stop(nullptr);
            } else {
                woken = h.hasReports();
                const DWORD p = woken ? WAIT_TIMEOUT : pollGroups(true);
                woken = woken || p == WAIT_OBJECT_0;
                if (p == WAIT_FAILED)
                    error = failure;
            }
        }
        if (firedTaken || (r == WAIT_TIMEOUT && woken)) {
            const DWORD e = h.takeReports(firedTaken);
            if (error == 0)
                error = e;
        }
        if (error != 0) {
            setErrorCode(error);
            return false;
        }
        return woken;
    };

    const bool limited = timeout >= 0;
    const unsigned long long start = GetTickCount64();
    const unsigned long long deadline =
        limited ? start + static_cast<unsigned long long>(timeout) : 0;
    if (pollFirst || timeout == 0) {
        const DWORD r = WaitForMultipleObjects(ownCount, own, FALSE, 0);
        if (r != WAIT_TIMEOUT)
            return ended(r, r == WAIT_FAILED ? GetLastError() : 0);
        const DWORD p = pollGroups(timeout == 0);
        if (p == WAIT_FAILED) {
            setErrorCode(failure);
            return false;
        }
        if (p == WAIT_OBJECT_0)
            return true;
        if (timeout == 0)
            return ended(WAIT_TIMEOUT, 0);
    }

    // Every group is watched: a group added to since its watch began is watched anew. A helper
    // that cannot be started (no thread or event for lack of resources; under Wine CreateThread
    // fails with ERROR_INVALID_HANDLE once the wineserver has no descriptor left, or the thread
    // ends before it runs) fails nothing:
    // the loop polls that group itself between short slices of its wait, and the next wait tries
    // to start the helper again.
    DWORD error = 0;
    bool unwatched = false;
    for (const auto& g : h.groups) {
        if (g->count == 0)
            continue;
        if (g->dirty)
            h.stop(g.get());
        if (!h.isWatching(*g) && !h.arm(*g, error)) {
            if (error != 0) {
                error = 0;
                unwatched = true;
                continue;
            }
            error = h.takeReports(false);
            if (error != 0)
                setErrorCode(error);
            return error == 0;
        }
    }
    DWORD r = WAIT_TIMEOUT;
    for (;;) {
        DWORD limit = INFINITE;
        if (limited) {
            const unsigned long long now = GetTickCount64();
            limit = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        }
        if (!unwatched) {
            r = WaitForMultipleObjects(ownCount, own, FALSE, limit);
            break;
        }
        const DWORD slice = 15;
        r = WaitForMultipleObjects(ownCount, own, FALSE, limit < slice ? limit : slice);
        if (r != WAIT_TIMEOUT || limit <= slice)
            break;
        const DWORD p = pollGroups(false);
        if (p == WAIT_FAILED) {
            setErrorCode(failure);
            return false;
        }
        if (p == WAIT_OBJECT_0)
            return true;
    }
    const bool woken = ended(r, r == WAIT_FAILED ? GetLastError() : 0);
    // A wait that ended within the tick it began found the loop busy: poll first next time.
    pollFirst = woken && GetTickCount64() == start;
    return woken;
}

} // namespace ostrel::io
