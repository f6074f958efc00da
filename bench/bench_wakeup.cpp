// Wake-up latency: another thread wakes the loop's wait, which measures the time from just before
// the call to just after the wait returned. ostrel: WakeUp::wake() to a loop in Waiter::wait, with
// nothing else parked and with 1,000 other Events parked (the Waiter's helper threads then take
// part); raw: SetEvent on an auto-reset event to a thread in WaitForMultipleObjects. Before each
// sample the waking thread lets the loop go back to sleep (1 ms), so every sample wakes a
// blocked wait. Samples alternate between ostrel and raw.
//
// RESULT wakeup-median|p99 ostrel|raw <latency> us
// RESULT wakeup-1000-median|p99 ostrel <latency> us
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFactory.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Waiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <windows.h>

using namespace ostrel::io;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// One sample: a thread calls wake() after 1 ms; waitOnce() runs on this thread until it has
// been woken. The latency in microseconds, or -1.
double sample(const std::function<bool()>& wake, const std::function<bool()>& waitOnce) {
    std::atomic<long long> sent{0};
    std::thread waker([&] {
        Sleep(1);
        sent.store(Clock::now().time_since_epoch().count());
        wake();
    });
    const bool woken = waitOnce();
    const long long received = Clock::now().time_since_epoch().count();
    waker.join();
    if (!woken)
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::duration(received - sent.load()))
        .count();
}

void print(const char* workload, const char* impl, const std::vector<double>& v) {
    std::printf("RESULT %s-median %s %.1f us\n", workload, impl, percentile(v, 0.5));
    std::printf("RESULT %s-p99 %s %.1f us\n", workload, impl, percentile(v, 0.99));
}

bool run(std::size_t others, int samples) {
    EventFailable failable(std::make_unique<EventFactory>());
    Waiter waiter;
    std::vector<std::unique_ptr<Event>> parked;
    for (std::size_t i = 0; i < others; ++i) {
        parked.push_back(std::make_unique<Event>(&failable));
        parked.back()->addTo(waiter);
    }
    WakeUp wakeUp(waiter);
    HANDLE raw = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (raw == nullptr || wakeUp.failed() || failable.failed()) {
        std::fprintf(stderr, "wakeup: creating the events failed\n");
        return false;
    }
    auto ostrelWait = [&] {
        while (!wakeUp.collect())
            if (!waiter.wait(5000))
                return false;
        return true;
    };
    auto rawWait = [&] { return WaitForMultipleObjects(1, &raw, FALSE, 5000) == WAIT_OBJECT_0; };
    std::vector<double> ostrelLatency, rawLatency;
    for (int i = 0; i < samples; ++i) {
        ostrelLatency.push_back(sample([&] { return wakeUp.wake(); }, ostrelWait));
        if (others == 0)
            rawLatency.push_back(sample([&] { return SetEvent(raw) != FALSE; }, rawWait));
    }
    CloseHandle(raw);
    if (percentile(ostrelLatency, 0) < 0 || (others == 0 && percentile(rawLatency, 0) < 0)) {
        std::fprintf(stderr, "wakeup: a wait was not woken\n");
        return false;
    }
    if (others == 0) {
        print("wakeup", "ostrel", ostrelLatency);
        print("wakeup", "raw", rawLatency);
    } else {
        print("wakeup-1000", "ostrel", ostrelLatency);
    }
    return true;
}

} // namespace

int main() {
    bool ok = run(0, 200);
    ok = run(1000, 200) && ok;
    return ok ? 0 : 1;
}
