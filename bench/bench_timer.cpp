// Timer lateness: how long after its delay a Timer's expiry reaches the loop (start(), then wait
// and expired() until it answers true), against a raw waitable timer armed with SetWaitableTimer
// and waited on with WaitForMultipleObjects in the same kind of loop. Samples alternate between
// the two, so that drift in the machine's speed falls on both alike. Then the cost of re-arming
// one of 1,000 idle time-outs, as a busy connection does on every message: a Timer in one Waiter
// against SetWaitableTimer on one waitable timer per connection.
//
// RESULT timer-<d>ms-median|p99 ostrel|raw <lateness> us
// RESULT timer-rearm-1000 ostrel|raw <re-arms per second> rearms/s
#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Waiter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>
#include <windows.h>

using ostrel::io::Timer;
using ostrel::io::Waiter;
using Clock = std::chrono::steady_clock;

namespace {

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// One expiry of a Timer; the lateness in microseconds, or -1 when the loop waited in vain.
double ostrelLateness(Waiter& waiter, Timer& timer, unsigned long delayMs) {
    const Clock::time_point start = Clock::now();
    timer.start(delayMs);
    while (!timer.expired())
        if (!waiter.wait(5000) || timer.failed())
            return -1;
    return microsecondsSince(start) - delayMs * 1000.0;
}

double rawLateness(HANDLE timer, unsigned long delayMs) {
    const Clock::time_point start = Clock::now();
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<long long>(delayMs) * 10000;
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        return -1;
    if (WaitForMultipleObjects(1, &timer, FALSE, 5000) != WAIT_OBJECT_0)
        return -1;
    return microsecondsSince(start) - delayMs * 1000.0;
}

bool lateness(unsigned long delayMs, int samples) {
    Waiter waiter;
    Timer timer(waiter);
    HANDLE raw = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    if (raw == nullptr || timer.failed()) {
        std::fprintf(stderr, "timer: creating the timers failed\n");
        return false;
    }
    std::vector<double> ostrelLate, rawLate;
    for (int i = 0; i < samples; ++i) {
        ostrelLate.push_back(ostrelLateness(waiter, timer, delayMs));
        rawLate.push_back(rawLateness(raw, delayMs));
    }
    CloseHandle(raw);
    if (percentile(ostrelLate, 0) < -1000 || percentile(rawLate, 0) < -1000) {
        std::fprintf(stderr, "timer-%lums: a timer did not expire\n", delayMs);
        return false;
    }
    std::printf("RESULT timer-%lums-median ostrel %.1f us\n", delayMs, percentile(ostrelLate, 0.5));
    std::printf("RESULT timer-%lums-median raw %.1f us\n", delayMs, percentile(rawLate, 0.5));
    std::printf("RESULT timer-%lums-p99 ostrel %.1f us\n", delayMs, percentile(ostrelLate, 0.99));
    std::printf("RESULT timer-%lums-p99 raw %.1f us\n", delayMs, percentile(rawLate, 0.99));
    return true;
}

bool rearm() {
    constexpr int connections = 1000;
    constexpr long rearms = 200000;
    Waiter waiter;
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<HANDLE> raw;
    for (int i = 0; i < connections; ++i) {
        timers.push_back(std::make_unique<Timer>(waiter));
        timers.back()->start(60000 + i);
        raw.push_back(CreateWaitableTimerW(nullptr, TRUE, nullptr));
        if (raw.back() == nullptr)
            return false;
    }
    // Each message re-arms its connection's time-out a little later than the last one.
    Clock::time_point start = Clock::now();
    for (long i = 0; i < rearms; ++i)
        timers[i % connections]->start(60000 + static_cast<unsigned long>(i % 7));
    const double ostrelRate = rearms / (microsecondsSince(start) / 1e6);
    const long rawRearms = rearms / 20; // each one a kernel call
    start = Clock::now();
    for (long i = 0; i < rawRearms; ++i) {
        LARGE_INTEGER due;
        due.QuadPart = -(60000 + i % 7) * 10000LL;
        if (!SetWaitableTimer(raw[i % connections], &due, 0, nullptr, nullptr, FALSE))
            return false;
    }
    const double rawRate = rawRearms / (microsecondsSince(start) / 1e6);
    for (HANDLE h : raw)
        CloseHandle(h);
    for (const auto& timer : timers)
        if (timer->failed())
            return false;
    std::printf("RESULT timer-rearm-1000 ostrel %.0f rearms/s\n", ostrelRate);
    std::printf("RESULT timer-rearm-1000 raw %.0f rearms/s\n", rawRate);
    return true;
}

} // namespace

int main() {
    bool ok = true;
    ok = lateness(1, 200) && ok;
    ok = lateness(5, 100) && ok;
    ok = lateness(20, 40) && ok;
    ok = rearm() && ok;
    return ok ? 0 : 1;
}
