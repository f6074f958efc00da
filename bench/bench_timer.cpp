// Timer lateness: how long after its delay a Timer's expiry reaches the loop (start(), then wait
// and expired() until it answers true), against a raw waitable timer armed with SetWaitableTimer
// and waited on with WaitForMultipleObjects in the same kind of loop. Samples alternate between
// the two, so that drift in the machine's speed falls on both alike. Then the cost of re-arming
// one of 1,000 idle time-outs, as a busy connection does on every message: a Timer in one Waiter
// against SetWaitableTimer on one waitable timer per connection.
//
// Then many timers: 1,000 Timers with deadlines spread over 300 ms, each re-armed for 300 ms from
// the loop when it expires, in a loop that also has a WakeUp parked; the lateness of every
// expiry (from its deadline to the loop's collection). ostrel serves what Waiter::nextReady
// reports; ostrel-walk asks every Timer after each wait, as a loop not told what fired must;
// ostrel-timers-only serves what is reported in a loop with nothing but the Timers (its waits are
// sleeps, which under Wine make no request, so its traced count is what the expiries themselves
// cost); asio runs 1,000 steady_timers re-armed in their handlers.
//
// RESULT timer-<d>ms-median|p99 ostrel|raw <lateness> us
// RESULT timer-rearm-1000 ostrel|raw <re-arms per second> rearms/s
// RESULT timer-many-1000-median|p99 ostrel|ostrel-walk|ostrel-timers-only|asio <lateness> us
//
// With arguments (bench_timer.exe workload implementation count) only the many-timers rows run,
// count being the number of expiries.
#include "bench_common.h"

#include "ostrel/io/Timer.h"
#include "ostrel/io/WakeUp.h"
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

constexpr int manyTimers = 1000;
constexpr long long spreadMs = 300;

// The median lateness is printed here; the 99th percentile is the figure returned.
double reportMany(const char* impl, std::vector<double>& late) {
    std::printf("RESULT timer-many-1000-median %s %.1f us\n", impl, percentile(late, 0.5));
    return percentile(late, 0.99);
}

enum class Serve { report, walk, timersOnly };

double manyOstrel(Serve serve, long long expiries) {
    Waiter waiter;
    std::unique_ptr<ostrel::io::WakeUp> wakeUp;
    if (serve != Serve::timersOnly)
        wakeUp = std::make_unique<ostrel::io::WakeUp>(waiter);
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<Clock::time_point> due(manyTimers);
    std::vector<double> late;
    late.reserve(static_cast<std::size_t>(expiries));
    for (int i = 0; i < manyTimers; ++i) {
        timers.push_back(std::make_unique<Timer>(waiter));
        timers.back()->setContext(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)));
        const auto delay = static_cast<unsigned long>(i * spreadMs / manyTimers);
        due[i] = Clock::now() + std::chrono::milliseconds(delay);
        timers.back()->start(delay);
    }
    long long done = 0;
    auto collect = [&](std::size_t i) {
        if (!timers[i]->expired())
            return;
        late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due[i]).count());
        due[i] = Clock::now() + std::chrono::milliseconds(spreadMs);
        timers[i]->start(static_cast<unsigned long>(spreadMs));
        ++done;
    };
    while (done < expiries) {
        bench::check(waiter.wait(5000), "ostrel wait", waiter.getErrorCode());
        if (serve != Serve::walk) {
            void* context = nullptr;
            while (waiter.nextReady(context))
                collect(reinterpret_cast<std::uintptr_t>(context));
        } else {
            for (std::size_t i = 0; i < timers.size(); ++i)
                collect(i);
        }
    }
    return reportMany(serve == Serve::report ? "ostrel"
                      : serve == Serve::walk ? "ostrel-walk"
                                             : "ostrel-timers-only",
                      late);
}

#ifdef OSTREL_BENCH_ASIO
double manyAsio(long long expiries) {
    asio::io_context context;
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    std::vector<std::chrono::steady_clock::time_point> due(manyTimers);
    std::vector<double> late;
    late.reserve(static_cast<std::size_t>(expiries));
    long long done = 0;
    std::function<void(std::size_t)> arm = [&](std::size_t i) {
        timers[i]->async_wait([&, i](const asio::error_code& e) {
            if (e)
                return;
            late.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due[i])
                    .count());
            if (++done == expiries) {
                context.stop();
                return;
            }
            due[i] = std::chrono::steady_clock::now() + std::chrono::milliseconds(spreadMs);
            timers[i]->expires_at(due[i]);
            arm(i);
        });
    };
    for (int i = 0; i < manyTimers; ++i) {
        timers.push_back(std::make_unique<asio::steady_timer>(context));
        due[i] =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(i * spreadMs / manyTimers);
        timers.back()->expires_at(due[i]);
        arm(static_cast<std::size_t>(i));
    }
    context.run();
    return reportMany("asio", late);
}
#endif

} // namespace

int main(int argc, char** argv) {
    bool ok = true;
    if (argc < 2) {
        ok = lateness(1, 200) && ok;
        ok = lateness(5, 100) && ok;
        ok = lateness(20, 40) && ok;
        ok = rearm() && ok;
    }
    bench::Runner run(argc, argv);
    const long long expiries = 3000;
    run("timer-many-1000-p99", "ostrel", expiries, "us",
        [](long long c) { return manyOstrel(Serve::report, c); });
    run("timer-many-1000-p99", "ostrel-walk", expiries, "us",
        [](long long c) { return manyOstrel(Serve::walk, c); });
    run("timer-many-1000-p99", "ostrel-timers-only", expiries, "us",
        [](long long c) { return manyOstrel(Serve::timersOnly, c); });
#ifdef OSTREL_BENCH_ASIO
    run("timer-many-1000-p99", "asio", expiries, "us", [](long long c) { return manyAsio(c); });
#endif
    return ok ? 0 : 1;
}
