#include "ostrel/io/LocalConnector.h"

#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/LocalPipePath.h"
#include "ostrel/io/LocalSocket.h"

#include <algorithm>
#include <windows.h>

namespace ostrel::io {

namespace {
constexpr unsigned long maxPauseMs = 16;

// Waitable timers in the place of event objects: the retry of a waiting connect parks one in the
// Waiter, which wakes when it expires. Only creation and destruction (CloseHandle, as for an
// event) are asked of the factory: a manual-reset timer is signalled by expiring and stays so
// until SetWaitableTimer arms it again.
class WaitableTimerFactory : public EventFactory {
public:
    void* createEvent() override { return CreateWaitableTimerA(nullptr, TRUE, nullptr); }
};

bool retryable(unsigned long error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY;
}
} // namespace

// The retry of a connect that waits with a Waiter: a timer of its own, parked while it runs.
class LocalConnector::Retry {
public:
    Retry() : failable(std::make_unique<WaitableTimerFactory>()), timer(&failable) {}

    EventFailable failable;
    Event timer;
};

LocalConnector::LocalConnector(LocalSocket* localSocket, const char* name)
    : localSocket(localSocket) {
    unsigned long refused = makeLocalPipePath(name, path);
    if (refused != 0 && !localSocket->failed())
        localSocket->setErrorCode(refused);
}

LocalConnector::~LocalConnector() = default;

bool LocalConnector::isWaiting() const {
    return retry && retry->timer.getWaiter() != nullptr;
}

bool LocalConnector::connect() {
    return connect(0);
}

bool LocalConnector::connect(unsigned long timeoutMs) {
    if (connected)
        return true;
    if (localSocket->failed()) {
        // A retry parked before the stream failed would go on waking the Waiter: its timer stays
        // signalled once it has expired.
        leaveWaiter();
        return false;
    }
    if (isWaiting()) {
        // The Waiter may have woken for another Event: only an expired retry tries again.
        if (!retry->timer.isFired())
            return retry->failable.failed() ? fail(retry->failable.getErrorCode()) : false;
        retry->timer.removeFromWaiter();
    } else {
        deadline = GetTickCount64() + timeoutMs;
        pauseMs = 1;
    }
    if (open())
        return true;
    unsigned long long now = GetTickCount64();
    if (!retryable(lastError) || now >= deadline)
        return fail(lastError);
    if (localSocket->getWaiter() == nullptr)
        return waitBlocking();
    return park(deadline - now);
}

bool LocalConnector::open() {
    // Identification level only: the process serving this name may learn who we are but can
    // never act as us.
    HANDLE pipe = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING |
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
    lastError = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    localSocket->setHandle(pipe);
    connected = pipe != INVALID_HANDLE_VALUE;
    return connected;
}

bool LocalConnector::fail(unsigned long error) {
    leaveWaiter();
    localSocket->setErrorCode(error);
    return false;
}

void LocalConnector::leaveWaiter() {
    if (retry)
        retry->timer.removeFromWaiter();
}

// Without a Waiter: WaitNamedPipe returns when an instance is offered or its time runs out; for a
// pipe that does not exist yet it returns at once, so that case pauses instead.
bool LocalConnector::waitBlocking() {
    for (;;) {
        unsigned long long now = GetTickCount64();
        if (now >= deadline)
            return fail(lastError);
        // 0 would mean the pipe's default time-out, not none.
        auto remaining =
            static_cast<DWORD>(std::min<unsigned long long>(deadline - now, 0xFFFFFFFE));
        if (lastError == ERROR_PIPE_BUSY) {
            // Any outcome tries again: busy and gone are told apart by the next attempt.
            WaitNamedPipeA(path, remaining);
        } else {
            Sleep(std::min<DWORD>(pauseMs, remaining));
            pauseMs = std::min(pauseMs * 2, maxPauseMs);
        }
        if (open())
            return true;
        if (!retryable(lastError))
            return fail(lastError);
    }
}

// With a Waiter: arms the retry's timer for the next attempt and parks it.
bool LocalConnector::park(unsigned long long leftMs) {
    if (!retry) {
        retry = std::make_unique<Retry>();
        if (retry->failable.failed())
            return fail(retry->failable.getErrorCode());
    }
    LARGE_INTEGER due;
    // Relative, in 100 ns units.
    due.QuadPart = -10000LL * static_cast<long long>(std::min<unsigned long long>(pauseMs, leftMs));
    pauseMs = std::min(pauseMs * 2, maxPauseMs);
    if (!SetWaitableTimer(retry->timer.getHandle(), &due, 0, nullptr, nullptr, FALSE))
        return fail(GetLastError());
    retry->timer.addTo(*localSocket->getWaiter());
    return false;
}

} // namespace ostrel::io
