// How a Waiter waits on any number of event objects.
//
// The added Events live in two parallel arrays (Event pointers and their handles), and each Event
// knows its place: adding appends, removing moves the last entry into the hole, both O(1), and a
// wait hands the handle array to the system as it is, without building or allocating anything.
//
// Up to 64 Events (MAXIMUM_WAIT_OBJECTS) a wait is exactly one WaitForMultipleObjects on the
// loop's thread: no other thread, request or allocation.
//
// Beyond 64 the system cannot wait on all handles from one thread. A wait then has two steps:
//  1. Poll: one zero-time-out WaitForMultipleObjects per block of 64 handles, in array order,
//     until one reports a signalled handle. A busy loop with many operations ready finds one in
//     the first block or two, so its wait costs what a wait on 64 costs: one wineserver request
//     under Wine (measured at 1,000 Events with the first block ready), one system call on
//     Windows. That keeps the per-operation cost at a thousand Events close to the cost at 64.
//     The worst case, one ready handle in the last block, costs one request (on Windows one
//     system call of about a microsecond) per block: 16 at 1,000.
//  2. Block, when nothing was ready. Helper threads, started the first time they are needed and
//     kept until the Waiter ends, each wait on a group of 63 handles plus a shared manual-reset
//     "stop" event; the loop waits on the first 63 handles plus an auto-reset "fired" event that
//     the first helper to see a signalled handle sets. Whatever ends the loop's wait (its own
//     handle, a helper, the time-out), the loop sets "stop"; the helpers then become idle while
//     the loop goes on, and the first removal of an Event (or the next wait, or the Waiter's
//     end) waits until they are and resets "stop". A wait that runs out waits for them
//     at once, since a helper may have seen a handle just then. That costs N/63 + 3 requests
//     under Wine (measured: 18 extra requests per wake-up at 1,000 Events, 4 at 65), and on
//     Windows a thread switch per helper, paid when the loop would sleep anyway. The hand-over uses
//     a slim lock and condition variables, which block in the process (no request under Wine 8).
// A wait that had to block makes the next one skip the poll, since the helpers' own waits find a
// ready handle at once too; a wait that ended within the tick it began (a busy loop) makes the
// next one poll first again. A helper that saw a handle only after the wait had returned may
// have taken the signal of an auto-reset event (a WakeUp's): the next wait then ends at once, so
// that the loop looks again.
//
// Measured with a loop that echoes 64-byte messages over N pipes, all clients sending at once:
// 18.7 wineserver requests per echo at N = 64 and 17.4 at N = 1,000.
//
// Where the time goes in a busy loop beyond the limit, traced under Wine with one loop serving
// 256 or 1,000 TCP or pipe connections doing ping-pong (clients on 16 other threads): the loop's
// thread makes no wait at all while the exchange runs (no poll, no blocking step over 4,000
// round trips), since each pass over its connections takes long enough for new completions to
// arrive. Its cost per echo is the I/O calls themselves (for TCP: receive and send, each with the
// request for its direct result and one for the socket's descriptor, which Wine does not cache)
// and, when a read is left in flight, the completion's delivery (a signal when the thread is
// busy, then three requests). A loop that reads again only in its next pass finds the bytes there
// and saves that delivery: 14.0 to 12.0 requests per round trip (TCP, N = 1,000), 12.6 to 11.2
// (pipes), 20 to 38% more round trips per second. So rotating the poll's first block, or
// keeping helpers armed across waits, changes nothing measurable there; they would matter only
// to a loop that waits between a few completions scattered over many Events.
//
// The helpers wait on copies of the handles taken at the start of a wait, and no Event leaves the
// Waiter before every helper is idle: no helper is waiting when an Event's handle is closed, so
// closed or reused handle values and wake-ups for Events that have left cannot occur. (Windows
// leaves undefined what a wait does when one of its handles is closed.) Adding needs no such
// care, since the helpers never look at the Waiter's own arrays.
//
// Weighed and not taken: helpers that keep waiting across loop waits would have to be stopped
// whenever their group changes, which a busy loop does on every wait; thread-pool waits
// (RegisterWaitForSingleObject) cost a registration per park and per collection; a completion
// port serves only overlapped I/O, not the other event objects a loop waits on, and under Wine
// costs one request per dequeued packet.
//
// A limited wait keeps its deadline on GetTickCount64, so across the poll and the blocking step it
// ends within a clock tick of the time-out, as a single system wait does.
#include "ostrel/io/_win32/Waiter.h"

#include "ostrel/io/Event.h"

#include <algorithm>
#include <cassert>
#include <windows.h>

namespace ostrel::io {

namespace {

// The loop's share of a blocking wait beyond the limit: its own handles plus the "fired" event.
constexpr std::size_t ownHandles = MAXIMUM_WAIT_OBJECTS - 1;
// A helper's group: its handles plus the "stop" event.
constexpr std::size_t groupHandles = MAXIMUM_WAIT_OBJECTS - 1;

} // namespace

// The helper threads of one Waiter and their hand-over. The fields after lock are guarded by it.
struct Waiter::Helpers {
    struct Thread {
        Helpers* shared = nullptr;
        std::size_t index = 0;
        HANDLE thread = nullptr;
        unsigned long long seen = 0; // the last generation this helper looked at
        DWORD count = 0;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {};
    };

    Helpers() = default;
    ~Helpers() {
        AcquireSRWLockExclusive(&lock);
        quit = true;
        ReleaseSRWLockExclusive(&lock);
        WakeAllConditionVariable(&start);
        for (const auto& t : threads) {
            WaitForSingleObject(t->thread, INFINITE);
            CloseHandle(t->thread);
        }
        if (stop != nullptr)
            CloseHandle(stop);
        if (fired != nullptr)
            CloseHandle(fired);
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Makes sure count helper threads exist; false with the error on failure.
    bool reserve(std::size_t count, DWORD& error) {
        threads.reserve(count); // a running thread's record must not be lost to a failed push
        while (threads.size() < count) {
            auto t = std::make_unique<Thread>();
            t->shared = this;
            t->index = threads.size();
            t->seen = generation; // the loop alone changes generation, and it is here
            t->thread = CreateThread(nullptr, 64 * 1024, run, t.get(),
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            if (t->thread == nullptr) {
                error = GetLastError();
                return false;
            }
            threads.push_back(std::move(t));
        }
        return true;
    }

    // A helper thread's body: waits on its group once per generation it is engaged in.
    static DWORD WINAPI run(void* parameter);

    HANDLE stop = nullptr;  // manual-reset: ends every helper's wait
    HANDLE fired = nullptr; // auto-reset: a helper saw a signalled handle
    std::vector<std::unique_ptr<Thread>> threads;

    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE start = CONDITION_VARIABLE_INIT; // helpers: a new generation began
    CONDITION_VARIABLE idle = CONDITION_VARIABLE_INIT;  // loop: busy fell to 0
    unsigned long long generation = 0;
    std::size_t engaged = 0; // helpers with a group in this generation
    std::size_t busy = 0;    // of those, the ones still waiting
    bool reported = false;
    std::size_t reports = 0; // helpers that saw a handle
    DWORD error = 0;
    bool quit = false;
    // Loop only: the last blocking wait ended through "fired", which took its signal.
    bool firedTaken = false;
};

DWORD WINAPI Waiter::Helpers::run(void* parameter) {
    auto& self = *static_cast<Thread*>(parameter);
    Helpers& shared = *self.shared;
    for (;;) {
        AcquireSRWLockExclusive(&shared.lock);
        while (!shared.quit && shared.generation == self.seen)
            SleepConditionVariableSRW(&shared.start, &shared.lock, INFINITE, 0);
        if (shared.quit) {
            ReleaseSRWLockExclusive(&shared.lock);
            return 0;
        }
        self.seen = shared.generation;
        const bool engaged = self.index < shared.engaged;
        ReleaseSRWLockExclusive(&shared.lock);
        if (!engaged)
            continue;

        // handles[0] is "stop": the lowest index wins, so a stopped helper reports nothing.
        DWORD r = WaitForMultipleObjects(self.count, self.handles, FALSE, INFINITE);
        DWORD error = r == WAIT_FAILED ? GetLastError() : 0;
        bool first = false;
        if (r != WAIT_OBJECT_0) {
            AcquireSRWLockExclusive(&shared.lock);
            first = !shared.reported;
            shared.reported = true;
            ++shared.reports;
            if (error != 0 && shared.error == 0)
                shared.error = error;
            ReleaseSRWLockExclusive(&shared.lock);
        }
        // Set before this helper counts as idle, so that the loop finds it set once all are.
        if (first)
            SetEvent(shared.fired);
        AcquireSRWLockExclusive(&shared.lock);
        if (--shared.busy == 0)
            WakeConditionVariable(&shared.idle);
        ReleaseSRWLockExclusive(&shared.lock);
    }
}

Waiter::Waiter() = default;

Waiter::~Waiter() {
    if (unsettled)
        settle(false);
    helpers.reset();
    timerQueue.reset();
    while (!events.empty())
        events.back()->removeFromWaiter();
}

void Waiter::add(Event* event) {
    // Both arrays grow before either changes, so that an allocation failure leaves them alike.
    if (events.size() == events.capacity() || handles.size() == handles.capacity()) {
        const std::size_t capacity = 2 * events.size() + 8;
        events.reserve(capacity);
        handles.reserve(capacity);
    }
    event->index = events.size();
    events.push_back(event);
    handles.push_back(event->getHandle());
    numEvents += 1;
}

void Waiter::remove(Event* event) {
    // The Event's handle may be closed next: no helper may still be waiting on it.
    if (unsettled)
        settle(false);
    const std::size_t i = event->index;
    Event* last = events.back();
    events[i] = last;
    handles[i] = handles.back();
    last->index = i;
    events.pop_back();
    handles.pop_back();
}

bool Waiter::wait(int timeout) {
    if (numEvents == 0)
        return true;
    if (unsettled)
        settle(false);
    if (lateWake) {
        lateWake = false;
        return true;
    }
    if (numEvents > MAXIMUM_WAIT_OBJECTS)
        return waitBeyondLimit(timeout);

    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(numEvents), handles.data(), FALSE,
                                     timeout >= 0 ? static_cast<DWORD>(timeout) : INFINITE);
    if (r == WAIT_FAILED) {
        setErrorCode(GetLastError());
        return false;
    }
    return r != WAIT_TIMEOUT;
}

bool Waiter::waitBeyondLimit(int timeout) {
    const bool limited = timeout >= 0;
    const unsigned long long start = GetTickCount64();
    const unsigned long long deadline =
        limited ? start + static_cast<unsigned long long>(timeout) : 0;
    if (pollFirst || timeout == 0) {
        for (std::size_t first = 0; first < numEvents; first += MAXIMUM_WAIT_OBJECTS) {
            const auto count =
                static_cast<DWORD>(std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, numEvents - first));
            DWORD r = WaitForMultipleObjects(count, &handles[first], FALSE, 0);
            if (r == WAIT_FAILED) {
                setErrorCode(GetLastError());
                return false;
            }
            if (r != WAIT_TIMEOUT)
                return true;
        }
        if (timeout == 0)
            return false;
    }
    const bool woken = waitWithHelpers(deadline, limited);
    // A wait that ended within the tick it began found the loop busy: poll first next time.
    pollFirst = woken && GetTickCount64() == start;
    return woken;
}

bool Waiter::waitWithHelpers(unsigned long long deadline, bool limited) {
    DWORD error = 0;
    if (!helpers) {
        auto made = std::make_unique<Helpers>();
        made->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (made->stop == nullptr) {
            setErrorCode(GetLastError());
            return false;
        }
        made->fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (made->fired == nullptr) {
            setErrorCode(GetLastError());
            return false;
        }
        helpers = std::move(made);
    }
    Helpers& h = *helpers;
    const std::size_t groups = (numEvents - ownHandles + groupHandles - 1) / groupHandles;
    if (!h.reserve(groups, error)) {
        setErrorCode(error);
        return false;
    }
    for (std::size_t j = 0; j < groups; ++j) {
        Helpers::Thread& t = *h.threads[j];
        const std::size_t first = ownHandles + j * groupHandles;
        const std::size_t count = std::min(groupHandles, numEvents - first);
        t.handles[0] = h.stop;
        std::copy(handles.begin() + first, handles.begin() + first + count, t.handles + 1);
        t.count = static_cast<DWORD>(count + 1);
    }
    HANDLE own[MAXIMUM_WAIT_OBJECTS];
    std::copy(handles.begin(), handles.begin() + ownHandles, own);
    own[ownHandles] = h.fired;

    AcquireSRWLockExclusive(&h.lock);
    h.engaged = groups;
    h.busy = groups;
    h.reported = false;
    h.reports = 0;
    h.error = 0;
    ++h.generation;
    ReleaseSRWLockExclusive(&h.lock);
    WakeAllConditionVariable(&h.start);

    DWORD limit = INFINITE;
    if (limited) {
        const unsigned long long now = GetTickCount64();
        limit = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    }
    DWORD r = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, own, FALSE, limit);
    if (r == WAIT_FAILED)
        error = GetLastError();
    if (!SetEvent(h.stop) && error == 0)
        error = GetLastError();
    h.firedTaken = r == WAIT_OBJECT_0 + ownHandles;
    unsettled = true;
    bool reported = false;
    if (r == WAIT_TIMEOUT || error != 0) {
        // A helper may have seen a handle just as the time ran out: wait for the helpers' word.
        reported = settle(true);
        if (error == 0)
            error = h.error;
    } else {
        // The helpers settle while the loop goes on. A helper records its failure before it
        // sets "fired".
        AcquireSRWLockExclusive(&h.lock);
        if (error == 0)
            error = h.error;
        ReleaseSRWLockExclusive(&h.lock);
    }
    if (error != 0) {
        setErrorCode(error);
        return false;
    }
    return r != WAIT_TIMEOUT || reported;
}

bool Waiter::settle(bool inWait) {
    Helpers& h = *helpers;
    AcquireSRWLockExclusive(&h.lock);
    while (h.busy > 0)
        SleepConditionVariableSRW(&h.idle, &h.lock, INFINITE, 0);
    const bool reported = h.reported;
    const std::size_t reports = h.reports;
    ReleaseSRWLockExclusive(&h.lock);
    unsettled = false;
    if (!ResetEvent(h.stop))
        setErrorCode(GetLastError());
    // A helper set "fired" but the loop woke for another reason: take the signal back, or the
    // next blocking wait would end for it.
    if (reported && !h.firedTaken)
        WaitForSingleObject(h.fired, 0);
    // A helper that saw a handle after the wait had returned may have taken the signal of an
    // auto-reset event that the loop has not yet looked for: the next wait ends at once.
    if (!inWait && reports > (h.firedTaken ? 1u : 0u))
        lateWake = true;
    return reported;
}

} // namespace ostrel::io
