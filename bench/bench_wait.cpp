// Waiter::wait on 1, 8 and 64 Events of which one is signalled, against WaitForMultipleObjects
// called directly on the same handles; then waits over 256 and 1,000 Events, which the system
// cannot make in one call. Both sides wait on the same handle array (the Waiter's order, which is
// the order of adding while nothing leaves) with the same finite time-out; the signalled handle is
// the last one, so the system scans them all, except in wait-1000-first, a busy loop's case, where
// it is the first. Beyond 64 the last Event starts in a helper's group; once a helper has seen it,
// it trades places with one of the loop's own, as a busy Event does. Each figure is the median of
// several short rounds, the two sides alternating, so that drift in the machine's speed falls on
// both alike.
//
// The allocation rows count the calls of operator new and malloc that libostrel.dll makes during
// the timed ostrel waits, by redirecting its imports of them to counting stubs: they must be 0.
//
// wake-<n>: the same Events, none signalled, while another thread signals the last one each time
// the loop asks it to (an auto-reset "ask" event): the loop asks, waits, and resets the Event, so
// that each round costs a wake-up of the loop by another thread, as a loop's I/O completions and
// WakeUps do. Beyond 64 this is the helpers' case.
//
// RESULT wait-<n>[-first] ostrel|raw <waits per second> waits/s
// RESULT wait-<n>[-first]-allocs ostrel <allocations in all timed waits> allocations
// RESULT wake-<n> ostrel|raw <wake-ups per second> wake-ups/s
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFactory.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/_win32/Waiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#include <windows.h>

using ostrel::io::Event;
using ostrel::io::EventFactory;
using ostrel::io::EventFailable;
using ostrel::io::Waiter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 5;
constexpr auto roundTime = std::chrono::milliseconds(60);
constexpr long maxWaitsPerRound = 200000;
// Long enough never to expire while a handle is signalled; a wait that does expire fails the run.
constexpr int timeoutMs = 1000;

// ---- Counting the library's allocations

std::atomic<long long> allocations{0};

using NewFn = void* (*)(std::size_t);
NewFn originalNew = nullptr;
NewFn originalNewArray = nullptr;
NewFn originalMalloc = nullptr;
void* countingNew(std::size_t size) {
    ++allocations;
    return originalNew(size);
}
void* countingNewArray(std::size_t size) {
    ++allocations;
    return originalNewArray(size);
}
void* countingMalloc(std::size_t size) {
    ++allocations;
    return originalMalloc(size);
}

// Points the library's import of name at stub, keeping the original in original.
bool redirectImport(HMODULE module, const char* name, NewFn stub, NewFn& original) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         imp->Name != 0; ++imp) {
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0)
                continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old))
                return false;
            original = reinterpret_cast<NewFn>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(stub);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

bool countLibraryAllocations() {
    HMODULE library = GetModuleHandleA("libostrel.dll");
    return library != nullptr && redirectImport(library, "_Znwy", countingNew, originalNew) &&
           redirectImport(library, "_Znay", countingNewArray, originalNewArray) &&
           redirectImport(library, "malloc", countingMalloc, originalMalloc);
}

// ---- Timing

// Runs waitOnce until roundTime passes (or maxWaitsPerRound); waits per second, or -1 when a wait
// did not report the signalled handle.
template <class F> double measure(F waitOnce) {
    long count = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (count < maxWaitsPerRound && now - start < roundTime) {
        if (!waitOnce())
            return -1;
        ++count;
        now = Clock::now();
    }
    return count / std::chrono::duration<double>(now - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// numEvents Events added to one Waiter, and their handles in the Waiter's order.
struct Parked {
    explicit Parked(int numEvents) {
        for (int i = 0; i < numEvents; ++i) {
            events.push_back(std::make_unique<Event>(&failable));
            events.back()->addTo(waiter);
            handles.push_back(events.back()->getHandle());
        }
        if (failable.failed() || waiter.getNumEvents() != static_cast<std::size_t>(numEvents))
            std::fprintf(stderr, "%d Events: creating them failed (%lu)\n", numEvents,
                         failable.getErrorCode());
    }
    bool failed() const { return failable.failed() || waiter.getNumEvents() != handles.size(); }

    EventFailable failable{std::make_unique<EventFactory>()};
    Waiter waiter;
    std::vector<std::unique_ptr<Event>> events;
    std::vector<HANDLE> handles;
};

bool runWorkload(int numEvents, bool first) {
    Parked parked(numEvents);
    if (parked.failed())
        return false;
    Waiter& waiter = parked.waiter;
    const std::vector<HANDLE>& handles = parked.handles;
    const DWORD signalled = first ? 0 : static_cast<DWORD>(handles.size() - 1);
    if (!SetEvent(handles[signalled])) {
        std::fprintf(stderr, "wait-%d: SetEvent failed (%lu)\n", numEvents, GetLastError());
        return false;
    }
    const bool raw = numEvents <= MAXIMUM_WAIT_OBJECTS;

    auto ostrelWait = [&] { return waiter.wait(timeoutMs); };
    auto rawWait = [&] {
        return WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                      timeoutMs) == WAIT_OBJECT_0 + signalled;
    };
    std::vector<double> ostrelRates, rawRates;
    long long allocated = 0;
    for (int round = 0; round < rounds; ++round) {
        const long long before = allocations.load();
        ostrelRates.push_back(measure(ostrelWait));
        allocated += allocations.load() - before;
        if (raw)
            rawRates.push_back(measure(rawWait));
    }
    if (*std::min_element(ostrelRates.begin(), ostrelRates.end()) < 0 ||
        (raw && *std::min_element(rawRates.begin(), rawRates.end()) < 0) || parked.failed() ||
        waiter.failed()) {
        std::fprintf(stderr, "wait-%d: a wait did not report the signalled event (%lu)\n",
                     numEvents, waiter.getErrorCode());
        return false;
    }
    const char* suffix = first ? "-first" : "";
    std::printf("RESULT wait-%d%s ostrel %.0f waits/s\n", numEvents, suffix, median(ostrelRates));
    if (raw)
        std::printf("RESULT wait-%d%s raw %.0f waits/s\n", numEvents, suffix, median(rawRates));
    std::printf("RESULT wait-%d%s-allocs ostrel %lld allocations\n", numEvents, suffix, allocated);
    return true;
}

bool runWake(int numEvents) {
    Parked parked(numEvents);
    if (parked.failed())
        return false;
    Waiter& waiter = parked.waiter;
    const std::vector<HANDLE>& handles = parked.handles;
    const HANDLE target = handles.back();
    const HANDLE ask = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (ask == nullptr) {
        std::fprintf(stderr, "wake-%d: CreateEventA failed (%lu)\n", numEvents, GetLastError());
        return false;
    }
    std::atomic<bool> quit{false};
    std::thread waker([&] {
        while (WaitForSingleObject(ask, INFINITE) == WAIT_OBJECT_0 && !quit)
            SetEvent(target);
    });
    const bool raw = numEvents <= MAXIMUM_WAIT_OBJECTS;
    auto ostrelWake = [&] {
        SetEvent(ask);
        const bool woken = waiter.wait(timeoutMs);
        return ResetEvent(target) && woken;
    };
    auto rawWake = [&] {
        SetEvent(ask);
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                               FALSE, timeoutMs);
        return ResetEvent(target) && r == WAIT_OBJECT_0 + handles.size() - 1;
    };
    std::vector<double> ostrelRates, rawRates;
    for (int round = 0; round < rounds; ++round) {
        ostrelRates.push_back(measure(ostrelWake));
        if (raw)
            rawRates.push_back(measure(rawWake));
    }
    quit = true;
    SetEvent(ask);
    waker.join();
    CloseHandle(ask);
    if (*std::min_element(ostrelRates.begin(), ostrelRates.end()) < 0 ||
        (raw && *std::min_element(rawRates.begin(), rawRates.end()) < 0) || waiter.failed()) {
        std::fprintf(stderr, "wake-%d: a wait did not end for the signalled event (%lu)\n",
                     numEvents, waiter.getErrorCode());
        return false;
    }
    std::printf("RESULT wake-%d ostrel %.0f wake-ups/s\n", numEvents, median(ostrelRates));
    if (raw)
        std::printf("RESULT wake-%d raw %.0f wake-ups/s\n", numEvents, median(rawRates));
    return true;
}

} // namespace

int main() {
    if (!countLibraryAllocations()) {
        std::fprintf(stderr, "wait: the library's allocation imports were not found\n");
        return 1;
    }
    {
        // The first Event added to a Waiter grows its arrays: the counter must see that.
        EventFailable failable(std::make_unique<EventFactory>());
        Event event(&failable);
        Waiter probe;
        const long long before = allocations.load();
        event.addTo(probe);
        if (allocations.load() == before) {
            std::fprintf(stderr, "wait: the allocation counter missed the library's allocations\n");
            return 1;
        }
    }
    bool ok = true;
    for (int numEvents : {1, 8, 64, 256, 1000})
        ok = runWorkload(numEvents, false) && ok;
    ok = runWorkload(1000, true) && ok;
    for (int numEvents : {1, 64, 256, 1000})
        ok = runWake(numEvents) && ok;
    return ok ? 0 : 1;
}
