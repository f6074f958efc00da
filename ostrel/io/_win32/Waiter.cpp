// How a Waiter waits on any number of event objects.
//
// The added Events live in two parallel arrays (Event pointers and their handles), and each Event
// knows its place: adding appends, removing moves the last entry into the hole, both O(1), and a
// wait hands the handle array to the system as it is, without building anything.
//
// Up to 64 Events (MAXIMUM_WAIT_OBJECTS) a wait is exactly one WaitForMultipleObjects on the
// loop's thread: no other thread, request or allocation.
//
// Beyond 64 the system cannot wait on all handles from one thread. A wait then runs in two steps:
//  1. Poll: one zero-time-out WaitForMultipleObjects per block of 64 handles, in array order,
//     until one reports a signalled handle. A busy loop with many operations ready finds one in
//     the first block or two, so its wait costs about what a wait on 64 costs (one wineserver
//     request under Wine, a few hundred nanoseconds of scanning on Windows), which keeps the
//     per-operation cost at a thousand Events close to the cost at 64.
//  2. Block: only when nothing is ready. Helper threads, started the first time they are needed
//     and kept until the Waiter ends, each wait on a group of 63 handles plus a shared manual-
//     reset "stop" event; the loop waits on the first 63 handles plus an auto-reset "fired" event
//     that the first helper to see a signalled handle sets. Whatever ends the loop's wait (its own
//     handle, a helper, the time-out), the loop sets "stop", waits until every helper is idle
//     again, and resets "stop". For N Events that costs about N/63 + 4 requests under Wine,
//     paid only when the loop would sleep anyway.
// The helpers wait only inside a wait, on copies of the handles taken at its start, and the loop
// returns only once all of them are idle: a helper is never waiting when an Event is removed or
// its handle closed, so closed or reused handle values and wake-ups for Events that have left
// cannot occur. The helpers' hand-over is a slim lock and condition variables, which under Wine
// and on Windows block in the process and make no kernel object of their own.
//
// Alternatives measured or weighed: helpers that keep waiting across loop waits would have to be
// stopped whenever their group changes, which a busy loop does on every wait; thread-pool waits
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
    DWORD error = 0;
    bool quit = false;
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
    helpers.reset();
    timerQueue.reset();
    while (!events.empty())
        events.back()->removeFromWaiter();
}

void Waiter::add(Event* event) {
    event->index = events.size();
    events.push_back(event);
    handles.push_back(event->getHandle());
    numEvents += 1;
}

void Waiter::remove(Event* event) {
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
    const unsigned long long deadline =
        limited ? GetTickCount64() + static_cast<unsigned long long>(timeout) : 0;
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
    if (limited && GetTickCount64() >= deadline)
        return false;
    return waitWithHelpers(deadline, limited);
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
    // The helpers must be idle before the loop goes on: the Events may then leave and their
    // handles be closed.
    if (!SetEvent(h.stop) && error == 0)
        error = GetLastError();
    AcquireSRWLockExclusive(&h.lock);
    while (h.busy > 0)
        SleepConditionVariableSRW(&h.idle, &h.lock, INFINITE, 0);
    const bool reported = h.reported;
    if (error == 0)
        error = h.error;
    ReleaseSRWLockExclusive(&h.lock);
    if (!ResetEvent(h.stop) && error == 0)
        error = GetLastError();
    // A helper set "fired" but the loop woke for another reason: take the signal back, or the
    // next wait would end for it.
    if (reported && r != WAIT_OBJECT_0 + ownHandles)
        WaitForSingleObject(h.fired, 0);

    if (error != 0) {
        setErrorCode(error);
        return false;
    }
    return r != WAIT_TIMEOUT || reported;
}

} // namespace ostrel::io
