#include "support/Fixtures.h"

#include "ostrel/io/DataStream.h"

#include <algorithm>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace ostrel::test {

std::string uniquePipeName() {
    static std::atomic<unsigned> counter{0};
    char name[96];
    // The increment is atomic and comes first, so concurrent callers get different numbers;
    // process 1234 starts with ostrel-test-1234-1.
    std::snprintf(name, sizeof name, "ostrel-test-%lu-%u", GetCurrentProcessId(), ++counter);
    return name;
}

std::string utf8Of(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

std::wstring wideOf(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

PipePair::PipePair(bool overlappedServer, bool overlappedClient)
    : path("\\\\.\\pipe\\" + uniquePipeName()) {
    // The server end must exist before the client opens it, because OPEN_EXISTING finds only a
    // pipe that is already there. The limit of one instance leaves no room for a second client.
    server = CreateNamedPipeA(
        path.c_str(), PIPE_ACCESS_DUPLEX | (overlappedServer ? FILE_FLAG_OVERLAPPED : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << "CreateNamedPipeA failed: " << GetLastError();
    client = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         overlappedClient ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "CreateFileA failed: " << GetLastError();
}

PipePair::~PipePair() {
    if (server != INVALID_HANDLE_VALUE)
        CloseHandle(server);
    if (client != INVALID_HANDLE_VALUE)
        CloseHandle(client);
}

HANDLE PipePair::takeServer() {
    // Ownership passes to the caller. The invalid value left behind makes the destructor skip this
    // end, and a second call returns INVALID_HANDLE_VALUE.
    HANDLE h = server;
    server = INVALID_HANDLE_VALUE;
    return h;
}

HANDLE PipePair::takeClient() {
    HANDLE h = client;
    client = INVALID_HANDLE_VALUE;
    return h;
}

void* FailingEventFactory::createEvent() {
    // The budget counts down: with successes at 2, the first two calls reach the real factory and
    // the third and later ones fail.
    if (successes > 0) {
        --successes;
        return EventFactory::createEvent();
    }
    // Set last, directly before returning, so the caller finds this code in GetLastError().
    SetLastError(error);
    return nullptr;
}

bool ResetFailingEventFactory::resetEvent(void* event) {
    if (successes > 0) {
        --successes;
        return EventFactory::resetEvent(event);
    }
    SetLastError(error);
    return false;
}

void* CountingEventFactory::createEvent() {
    ++calls.created;
    return EventFactory::createEvent();
}

bool CountingEventFactory::resetEvent(void* event) {
    ++calls.reset;
    return EventFactory::resetEvent(event);
}

void CountingEventFactory::destroyEvent(void* event) {
    ++calls.destroyed;
    // A null event counts in both destroyed and destroyedNull.
    if (event == nullptr)
        ++calls.destroyedNull;
    EventFactory::destroyEvent(event);
}

void* FailingCountingEventFactory::createEvent() {
    // Skips CountingEventFactory::createEvent, which leaves created unchanged, while resets and
    // destroys are still counted by the inherited methods.
    SetLastError(error);
    return nullptr;
}

namespace {
// One transfer on a handle that may be overlapped: an OVERLAPPED with its own event, waited for.
bool transfer(HANDLE handle, void* data, DWORD size, bool writing, DWORD& done) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = writing ? WriteFile(handle, data, size, nullptr, &ov)
                      : ReadFile(handle, data, size, nullptr, &ov);
    // ERROR_IO_PENDING means the transfer has started. After any other error nothing is
    // outstanding, so the event can be closed at once.
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(ov.hEvent);
        return false;
    }
    // Waiting here keeps ov and the caller's data valid until the system has finished with them;
    // on a synchronous handle the transfer is already over and this only fetches the count.
    ok = GetOverlappedResult(handle, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return ok != FALSE;
}
} // namespace

bool writeAll(HANDLE handle, const void* data, size_t size) {
    auto* p = static_cast<char*>(const_cast<void*>(data));
    while (size > 0) {
        DWORD done = 0;
        if (!transfer(handle, p, static_cast<DWORD>(size), true, done))
            return false;
        p += done;
        size -= done;
    }
    return true;
}

bool readAll(HANDLE handle, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        DWORD done = 0;
        // A read of 0 bytes counts as failure, since repeating it at the end of the data could
        // loop forever. After false, data may be partly filled.
        if (!transfer(handle, p, static_cast<DWORD>(size), false, done) || done == 0)
            return false;
        p += done;
        size -= done;
    }
    return true;
}

::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected) {
    if (got == expected)
        return ::testing::AssertionSuccess();
    // This overload stops at the end of the shorter string, so a mere prefix differs at its own
    // length: "abc" against "abcd" reports offset 3.
    auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, expected " << expected.size()
           << "; first difference at offset " << (diff.first - got.begin());
}

void echoRecords(ostrel::io::DataStream& d) {
    std::uint32_t count = d.readUInt32();
    for (std::uint32_t i = 0; i < count && d.isUsable(); ++i) {
        std::string text = d.readString();
        std::uint32_t k = d.readUInt32();
        double x = d.readDouble();
        bool b = d.readBool();
        std::int64_t v = d.readInt64();
        float f = d.readFloat();
        // Checked once after all six reads, so a record that was cut short is never answered.
        if (!d.isUsable())
            break;
        std::reverse(text.begin(), text.end());
        // The chain stops at the first write that fails, and flush() follows only a complete
        // answer, once per record.
        if (d.writeString(text) && d.writeUInt32(~k) && d.writeDouble(2 * x) && d.writeBool(!b) &&
            d.writeInt64(-v) && d.writeFloat(f + 1))
            d.flush();
    }
}

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. Seed 0 starts x
        // at 1, the first step makes it 1015568748, and its top byte is 60.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

Watchdog::Watchdog(int seconds, const std::string& what, HANDLE child)
    : over(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    // The message is formatted before the thread starts, so that firing has nothing left to build.
    // Text beyond 255 characters is cut.
    std::snprintf(text, sizeof text, "watchdog: %s did not happen within %d s\n", what.c_str(),
                  seconds);
    thread = std::make_unique<NativeThread>([this, seconds, child] {
        // The event being set means the step finished in time; a timeout falls through to the
        // termination below.
        if (WaitForSingleObject(over, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0)
            return;
        if (child != nullptr)
            TerminateProcess(child, 99);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
                  &written, nullptr);
        TerminateProcess(GetCurrentProcess(), 3);
    });
}

Watchdog::~Watchdog() {
    // The order matters: the signal ends the wait, the reset joins the thread, and only then is
    // the event it waits on closed.
    SetEvent(over);
    thread.reset();
    CloseHandle(over);
}

// body is declared before handle and so is initialized first; the new thread may call it before
// this constructor has returned.
NativeThread::NativeThread(std::function<void()> body)
    : body(std::move(body)), handle(CreateThread(nullptr, 0, run, this, 0, nullptr)) {
    if (handle == nullptr) {
        ADD_FAILURE() << "CreateThread failed: " << GetLastError();
        std::abort();
    }
}

NativeThread::~NativeThread() {
    // There is no time limit, so a body that never returns blocks the destructor. The thread uses
    // this object through a plain pointer and must end before it goes away.
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

DWORD WINAPI NativeThread::run(void* self) {
    static_cast<NativeThread*>(self)->body();
    return 0;
}

} // namespace ostrel::test
