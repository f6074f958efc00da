// Waiter::wait on 1, 8 and 64 Events of which one is signalled, against WaitForMultipleObjects
// called directly on the same handles. Both sides wait on the same handle array (the Waiter's
// order) with the same finite time-out; the signalled handle is the last one, so the system scans
// them all. Each figure is the median of several short rounds, the two sides alternating, so that
// drift in the machine's speed falls on both alike.
//
// RESULT wait-<n> ostrel|raw <waits per second> waits/s
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFactory.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/_win32/Waiter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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

bool runWorkload(int numEvents) {
    EventFailable failable(std::make_unique<EventFactory>());
    Waiter waiter;
    std::vector<std::unique_ptr<Event>> events;
    for (int i = 0; i < numEvents; ++i) {
        events.push_back(std::make_unique<Event>(&failable));
        events.back()->addTo(waiter);
    }
    if (failable.failed() || waiter.getNumEvents() != static_cast<std::size_t>(numEvents)) {
        std::fprintf(stderr, "wait-%d: creating the events failed (%lu)\n", numEvents,
                     failable.getErrorCode());
        return false;
    }

    // The Waiter keeps its Events ordered by address; the raw side uses the same order.
    std::vector<Event*> ordered;
    for (const auto& event : events)
        ordered.push_back(event.get());
    std::sort(ordered.begin(), ordered.end());
    std::vector<HANDLE> handles;
    for (Event* event : ordered)
        handles.push_back(event->getHandle());
    const DWORD signalled = static_cast<DWORD>(handles.size() - 1);
    if (!SetEvent(handles[signalled])) {
        std::fprintf(stderr, "wait-%d: SetEvent failed (%lu)\n", numEvents, GetLastError());
        return false;
    }

    auto ostrelWait = [&] { return waiter.wait(timeoutMs); };
    auto rawWait = [&] {
        return WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                      timeoutMs) == WAIT_OBJECT_0 + signalled;
    };
    std::vector<double> ostrelRates, rawRates;
    for (int round = 0; round < rounds; ++round) {
        ostrelRates.push_back(measure(ostrelWait));
        rawRates.push_back(measure(rawWait));
    }
    if (*std::min_element(ostrelRates.begin(), ostrelRates.end()) < 0 ||
        *std::min_element(rawRates.begin(), rawRates.end()) < 0 || failable.failed()) {
        std::fprintf(stderr, "wait-%d: a wait did not report the signalled event (%lu)\n",
                     numEvents, failable.getErrorCode());
        return false;
    }
    std::printf("RESULT wait-%d ostrel %.0f waits/s\n", numEvents, median(ostrelRates));
    std::printf("RESULT wait-%d raw %.0f waits/s\n", numEvents, median(rawRates));
    return true;
}

} // namespace

int main() {
    bool ok = true;
    for (int numEvents : {1, 8, 64})
        ok = runWorkload(numEvents) && ok;
    return ok ? 0 : 1;
}
