// Condition-variable ping-pong between two threads: a turn flag under the lock, each thread waits
// for its turn, hands the turn over and signals the other. One round trip is one turn each.
//
// Two workloads, because ostrel::CondVar has two natural alternatives and no single "raw" one:
// - condvar-win32: raw is the system's CONDITION_VARIABLE with a CRITICAL_SECTION, the lock that
//   ostrel::Mutex is, so the row compares the condition variables alone;
// - condvar-std: raw is std::condition_variable with std::mutex, what portable code would use.
// ostrel is measured afresh in each workload, alternating with that row's alternative in short
// rounds (the figure is the median), so each row compares figures taken under the same conditions;
// the two ostrel figures differ only by noise.
//
// Each thread counts its own turns; a run where the counts disagree or a wait times out fails.
//
// RESULT condvar-win32|condvar-std ostrel|raw <round trips per second> roundtrips/s
//
// The many-waiters workload: 2 producers hand 3,000 items to 30 consumers through a count under
// the lock; a producer signals once per item, a consumer waits with a 5 ms time-out while the
// count is 0 and measures every wait that runs out. Wall and CPU time (the process's, user and
// kernel) of the whole hand-over, and the worst lateness of a timed-out wait, for ostrel, the
// system's condition variable and std::condition_variable; the median of a few rounds each.
//
// RESULT condvar-many-<figure> ostrel|win32|std <value> ms
#include "ostrel/CondVar.h"
#include "ostrel/Mutex.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include <windows.h>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 5;
constexpr auto roundTime = std::chrono::milliseconds(80);
constexpr long maxRoundTrips = 200000;
// Far beyond one turn; a wait that runs out means a lost wake-up and fails the run.
constexpr int timeoutMs = 2000;

struct OstrelSync {
    ostrel::Mutex mutex;
    ostrel::CondVar condVar;
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    bool wait() { return condVar.wait(mutex, timeoutMs); }
    bool wait(int ms) { return condVar.wait(mutex, ms); }
    void signal() { condVar.signal(); }
    void broadcast() { condVar.broadcast(); }
};

struct Win32Sync {
    CRITICAL_SECTION criticalSection;
    CONDITION_VARIABLE condVar;
    Win32Sync() {
        InitializeCriticalSection(&criticalSection);
        InitializeConditionVariable(&condVar);
    }
    ~Win32Sync() { DeleteCriticalSection(&criticalSection); }
    void lock() { EnterCriticalSection(&criticalSection); }
    void unlock() { LeaveCriticalSection(&criticalSection); }
    bool wait() { return wait(timeoutMs); }
    bool wait(int ms) {
        return SleepConditionVariableCS(&condVar, &criticalSection, static_cast<DWORD>(ms));
    }
    void signal() { WakeConditionVariable(&condVar); }
    void broadcast() { WakeAllConditionVariable(&condVar); }
};

struct StdSync {
    std::mutex mutex;
    std::condition_variable condVar;
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    bool wait() { return wait(timeoutMs); }
    bool wait(int ms) {
        std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
        const auto status = condVar.wait_for(held, std::chrono::milliseconds(ms));
        held.release();
        return status == std::cv_status::no_timeout;
    }
    void signal() { condVar.notify_one(); }
    void broadcast() { condVar.notify_all(); }
};

// Waits, with sync locked, until turn is me; false when a wait or timeoutMs in all ran out first
// (the second bound holds even if wake-ups kept coming without the turn).
template <class Sync> bool awaitTurn(Sync& sync, const int& turn, int me) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (turn != me) {
        if ((!sync.wait() || Clock::now() >= deadline) && turn != me)
            return false;
    }
    return true;
}

// One round of ping-pong; round trips per second, or -1 when it failed.
template <class Sync> double pingPong() {
    Sync sync;
    int turn = 0;
    bool stop = false;
    bool failed = false;
    long turnsA = 0, turnsB = 0;

    std::thread other([&] {
        sync.lock();
        while (!failed) {
            if (!awaitTurn(sync, turn, 1)) {
                failed = true;
                break;
            }
            if (stop)
                break;
            ++turnsB;
            turn = 0;
            sync.signal();
        }
        sync.unlock();
    });

    Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    sync.lock();
    while (!failed) {
        if (!awaitTurn(sync, turn, 0)) {
            failed = true;
            break;
        }
        now = Clock::now();
        // The first round trip includes the other thread's start; the clock starts after it.
        if (turnsA == 1)
            start = now;
        if (turnsA >= 1 && (turnsA >= maxRoundTrips || now - start >= roundTime))
            stop = true;
        else
            ++turnsA;
        turn = 1;
        sync.signal();
        if (stop)
            break;
    }
    sync.unlock();
    other.join();

    if (failed || turnsA != turnsB || turnsA < 2) {
        std::fprintf(stderr, "ping-pong failed: %s, turns %ld and %ld\n",
                     failed ? "a wait ran out" : "turn counts differ", turnsA, turnsB);
        return -1;
    }
    return (turnsA - 1) / std::chrono::duration<double>(now - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Raw> bool runWorkload(const char* workload) {
    std::vector<double> ostrelRates, rawRates;
    for (int round = 0; round < rounds; ++round) {
        ostrelRates.push_back(pingPong<OstrelSync>());
        rawRates.push_back(pingPong<Raw>());
    }
    if (*std::min_element(ostrelRates.begin(), ostrelRates.end()) < 0 ||
        *std::min_element(rawRates.begin(), rawRates.end()) < 0) {
        std::fprintf(stderr, "%s: failed\n", workload);
        return false;
    }
    std::printf("RESULT %s ostrel %.0f roundtrips/s\n", workload, median(ostrelRates));
    std::printf("RESULT %s raw %.0f roundtrips/s\n", workload, median(rawRates));
    return true;
}

constexpr int producers = 2, consumers = 30, items = 3000, manyTimeoutMs = 5;

double processCpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ticks = [](FILETIME t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 1e4;
}

struct ManyFigures {
    double wallMs = -1, cpuMs = -1, worstLateMs = -1;
};

// One round of the many-waiters hand-over.
template <class Sync> ManyFigures manyWaiters() {
    Sync sync;
    int available = 0, taken = 0, produced = 0;
    bool failed = false;
    double worstLate = 0;
    std::vector<std::thread> threads;
    const double cpuStart = processCpuMs();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < consumers; ++i)
        threads.emplace_back([&] {
            sync.lock();
            for (;;) {
                if (available > 0) {
                    --available;
                    ++taken;
                    if (taken == items)
                        sync.broadcast();
                    continue;
                }
                if (taken == items || failed)
                    break;
                const Clock::time_point before = Clock::now();
                if (!sync.wait(manyTimeoutMs)) {
                    double late =
                        std::chrono::duration<double, std::milli>(Clock::now() - before).count() -
                        manyTimeoutMs;
                    worstLate = std::max(worstLate, late);
                }
                if (Clock::now() - start > std::chrono::seconds(20))
                    failed = true;
            }
            sync.unlock();
        });
    for (int i = 0; i < producers; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < items / producers; ++n) {
                sync.lock();
                ++available;
                ++produced;
                sync.signal();
                sync.unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    ManyFigures f;
    if (failed || taken != items || produced != items) {
        std::fprintf(stderr, "many waiters: %d of %d items taken\n", taken, items);
        return f;
    }
    f.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    f.cpuMs = processCpuMs() - cpuStart;
    f.worstLateMs = worstLate;
    return f;
}

template <class Sync> bool runMany(const char* implementation) {
    std::vector<double> wall, cpu, late;
    for (int round = 0; round < rounds; ++round) {
        ManyFigures f = manyWaiters<Sync>();
        if (f.wallMs < 0)
            return false;
        wall.push_back(f.wallMs);
        cpu.push_back(f.cpuMs);
        late.push_back(f.worstLateMs);
    }
    std::printf("RESULT condvar-many-wall %s %.1f ms\n", implementation, median(wall));
    std::printf("RESULT condvar-many-cpu %s %.1f ms\n", implementation, median(cpu));
    std::printf("RESULT condvar-many-timedwait-late %s %.1f ms\n", implementation,
                *std::max_element(late.begin(), late.end()));
    return true;
}

} // namespace

int main() {
    bool ok = runWorkload<Win32Sync>("condvar-win32");
    ok = runWorkload<StdSync>("condvar-std") && ok;
    ok = runMany<OstrelSync>("ostrel") && ok;
    ok = runMany<Win32Sync>("win32") && ok;
    ok = runMany<StdSync>("std") && ok;
    return ok ? 0 : 1;
}
