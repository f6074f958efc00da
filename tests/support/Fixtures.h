#ifndef OSTREL_TESTS_FIXTURES_H
#define OSTREL_TESTS_FIXTURES_H

// Small shared fixtures: unique pipe names, raw pipe pairs, factories that fail on purpose, byte
// patterns and comparisons, a watchdog; with the transport harness (support/Harness.h).
#include "ostrel/io/EventFactory.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <windows.h>

namespace ostrel::io {
class BufferedStream;
class DataStream;
class Waiter;
} // namespace ostrel::io

namespace ostrel::test {

// A pipe name no other test process uses: process id and a counter.
std::string uniquePipeName();

// UTF-8 and UTF-16 through the system's own conversion, for tests that meet the library's UTF-8
// with the wide-character calls.
std::string utf8Of(const std::wstring& text);
std::wstring wideOf(const std::string& text);

// Both ends of one named-pipe instance, opened with the given overlapped flags; closed by the
// destructor unless taken.
// A manual-reset event with a name, for a helper process to open: set by one side, waited for
// by the other.
struct NamedEvent {
    explicit NamedEvent(const std::string& name)
        : name(name), handle(CreateEventA(nullptr, TRUE, FALSE, name.c_str())) {}
    ~NamedEvent() { CloseHandle(handle); }
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    std::string name;
    HANDLE handle;
};

struct PipePair {
    explicit PipePair(bool overlappedServer = true, bool overlappedClient = true);
    ~PipePair();
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    HANDLE takeServer();
    HANDLE takeClient();

    std::string path;
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
};

// Kernel events whose creation fails with error once `successes` events have been made.
class FailingEventFactory : public ostrel::io::EventFactory {
public:
    explicit FailingEventFactory(unsigned long error, int successes = 0)
        : error(error), successes(successes) {}
    void* createEvent() override;

private:
    unsigned long error;
    int successes;
};

// Kernel events whose reset fails with error once `successes` resets have been made.
class ResetFailingEventFactory : public ostrel::io::EventFactory {
public:
    explicit ResetFailingEventFactory(unsigned long error, int successes = 0)
        : error(error), successes(successes) {}
    bool resetEvent(void* event) override;

private:
    unsigned long error;
    int successes;
};

// Kernel events that count the factory calls made on them, into counters the test owns.
struct FactoryCalls {
    std::atomic<int> created{0}, reset{0}, destroyed{0}, destroyedNull{0}, deleted{0};
};
class CountingEventFactory : public ostrel::io::EventFactory {
public:
    explicit CountingEventFactory(FactoryCalls& calls) : calls(calls) {}
    ~CountingEventFactory() override { ++calls.deleted; }
    void* createEvent() override;
    bool resetEvent(void* event) override;
    void destroyEvent(void* event) override;

private:
    FactoryCalls& calls;
};

// Counting events whose creation always fails with error (nothing counted as created).
class FailingCountingEventFactory : public CountingEventFactory {
public:
    FailingCountingEventFactory(FactoryCalls& calls, unsigned long error)
        : CountingEventFactory(calls), error(error) {}
    void* createEvent() override;

private:
    unsigned long error;
};

// Writes everything to a raw handle, synchronously or through a private OVERLAPPED.
bool writeAll(HANDLE handle, const void* data, size_t size);
// Reads exactly size bytes from a raw handle.
bool readAll(HANDLE handle, void* data, size_t size);

// Equal byte strings, or where they first differ.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected);

// The answering side of the data-stream record exchange: reads a count, then answers each record
// (a string and five values) with the string reversed and each value changed. The stream's state
// tells how it ended.
void echoRecords(ostrel::io::DataStream& d);

// A deterministic byte pattern for transfer checks.
std::string pattern(size_t size, unsigned seed = 1);

// Ends the test process (exit code 3) with "watchdog: <what> did not happen within <seconds> s"
// unless destroyed in time, so that a step that never returns fails at once and says what did not
// happen; child, when given, is terminated first. Firing touches no heap, since a corrupted heap
// may be why the step hangs.
// A thread made with CreateThread, joined when destroyed. The processes that run under Wine's
// heap checker use it instead of std::thread: under heavy load the checker reports corruption in
// the C run-time's heap for MinGW std::thread start and exit even in programs without this
// library, which would be taken for a fault of the code under test.
class NativeThread {
public:
    explicit NativeThread(std::function<void()> body);
    ~NativeThread();
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

private:
    static DWORD WINAPI run(void* self);

    std::function<void()> body;
    HANDLE handle;
};

class Watchdog {
public:
    Watchdog(int seconds, const std::string& what, HANDLE child = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    HANDLE over;
    char text[256];
    std::unique_ptr<NativeThread> thread;
};

} // namespace ostrel::test

#endif
