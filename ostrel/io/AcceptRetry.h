#ifndef OSTREL_IO_ACCEPTRETRY_H
#define OSTREL_IO_ACCEPTRETRY_H

#include "ostrel/Export.h"

#include <memory>

namespace ostrel::io {

class EventFailable;
class Timer;
class Waiter;

/// How an acceptor waits out a shortage of system resources. Running out of handles, sockets or
/// memory is a condition that passes (connections close, memory is freed), not a fault of the
/// listener: an accept that fails for it is counted here instead of failing the server, and the
/// acceptor tries again after a delay, so that the clients queued meanwhile are taken once
/// resources free up. The delay starts at 50 ms and doubles with every later attempt that takes
/// nothing, up to 1 s; a connection taken ends the shortage.
///
/// With a Waiter the delay is a Timer in it, so the loop keeps serving what it has; without one,
/// the acceptor's blocking accept sleeps it out. One thread: the loop's.
///
/// It also bounds an accept pass: with a Waiter, an acceptor takes at most maxPerPass connections
/// (counting those that ended before they were taken) between two of the Waiter's waits. Past
/// that its accept() answers false, the server not failed, with the same Timer armed to expire at
/// once, so that the next wait reports the server at once and the connections already served get
/// their turn before a flood of clients is taken further.
class OSTREL_API AcceptRetry {
public:
    /// The Timer is made now, so that no later shortage can keep it from being made. A Waiter's
    /// report of it gives owner's context (the acceptor's server), so the loop serves the server.
    explicit AcceptRetry(Waiter* waiter, const EventFailable* owner = nullptr);
    ~AcceptRetry();

    AcceptRetry(const AcceptRetry&) = delete;
    AcceptRetry& operator=(const AcceptRetry&) = delete;

    /// True for the codes that say the system lacks resources for now: WSAEMFILE (10024),
    /// WSAENOBUFS (10055), ERROR_TOO_MANY_OPEN_FILES (4), ERROR_NOT_ENOUGH_MEMORY (8),
    /// ERROR_OUTOFMEMORY (14), ERROR_NO_SYSTEM_RESOURCES (1450) and its paged and non-paged kinds
    /// (1451, 1452), ERROR_COMMITMENT_LIMIT (1455), ERROR_NOT_ENOUGH_QUOTA (1816).
    static bool isShortage(unsigned long code);

    /// An attempt failed with a shortage code: counts it and starts the delay. False when no
    /// delay can be kept (the Timer failed): the caller then records the code as a failure.
    bool shortage(unsigned long code);
    /// An attempt found no client while a shortage is being waited out: tries again after a longer
    /// delay, since a listener may not announce clients again until one is taken (see
    /// TCPAcceptor). Nothing outside a shortage.
    void nothingTaken();
    /// A connection was taken: the shortage is over.
    void taken();

    /// The most connections an acceptor takes between two waits of the Waiter, those that ended
    /// before they were taken included, so that a flood of clients cannot starve the loop.
    static constexpr unsigned maxPerPass = 32;
    /// One more connection went through the pass (taken, or ended before it was taken).
    void countInPass() { ++passCount; }
    /// The pass since the Waiter's last wait has taken maxPerPass connections: the acceptor
    /// takes no more now, and the Timer will end the next wait at once. Never without a Waiter.
    bool passFull();

    /// A shortage is being waited out: since the last shortage, no connection was taken.
    bool isActive() const { return active; }
    /// The delay after a shortage runs and no attempt is to be made before it ends.
    bool isDelaying() const;
    /// The delay has passed: true once for each delay, and the attempt is due.
    bool due();
    /// Without a Waiter: blocks for the delay.
    void sleep();

    ///@{
    /// Attempts that failed for lack of resources, and the code of the last one (0: none yet).
    unsigned long long getCount() const { return count; }
    unsigned long getLastError() const { return lastError; }
    ///@}

private:
    void startDelay();

    Waiter* waiter;
    std::unique_ptr<Timer> timer;
    unsigned long delayMs;
    unsigned long long count = 0;
    unsigned long lastError = 0;
    bool active = false;
    // After nothingTaken(): attempts follow announcements too, besides the delay.
    bool polling = false;
    // The Waiter's wait count when the pass began, and what the pass has taken.
    unsigned long long passWait = 0;
    unsigned passCount = 0;
};

} // namespace ostrel::io

#endif
