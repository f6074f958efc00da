// How a pipe client waits for an instance.
//
// Every attempt is one CreateFileW (and, when required, a read of the pipe's owner). While the
// pipe is not offered yet (2) or every instance is taken (231), connect(timeoutMs) tries again
// until its deadline, which is kept on the performance counter, as Timer keeps its own: the tick
// count can lag it by a whole tick (under Wine when the thread has made no system call for a
// while), and a deadline taken from it would end the wait that much early.
// - With a Waiter the pause between attempts is a Timer of the stream's Waiter; connect() makes
//   the next attempt once the Timer has expired. Pauses double from 1 ms to 16 ms.
// - Without one, the thread pauses on an event of its own (the same doubling) for a pipe not yet
//   offered, so that interrupt() ends the wait at once; for a busy pipe it waits in WaitNamedPipe,
//   which returns as soon as an instance is offered but cannot be broken, in slices of 16 ms.
// The last pause is cut to the deadline, rounded up to a whole millisecond, and the deadline is
// checked on the counter after it: a wait never fails before its time.
#include "ostrel/io/LocalConnector.h"

#include "ostrel/internal/Utf8.h"
#include "ostrel/io/EventFactory.h"
#include "ostrel/io/LocalPipePath.h"
#include "ostrel/io/LocalSocket.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Waiter.h"
#include "ostrel/io/_win32/internal/ConnectHandling.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

#include <algorithm>
#include <utility>
#include <windows.h>

namespace ostrel::io {

namespace {
constexpr unsigned long maxPauseMs = 16;
constexpr unsigned long busySliceMs = 16;
// "\\.\pipe\" and a name: at most 255 UTF-16 units and the NUL.
constexpr std::size_t pathCapacity = 256;

// 0, or why the pipe end cannot read messages. Windows refuses it on a byte-type pipe with
// ERROR_INVALID_PARAMETER; Wine 8 refuses it leaving no code, which reads the same here.
unsigned long setMessageReadMode(HANDLE pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr))
        return 0;
    DWORD e = GetLastError();
    return e != 0 ? e : ERROR_INVALID_PARAMETER;
}

bool retryable(unsigned long error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY;
}

// The clock of every deadline, Timer's: the performance counter in 100 ns units.
long long clockNow() {
    return TimerQueue::now();
}
} // namespace

LocalConnector::LocalConnector(LocalSocket* localSocket, const char* name)
    : localSocket(localSocket) {
    unsigned long refused = makeLocalPipePath(name, path);
    if (refused != 0 && !localSocket->failed())
        localSocket->setErrorCode(refused);
}

LocalConnector::~LocalConnector() {
    if (void* event = interruptEvent.load())
        localSocket->getEventFactory()->destroyEvent(event);
}

bool LocalConnector::isWaiting() const {
    return retry && retry->isArmed();
}

bool LocalConnector::interrupt() {
    interruptRequested.store(true);
    void* event = interruptEvent.load();
    return event == nullptr || localSocket->getEventFactory()->setEvent(event);
}

void LocalConnector::clearInterrupt() {
    interrupted = false;
    interruptRequested.store(false);
    if (void* event = interruptEvent.load())
        localSocket->getEventFactory()->resetEvent(event);
}

void LocalConnector::connect(unsigned long timeoutMs, std::function<void(unsigned long)> handler) {
    if (localSocket->getWaiter() == nullptr) {
        if (!localSocket->failed())
            localSocket->setErrorCode(ERROR_INVALID_PARAMETER);
        return;
    }
    handling = std::make_unique<ConnectHandling>(
        *localSocket, *localSocket->getWaiter(), [this, timeoutMs] { return connect(timeoutMs); },
        std::move(handler));
}

bool LocalConnector::cancel() {
    if (connected || !isWaiting())
        return false;
    fail(ERROR_OPERATION_ABORTED);
    return true;
}

bool LocalConnector::connect() {
    return connect(0);
}

bool LocalConnector::connect(unsigned long timeoutMs) {
    if (connected)
        return true;
    if (localSocket->failed()) {
        // A retry parked before the stream failed would go on ending the Waiter's waits.
        leaveWaiter();
        return false;
    }
    // The close ended the wait; a closed stream takes no handle.
    if (localSocket->isCloseStarted())
        return fail(ERROR_INVALID_HANDLE);
    if (interrupted || interruptRequested.load())
        return stopInterrupted();
    if (isWaiting()) {
        // The Waiter may have woken for another Event: only an expired retry tries again.
        if (!retry->expired())
            return retry->failed() ? fail(retry->getErrorCode()) : false;
    } else {
        deadline = clockNow() + static_cast<long long>(timeoutMs) * 10000;
        pauseMs = 1;
    }
    if (open())
        return true;
    unsigned long long left = leftMs();
    if (!retryable(lastError) || left == 0)
        return fail(lastError);
    if (localSocket->getWaiter() == nullptr)
        return waitBlocking();
    return park(static_cast<unsigned long>(std::min<unsigned long long>(left, pauseMs)));
}

unsigned long long LocalConnector::leftMs() const {
    return TimerQueue::millisecondsUntil(deadline, clockNow());
}

bool LocalConnector::toWide(wchar_t (&wide)[pathCapacity]) {
    lastError = utf8::toWide(path.c_str(), wide, pathCapacity);
    return lastError == 0;
}

bool LocalConnector::open() {
    // The path was checked when it was made (at most 255 UTF-16 units); it is converted for each
    // attempt rather than kept twice, in the process.
    wchar_t wide[pathCapacity];
    if (!toWide(wide))
        return false;
    // Identification level only: the process serving this name may learn who we are but can
    // never act as us.
    HANDLE pipe = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING |
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
    lastError = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (pipe != INVALID_HANDLE_VALUE && ownerRequired)
        // GENERIC_READ includes READ_CONTROL, which reading the owner needs.
        lastError = checkOwnedByCurrentUser(pipe);
    if (pipe != INVALID_HANDLE_VALUE && lastError == 0 && readMode == PipeMode::message)
        lastError = setMessageReadMode(pipe);
    if (pipe != INVALID_HANDLE_VALUE && lastError != 0) {
        CloseHandle(pipe);
        pipe = nullptr;
    }
    localSocket->setHandle(pipe);
    localSocket->setMessageReadMode(lastError == 0 && readMode == PipeMode::message);
    connected = lastError == 0;
    return connected;
}

bool LocalConnector::fail(unsigned long error) {
    leaveWaiter();
    localSocket->setErrorCode(error);
    return false;
}

bool LocalConnector::stopInterrupted() {
    interrupted = true;
    leaveWaiter();
    return false;
}

void LocalConnector::leaveWaiter() {
    if (retry)
        retry->cancel();
}

bool LocalConnector::waitBlocking() {
    void* event = interruptEvent.load();
    if (event == nullptr) {
        event = localSocket->getEventFactory()->createEvent();
        if (event == nullptr)
            return fail(GetLastError());
        interruptEvent.store(event);
    }
    for (;;) {
        if (interruptRequested.load())
            return stopInterrupted();
        unsigned long long left = leftMs();
        if (left == 0)
            return fail(lastError);
        if (lastError == ERROR_PIPE_BUSY) {
            // Any outcome tries again: busy and gone are told apart by the next attempt. Never 0,
            // which would mean the pipe's default time-out.
            wchar_t wide[pathCapacity];
            if (toWide(wide))
                WaitNamedPipeW(wide,
                               static_cast<DWORD>(std::min<unsigned long long>(left, busySliceMs)));
        } else {
            DWORD pause = static_cast<DWORD>(std::min<unsigned long long>(left, pauseMs));
            pauseMs = std::min(pauseMs * 2, maxPauseMs);
            if (WaitForSingleObject(event, pause) == WAIT_FAILED)
                return fail(GetLastError());
        }
        if (interruptRequested.load())
            return stopInterrupted();
        if (open())
            return true;
        if (!retryable(lastError))
            return fail(lastError);
    }
}

bool LocalConnector::park(unsigned long delayMs) {
    if (!retry) {
        retry = std::make_unique<Timer>(*localSocket->getWaiter());
        retry->setContextOwner(localSocket);
        if (retry->failed())
            return fail(retry->getErrorCode());
    }
    pauseMs = std::min(pauseMs * 2, maxPauseMs);
    retry->start(delayMs);
    if (retry->failed())
        return fail(retry->getErrorCode());
    return false;
}

} // namespace ostrel::io
