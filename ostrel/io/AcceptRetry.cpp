#include "ostrel/io/AcceptRetry.h"

#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Waiter.h"

#include <winsock2.h>

#include <windows.h>

namespace ostrel::io {

namespace {
constexpr unsigned long firstDelayMs = 50;
constexpr unsigned long longestDelayMs = 1000;
} // namespace

AcceptRetry::AcceptRetry(Waiter* waiter, const EventFailable* owner)
    : waiter(waiter), timer(waiter != nullptr ? std::make_unique<Timer>(*waiter) : nullptr),
      delayMs(firstDelayMs) {
    if (timer)
        timer->setContextOwner(owner);
}

AcceptRetry::~AcceptRetry() = default;

bool AcceptRetry::isShortage(unsigned long code) {
    switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA:
        return true;
    default:
        return false;
    }
}

bool AcceptRetry::shortage(unsigned long code) {
    count += 1;
    lastError = code;
    // By now the attempt is counted, but active and delayMs stay as they were.
    if (timer && timer->failed())
        return false;
    // Consecutive shortages with nothing taken between them wait longer each time.
    if (active)
        delayMs = delayMs * 2 < longestDelayMs ? delayMs * 2 : longestDelayMs;
    // Set only after the doubling, so a first shortage waits 50 ms; later ones wait 100, 200, 400,
    // 800, then 1000, since 1600 exceeds the cap.
    active = true;
    polling = false;
    startDelay();
    return !(timer && timer->failed());
}

void AcceptRetry::nothingTaken() {
    if (!active)
        return;
    delayMs = delayMs * 2 < longestDelayMs ? delayMs * 2 : longestDelayMs;
    // Makes isDelaying() false although the Timer is armed again.
    polling = true;
    startDelay();
}

void AcceptRetry::taken() {
    if (!active)
        return;
    active = false;
    polling = false;
    delayMs = firstDelayMs;
    if (timer)
        timer->cancel();
}

bool AcceptRetry::passFull() {
    if (waiter == nullptr)
        return false;
    if (passWait != waiter->waitCount) {
        passWait = waiter->waitCount;
        passCount = 0;
    }
    if (passCount < maxPerPass)
        return false;
    // A shortage's delay, if one runs, ends the pause as well.
    if (!active)
        timer->start(0);
    return true;
}

bool AcceptRetry::isDelaying() const {
    return active && !polling && timer && timer->isArmed();
}

bool AcceptRetry::due() {
    return active && timer && timer->isArmed() && timer->expired();
}

void AcceptRetry::sleep() {
    Sleep(delayMs);
}

void AcceptRetry::startDelay() {
    if (timer)
        timer->start(delayMs);
}

} // namespace ostrel::io
