// The utilities: condition waiting with real waiter threads, Thread's run and self-deletion, Log's
// two paths (standard output through a helper process), and PseudoRandom's seeding and draws.
#include "ostrel/CondVar.h"
#include "ostrel/Log.h"
#include "ostrel/Mutex.h"
#include "ostrel/PseudoRandom.h"
#include "ostrel/Thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>
#include <windows.h>

#include "support/Harness.h"

using ostrel::CondVar;
using ostrel::Log;
using ostrel::Mutex;
using ostrel::PseudoRandom;
using ostrel::test::millisecondsSince;

namespace {

// How long a test waits for something that must happen.
constexpr DWORD bound = ostrel::test::waitLimitMs;

bool eventually(const std::function<bool()>& condition) {
    const ULONGLONG start = GetTickCount64();
    while (!condition()) {
        if (GetTickCount64() - start > bound)
            return false;
        Sleep(1);
    }
    return true;
}

// A thread with a raw handle, so that a test can join it with a bound and suspend it.
class TestThread {
public:
    explicit TestThread(std::function<void()> body) : body(std::move(body)) {
        handle = CreateThread(nullptr, 0, &TestThread::entry, this, 0, nullptr);
        EXPECT_NE(handle, nullptr) << "CreateThread failed: " << GetLastError();
    }
    ~TestThread() {
        // Only after a failure: a thread stuck in a wait is ended so that the test can finish.
        if (!join(0))
            TerminateThread(handle, 1);
        CloseHandle(handle);
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    bool join(DWORD timeout = bound) {
        return WaitForSingleObject(handle, timeout) == WAIT_OBJECT_0;
    }
    // Returns once the thread has really stopped (SuspendThread alone does not wait for that).
    bool suspend() {
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        return SuspendThread(handle) != static_cast<DWORD>(-1) &&
               GetThreadContext(handle, &context);
    }
    void resume() { ResumeThread(handle); }

    HANDLE handle;

private:
    static DWORD WINAPI entry(void* self) {
        static_cast<TestThread*>(self)->body();
        return 0;
    }
    std::function<void()> body;
};

// A Mutex starts with its critical section, which tells who holds it and whether anyone queues.
CRITICAL_SECTION& sectionOf(Mutex& mutex) {
    return *reinterpret_cast<CRITICAL_SECTION*>(&mutex);
}

bool heldOnceByThisThread(Mutex& mutex) {
    const CRITICAL_SECTION& section = sectionOf(mutex);
    return section.OwningThread == ULongToHandle(GetCurrentThreadId()) &&
           section.RecursionCount == 1;
}

enum Outcome { pending, woken, timedOut, mutexNotHeld };

class CondVarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lock count of a critical section held by one thread with nobody queued; it differs
        // between Windows versions and Wine, so it is measured.
        mutex.lock();
        heldAlone = sectionOf(mutex).LockCount;
        mutex.unlock();
    }

    // A thread that locks the mutex once, counts itself in `entered` and waits.
    std::unique_ptr<TestThread> startWaiter(int timeout, std::atomic<int>& outcome) {
        outcome = pending;
        ++started;
        return std::make_unique<TestThread>([this, timeout, &outcome] {
            mutex.lock();
            ++entered;
            bool wasWoken = condVar.wait(mutex, timeout);
            outcome = !heldOnceByThisThread(mutex) ? mutexNotHeld : wasWoken ? woken : timedOut;
            mutex.unlock();
        });
    }

    // Returns holding the mutex once every waiter started has entered wait (a waiter counts
    // itself before wait, and wait registers it before it lets the mutex go).
    bool lockWhenAllEntered() {
        return eventually([&] {
            mutex.lock();
            if (entered == started)
                return true;
            mutex.unlock();
            return false;
        });
    }

    static LONG lockCount(CRITICAL_SECTION& section) {
        return *static_cast<volatile LONG*>(&section.LockCount);
    }

    // While this thread holds the mutex: another thread has queued for it.
    bool someoneQueues() {
        return eventually([&] { return lockCount(sectionOf(mutex)) != heldAlone; });
    }

    // Suspends a waiter outside the CondVar's own lock (its first member): holding the lock
    // while suspending keeps the waiter from being stopped inside it, where a signalling could
    // then never get the lock.
    bool suspendOutsideTheLock(TestThread& waiter) {
        CRITICAL_SECTION& guard = *reinterpret_cast<CRITICAL_SECTION*>(&condVar);
        EnterCriticalSection(&guard);
        bool stopped = waiter.suspend();
        LeaveCriticalSection(&guard);
        return stopped;
    }

    // Returns holding the mutex with a waiter whose time-out is over and which queues for the
    // mutex to return: a signalling now grants it a wake-up that it can only take after it has
    // stopped waiting on the event. If its time runs out before this thread has the mutex, it
    // tries again with a longer one.
    std::unique_ptr<TestThread> timedOutWaiter(std::atomic<int>& outcome) {
        for (int timeout = 20; timeout <= 1280; timeout *= 2) {
            std::unique_ptr<TestThread> waiter = startWaiter(timeout, outcome);
            if (!lockWhenAllEntered())
                return nullptr;
            if (outcome == pending) {
                if (!someoneQueues())
                    return nullptr;
                return waiter;
            }
            mutex.unlock();
            waiter->join();
        }
        return nullptr;
    }

    Mutex mutex;
    CondVar condVar;
    int entered = 0; // guarded by mutex
    int started = 0;
    LONG heldAlone = 0;
};

class CondVarTimeOutTest : public CondVarTest, public ::testing::WithParamInterface<int> {};

TEST_P(CondVarTimeOutTest, ReturnsFalseHoldingTheMutexAndLeavesNoWaiterBehind) {
    const int timeout = GetParam();
    mutex.lock();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(condVar.wait(mutex, timeout));
    EXPECT_GE(millisecondsSince(start), timeout / 2) << "the wait did not last its time-out";
    EXPECT_TRUE(heldOnceByThisThread(mutex));
    mutex.unlock();

    // Nobody waits now, so this grants nothing: the next waiter blocks and times out.
    condVar.signal();
    std::atomic<int> next;
    auto waiter = startWaiter(0, next);
    ASSERT_TRUE(waiter->join()) << "a waiter found a wake-up that nobody was left to take";
    EXPECT_EQ(next, timedOut);
}

INSTANTIATE_TEST_SUITE_P(Limits, CondVarTimeOutTest, ::testing::Values(0, 40));

TEST_F(CondVarTest, SignalWakesExactlyOneWaiter) {
    std::atomic<int> outcomes[3];
    std::unique_ptr<TestThread> waiters[3];
    // The signalling must find all three waiting: a waiter whose time ran out before this thread
    // got the mutex (it was paused) has returned already, and the round is tried again with a
    // longer time-out. One that timed out but queues for the mutex still counts as waiting.
    for (int timeout = 200;; timeout *= 2) {
        ASSERT_LE(timeout, 12800) << "no round found all three waiters still waiting";
        for (int i = 0; i < 3; ++i)
            waiters[i] = startWaiter(timeout, outcomes[i]);
        ASSERT_TRUE(lockWhenAllEntered()) << "the waiters did not start waiting";
        if (std::all_of(std::begin(outcomes), std::end(outcomes),
                        [](const std::atomic<int>& o) { return o == pending; }))
            break;
        mutex.unlock();
        for (auto& waiter : waiters)
            ASSERT_TRUE(waiter->join()) << "a waiter did not return";
    }
    condVar.signal();
    mutex.unlock();

    int wokenCount = 0, timedOutCount = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waiters[i]->join()) << "waiter " << i << " did not return";
        wokenCount += outcomes[i] == woken;
        timedOutCount += outcomes[i] == timedOut;
    }
    EXPECT_EQ(wokenCount, 1);
    EXPECT_EQ(timedOutCount, 2);
}

TEST_F(CondVarTest, BroadcastWakesEveryWaiterAndOnlyTheLastTakerResetsTheEvent) {
    std::atomic<int> outcomes[3];
    std::unique_ptr<TestThread> waiters[3];
    for (int i = 0; i < 3; ++i)
        waiters[i] = startWaiter(-1, outcomes[i]);
    ASSERT_TRUE(lockWhenAllEntered()) << "the waiters did not start waiting";

    // Waiter 2 is held back before it can take its wake-up, so it takes the last one, after the
    // others have returned; it can only do so if they left the event set.
    ASSERT_TRUE(suspendOutsideTheLock(*waiters[2])) << GetLastError();
    condVar.broadcast();
    mutex.unlock();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(waiters[i]->join()) << "waiter " << i << " was not woken by the broadcast";
        EXPECT_EQ(outcomes[i], woken);
    }
    waiters[2]->resume();
    ASSERT_TRUE(waiters[2]->join()) << "the last waiter found the event reset by an earlier one";
    EXPECT_EQ(outcomes[2], woken);

    // The last taker reset the event: a new waiter blocks until its time-out.
    std::atomic<int> next;
    auto waiter = startWaiter(0, next);
    ASSERT_TRUE(waiter->join()) << "the event stayed set after the last wake-up was taken";
    EXPECT_EQ(next, timedOut);
}

TEST_F(CondVarTest, WaiterThatStartsAfterAGrantDoesNotTakeIt) {
    std::atomic<int> earlier, later;
    auto first = startWaiter(-1, earlier);
    ASSERT_TRUE(lockWhenAllEntered());
    // The waiter the signalling is meant for is held back before it can take the wake-up.
    ASSERT_TRUE(suspendOutsideTheLock(*first)) << GetLastError();
    condVar.signal();
    mutex.unlock();

    // A later waiter looks for a wake-up while the granted one is still there: a signalling
    // wakes no thread that came after it, so the later waiter looks when its time runs out.
    auto second = startWaiter(50, later);
    ASSERT_TRUE(second->join()) << "the later waiter did not return";
    EXPECT_EQ(later, timedOut) << "a later waiter was woken by an earlier signalling";
    first->resume();
    ASSERT_TRUE(first->join()) << "the earlier waiter lost its wake-up to a later waiter";
    EXPECT_EQ(earlier, woken);

    // A waiter that then blocks is woken by the next signalling.
    std::atomic<int> next;
    auto third = startWaiter(-1, next);
    ASSERT_TRUE(lockWhenAllEntered());
    condVar.signal();
    mutex.unlock();
    ASSERT_TRUE(third->join()) << "the later waiter was not woken by a signalling of its own";
    EXPECT_EQ(next, woken);
}

TEST_F(CondVarTest, WaiterThatTimesOutAfterAGrantTakesItAndLeavesNothingBehind) {
    std::atomic<int> first;
    auto waiter = timedOutWaiter(first);
    ASSERT_TRUE(waiter) << "no waiter could be caught after its time-out";
    condVar.signal();
    mutex.unlock();
    ASSERT_TRUE(waiter->join());
    EXPECT_EQ(first, woken) << "the waiter left the wake-up granted to it behind";

    // A waiter of the new generation blocks until its own time-out instead of spinning on a set
    // event, and the next signalling still reaches a waiter.
    std::atomic<int> second;
    auto blocked = startWaiter(50, second);
    ASSERT_TRUE(blocked->join()) << "a waiter of the new generation kept spinning";
    EXPECT_EQ(second, timedOut);

    std::atomic<int> third;
    auto last = startWaiter(-1, third);
    ASSERT_TRUE(lockWhenAllEntered());
    condVar.signal();
    mutex.unlock();
    ASSERT_TRUE(last->join()) << "a signalling after the time-out did not wake the next waiter";
    EXPECT_EQ(third, woken);
}

TEST_F(CondVarTest, SignalWhileTheWokenWaiterQueuesForTheMutexIsNotGrantedToIt) {
    std::atomic<int> first;
    auto waiter = startWaiter(-1, first);
    ASSERT_TRUE(lockWhenAllEntered());
    condVar.signal();
    ASSERT_TRUE(someoneQueues()) << "the waiter did not take its wake-up";
    // The waiter has its wake-up and queues for the mutex: nobody is left to wake.
    condVar.signal();
    mutex.unlock();
    ASSERT_TRUE(waiter->join());
    EXPECT_EQ(first, woken);

    std::atomic<int> second;
    auto next = startWaiter(-1, second);
    ASSERT_TRUE(lockWhenAllEntered());
    condVar.signal();
    mutex.unlock();
    ASSERT_TRUE(next->join()) << "the signalling was counted for the waiter already woken";
    EXPECT_EQ(second, woken);
}

// The CPU time the calling thread has used, in milliseconds.
double threadCpuMs() {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ticks = [](FILETIME t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 1e4;
}

TEST_F(CondVarTest, TimedWaitAmongManyWaitersEndsAtItsTimeOutWithoutSpinning) {
    // Thirty waiters are granted wake-ups by a broadcast and held back before they can take
    // them: the wake-ups stay outstanding, and a waiter that comes later may not take any.
    constexpr int many = 30;
    std::atomic<int> outcomes[many];
    std::unique_ptr<TestThread> waiters[many];
    for (int i = 0; i < many; ++i)
        waiters[i] = startWaiter(-1, outcomes[i]);
    ASSERT_TRUE(lockWhenAllEntered()) << "the waiters did not start waiting";
    for (auto& waiter : waiters)
        ASSERT_TRUE(suspendOutsideTheLock(*waiter)) << GetLastError();
    condVar.broadcast();
    mutex.unlock();

    constexpr int timeout = 200;
    std::atomic<bool> result{true};
    std::atomic<long long> elapsed{-1};
    std::atomic<double> cpu{-1};
    TestThread timed([&] {
        mutex.lock();
        const double cpuBefore = threadCpuMs();
        const auto start = std::chrono::steady_clock::now();
        result = condVar.wait(mutex, timeout);
        elapsed = millisecondsSince(start);
        cpu = threadCpuMs() - cpuBefore;
        mutex.unlock();
    });
    ASSERT_TRUE(timed.join()) << "the timed wait did not return: it kept waking for wake-ups it "
                                 "may not take";
    EXPECT_FALSE(result) << "a later waiter took a wake-up granted before it came";
    EXPECT_GE(elapsed, timeout - 16) << "the wait ended long before its time-out";
    // Processor time, not elapsed time, tells a waiter that spins: it holds on a loaded machine.
    EXPECT_LT(cpu, timeout / 2.0) << "the waiter used the CPU while it waited";

    for (auto& waiter : waiters)
        waiter->resume();
    for (int i = 0; i < many; ++i) {
        ASSERT_TRUE(waiters[i]->join()) << "waiter " << i << " was stranded";
        EXPECT_EQ(outcomes[i], woken) << "waiter " << i;
    }
}

TEST(CondVarLoadTest, ManyConsumersTakeEveryItemOfTwoProducersAndNoneIsStranded) {
    constexpr int producers = 2, consumers = 30, items = 3000;
    // Ends a consumer that was stranded; far beyond the single-wait bound, since on a loaded
    // machine the whole run may take long without anything being wrong.
    constexpr DWORD wholeRun = 6 * bound;
    Mutex mutex;
    CondVar condVar;
    int available = 0, taken = 0; // guarded by mutex
    std::atomic<int> timedOut{0};
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 0; i < consumers; ++i)
        threads.push_back(std::make_unique<TestThread>([&] {
            mutex.lock();
            const ULONGLONG start = GetTickCount64();
            while (taken < items && GetTickCount64() - start < wholeRun) {
                if (available > 0) {
                    --available;
                    if (++taken == items)
                        condVar.broadcast();
                } else if (!condVar.wait(mutex, 5)) {
                    ++timedOut;
                }
            }
            mutex.unlock();
        }));
    for (int i = 0; i < producers; ++i)
        threads.push_back(std::make_unique<TestThread>([&, i] {
            for (int n = 0; n < items / producers; ++n) {
                mutex.lock();
                ++available;
                mutex.unlock();
                // Signalling with and without the mutex held.
                if (i == 0) {
                    condVar.signal();
                } else {
                    mutex.lock();
                    condVar.signal();
                    mutex.unlock();
                }
            }
        }));
    for (auto& thread : threads)
        ASSERT_TRUE(thread->join(wholeRun)) << "a producer or consumer did not finish";
    mutex.lock();
    EXPECT_EQ(taken, items);
    EXPECT_EQ(available, 0);
    mutex.unlock();
    // Every waiter has left: a signalling now finds nobody, and a new waiter times out.
    condVar.signal();
    mutex.lock();
    EXPECT_FALSE(condVar.wait(mutex, 0)) << "a wake-up was left behind";
    mutex.unlock();
}

// What a Thread saw, kept outside it since it may delete itself.
struct Trace {
    Trace() : destroyed(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Trace() {
        CloseHandle(destroyed);
        if (osThread != nullptr)
            CloseHandle(osThread);
    }
    std::atomic<int> runs{0};
    DWORD runThread = 0;
    DWORD destructorThread = 0;
    HANDLE osThread = nullptr;
    HANDLE destroyed;
};

class TracedThread : public ostrel::Thread {
public:
    TracedThread(Trace& trace, bool autoDelete, bool autoDeleteInRun = false, HANDLE gate = nullptr)
        : Thread(autoDelete), trace(trace), autoDeleteInRun(autoDeleteInRun), gate(gate) {}
    ~TracedThread() override {
        trace.destructorThread = GetCurrentThreadId();
        SetEvent(trace.destroyed);
    }
    void run() override {
        ++trace.runs;
        trace.runThread = GetCurrentThreadId();
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                        &trace.osThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
        if (gate != nullptr)
            WaitForSingleObject(gate, bound);
        if (autoDeleteInRun)
            setAutoDelete(true);
    }

private:
    Trace& trace;
    bool autoDeleteInRun;
    HANDLE gate;
};

TEST(ThreadTest, RunsOnceOnItsOwnThreadAndExitsWithZero) {
    Trace trace;
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TracedThread thread(trace, false, false, gate);
    ASSERT_TRUE(thread.start()) << "start failed: " << thread.getErrorCode();
    EXPECT_FALSE(thread.join(0)) << "join returned while run was still held";
    SetEvent(gate);
    ASSERT_TRUE(thread.join()) << "the thread did not finish";

    EXPECT_EQ(trace.runs, 1);
    EXPECT_NE(trace.runThread, GetCurrentThreadId());
    DWORD exitCode = 1;
    ASSERT_TRUE(GetExitCodeThread(trace.osThread, &exitCode));
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(WaitForSingleObject(trace.destroyed, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a Thread without autoDelete was deleted";
    CloseHandle(gate);
}

struct AutoDeleteCase {
    const char* name;
    bool byConstructor;
    bool byRun;
};
void PrintTo(const AutoDeleteCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadAutoDeleteTest : public ::testing::TestWithParam<AutoDeleteCase> {};

TEST_P(ThreadAutoDeleteTest, DeletesItselfOnItsOwnThreadAfterRun) {
    Trace trace;
    auto* thread = new TracedThread(trace, GetParam().byConstructor, GetParam().byRun);
    ASSERT_TRUE(thread->start()) << "start failed: " << thread->getErrorCode();
    ASSERT_EQ(WaitForSingleObject(trace.destroyed, bound), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the Thread was not deleted after run returned";
    EXPECT_EQ(trace.runs, 1);
    EXPECT_EQ(trace.destructorThread, trace.runThread);
    EXPECT_NE(trace.destructorThread, GetCurrentThreadId());
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadAutoDeleteTest,
                         ::testing::Values(AutoDeleteCase{"Constructor", true, false},
                                           AutoDeleteCase{"Run", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The C99 conversions that the system's own printf lacks, and what they give.
#define C99_FORMAT "%zu|%lld|%llu|%hhd|%5.1f|%-3d|%x\n"
#define C99_ARGUMENTS SIZE_MAX, LLONG_MIN, ULLONG_MAX, 255, 2.5, 7, 255u
const char c99Text[] =
    "18446744073709551615|-9223372036854775808|18446744073709551615|-1|  2.5|7  |ff\n";

class LogTest : public ::testing::Test {
protected:
    void TearDown() override { Log::registerFunction(nullptr); }
};

TEST_F(LogTest, FunctionGetsEachMessageFormattedAndCutTo255Characters) {
    std::vector<std::string> received;
    Log::registerFunction([&received](const char* text) { received.push_back(text); });
    Log::log("%0300d|", 7);
    Log::log(C99_FORMAT, C99_ARGUMENTS);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], std::string(255, '0'));
    EXPECT_EQ(received[1], c99Text);
}

// Logs from its destructor, to show which function is registered when it is released.
struct ReleaseProbe {
    ~ReleaseProbe() { Log::log("first released"); }
};

TEST_F(LogTest, RegisteringAgainReleasesThePreviousFunctionOnlyAfterInstallingTheNew) {
    std::vector<std::string> first, second;
    {
        auto probe = std::make_shared<ReleaseProbe>();
        Log::registerFunction([&first, probe](const char* text) { first.push_back(text); });
    }
    Log::log("a");
    Log::registerFunction([&second](const char* text) { second.push_back(text); });
    Log::log("b");
    EXPECT_EQ(first, std::vector<std::string>{"a"});
    EXPECT_EQ(second, (std::vector<std::string>{"first released", "b"}));
}

TEST_F(LogTest, ExceptionOfTheFunctionReachesTheCaller) {
    Log::registerFunction([](const char*) { throw std::runtime_error("sink"); });
    EXPECT_THROW(Log::log("%d", 1), std::runtime_error);
}

// log_helper logs with no function registered (and once with one, then emptied again); its
// standard output comes through a pipe.
TEST(LogOutputTest, StandardOutputGetsTheWholeTextUnchangedWhileNoFunctionIsRegistered) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    // Large enough for everything the helper writes, so it never blocks on a full pipe.
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 1 << 16)) << GetLastError();
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    ostrel::test::HelperProcess helper("log_helper.exe", "", writeEnd);
    CloseHandle(writeEnd);
    ASSERT_TRUE(helper.started()) << helper.getProblem();
    long exitCode = helper.exitCode(bound);

    std::string output;
    char chunk[4096];
    DWORD got;
    while (exitCode != -1 && ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
        output.append(chunk, got);
    CloseHandle(readEnd);
    ASSERT_NE(exitCode, -1) << "log_helper did not finish";
    EXPECT_EQ(exitCode, 0);

    EXPECT_EQ(output, std::string(299, '0') + "7|" + c99Text + "back on standard output");
}

TEST(PseudoRandomTest, FirstDrawsAfterSeedOneAreThoseOfRandom) {
    PseudoRandom generator;
    EXPECT_EQ(generator.random(), 1804289383);
    EXPECT_EQ(generator.random(), 846930886);
    EXPECT_EQ(generator.random(), 1681692777);
}

struct SeedCase {
    unsigned seed;
    std::uint32_t word0;
};
void PrintTo(const SeedCase& c, std::ostream* os) {
    *os << "seed " << c.seed;
}

class PseudoRandomSeedTest : public ::testing::TestWithParam<SeedCase> {};

TEST_P(PseudoRandomSeedTest, SetsEveryWordAndIndexFour) {
    PseudoRandom generator(12345);
    for (int i = 0; i < 50; ++i)
        generator.nextWord();
    generator.initialize(GetParam().seed);
    EXPECT_EQ(generator.index, 4);
    EXPECT_EQ(generator.state[0], GetParam().word0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PseudoRandomSeedTest,
                         ::testing::Values(SeedCase{1, 0xF3BEC5DA}, SeedCase{0, 0},
                                           SeedCase{2147483648u, 0x73187D95}),
                         [](const auto& info) { return "Seed" + std::to_string(info.param.seed); });

TEST(PseudoRandomTest, SeedOneAndSeedZeroGiveTheKnownWords) {
    PseudoRandom generator(1);
    EXPECT_EQ(generator.state[1], 0x991539B1u);
    EXPECT_EQ(generator.state[33], 0x535B6B41u);
    generator.initialize(0);
    for (std::uint32_t word : generator.state)
        EXPECT_EQ(word, 0u);
}

// Seeding adds words, so its result is linear in the words it starts from. Seeds 1, 2147483648
// and 4294967295 start from the same words except words 0 and 31, which hold the seed, while
// 2147483647 (the modulus) starts with zeros in words 1 to 30. Hence, for every final word,
// 2147483647 * (w(seed) - w(1)) = (seed - 1) * w(2147483647) modulo 2^32.
TEST(PseudoRandomTest, SeedsFromTheModulusUpEnterAsUnsignedNumbers) {
    const PseudoRandom one(1), modulus(2147483647u);
    for (unsigned seed : {2147483648u, 4294967295u}) {
        const PseudoRandom generator(seed);
        for (int k = 0; k < 34; ++k)
            EXPECT_EQ(2147483647u * (generator.state[k] - one.state[k]),
                      (seed - 1u) * modulus.state[k])
                << "seed " << seed << ", word " << k;
    }
}

TEST(PseudoRandomTest, TheSameSeedRestartsTheSameSequence) {
    PseudoRandom generator(987654321u);
    std::vector<unsigned> first, again;
    for (int i = 0; i < 100; ++i)
        first.push_back(generator.nextWord());
    generator.initialize(987654321u);
    for (int i = 0; i < 100; ++i)
        again.push_back(generator.nextWord());
    EXPECT_EQ(first, again);
}

TEST(PseudoRandomTest, UniformStaysBelowItsBound) {
    PseudoRandom generator;
    for (unsigned limit : {1u, 2u, 7u, 1000u, 0x80000000u, 0xFFFFFFFFu})
        for (int i = 0; i < 1000; ++i)
            ASSERT_LT(generator.uniform(limit), limit) << "bound " << limit;
}

// With a bound of 3 * 2^30 the 2^32 words cannot spread evenly: one result in three would have
// two words leading to it, and reducing the word without drawing again gives those results half
// of all draws instead of a third. Which third that is depends on the reduction: the lowest
// results for a remainder, the multiples of 3 for a scaling.
TEST(PseudoRandomTest, UniformIsUnbiasedWhereTheWordsDoNotDivideEvenly) {
    PseudoRandom generator(2024);
    const int draws = 30000;
    int lowest = 0, multiplesOf3 = 0;
    for (int i = 0; i < draws; ++i) {
        unsigned value = generator.uniform(3u << 30);
        lowest += value < (1u << 30);
        multiplesOf3 += value % 3 == 0;
    }
    // A third each, within a margin of six standard deviations (82 draws).
    EXPECT_NEAR(lowest, draws / 3, 500);
    EXPECT_NEAR(multiplesOf3, draws / 3, 500);
}

} // namespace
