#ifndef OSTREL_IO_TCPACCEPTOR_H
#define OSTREL_IO_TCPACCEPTOR_H

#include "ostrel/io/AcceptRetry.h"
#include "ostrel/io/BufferedStreamAcceptor.h"
#include "ostrel/io/Completer.h"
#include "ostrel/io/Deadline.h"

#include <functional>
#include <memory>

namespace ostrel::io {

class AcceptHandling;

class TCPServerSocketBase;

/// Accepts the connections of one listening socket, one at a time, and hands each out as a
/// TCPSocket. With a Waiter it never blocks: it selects FD_ACCEPT onto its event object (once: the
/// selection stays, and every accept call that takes a connection re-enables the event) and parks
/// it in the Waiter until a client arrives. It calls accept only once the event is signalled: under
/// Wine an accept call that runs ahead of the event can leave the event disabled, so that the next
/// client would not signal it (see handleWaitedResult). The event is auto-reset: after a wait that
/// reported it, accept() makes its attempt at once, with no reset and no second look; called
/// without such a wait (right after a hand-out, or by a loop that does not wait) it looks at the
/// event first. Without a Waiter, accept() blocks.
///
/// What an accept call's failure means:
/// - WSAECONNRESET (10054) and WSAECONNABORTED (10053): that one connection ended before it was
///   taken (the peer reset it, or the stack dropped it). It is skipped and the acceptor tries the
///   next one at once; the server does not fail.
/// - WSAEWOULDBLOCK (10035) and WSAEINPROGRESS (10036): no connection is queued yet; with a Waiter
///   the acceptor parks, nothing is recorded.
/// - A shortage of resources (WSAEMFILE 10024, WSAENOBUFS 10055, ERROR_NOT_ENOUGH_MEMORY 8,
///   ERROR_NO_SYSTEM_RESOURCES 1450 and the others AcceptRetry lists), and WSAEINVAL (10022) from
///   a socket that still listens, which is what Wine answers once its server has run out of
///   descriptors: the connection stays queued and the server does not fail. The acceptor counts
///   it (getShortageCount, getLastShortageError) and tries again after a delay, a Timer in the
///   server's Waiter (without a Waiter, accept() sleeps it out). Meanwhile nothing of the acceptor
///   is parked but that Timer: the loop serves what it has, and accept() answers false with the
///   server not failed. Under Wine a listening socket whose accept has failed announces no client
///   until one is taken, so while a shortage lasts, an attempt that finds the queue empty is made
///   again after a longer delay (up to 1 s) besides waiting for the event, until a connection is
///   taken. A connection taken that cannot be set up for lack of resources is closed (that client
///   is lost) and counted the same way.
/// - Every other code (WSAENOTSOCK, WSAEINVAL from a socket that does not listen, WSAENETDOWN,
///   ...) says that the listening socket cannot accept: it is recorded and the server has failed.
///   So is a shortage when the Timer could not be made.
///
/// Handed-out sockets are not inherited by child processes and have TCP_NODELAY set (taken over
/// from the listening socket where the system passes it on, as Wine does; set on each otherwise). A
/// socket accepted without a Waiter is blocking and has no event selection, as the listening socket
/// is. One accepted with a Waiter keeps what it took over from the listening socket: non-blocking
/// mode and the FD_ACCEPT selection onto the acceptor's event object, which a connected socket
/// never signals; its stream always has a Waiter and uses overlapped transfers only.
class OSTREL_API TCPAcceptor : public Completer, public BufferedStreamAcceptor {
public:
    /// Accepts for server's listening socket; nothing is selected or accepted yet.
    explicit TCPAcceptor(TCPServerSocketBase* server);
    /// Closes a socket accepted and never collected.
    ~TCPAcceptor() override;

    /// True when a connection is ready to be collected. False while no client has arrived (the
    /// server not failed; the Overlapped parked in the Waiter) or when accepting failed. With a
    /// Waiter one pass takes at most AcceptRetry::maxPerPass (32) connections between two waits,
    /// those that ended before they were taken included: after that it answers false, the server
    /// not failed, and the next wait reports the server at once (see AcceptRetry).
    bool accept();
    /// One accept attempt, past connections that ended before they were taken; the byte count is
    /// not used.
    void handleWaitedResult(unsigned long bytes) override;
    /// A TCPSocket over the connection accepted, with buffers of the sizes setStreamBufferSizes
    /// gave (4096 bytes each by default), or null when there is none; bound to waiter, or to the
    /// server's Waiter when waiter is null.
    BufferedStream* getAcceptedBufferedStream(Waiter* waiter) override;

    /// Sets the sizes in bytes of the reading and writing buffers of the streams that
    /// getAcceptedBufferedStream hands out from now on; 0 means no buffer in that direction
    /// (BufferedStream). Both are 4096 until this is called. Affects no stream handed out before.
    void setStreamBufferSizes(unsigned long long readingBufferSize,
                              unsigned long long writingBufferSize);
    ///@{
    /// The sizes setStreamBufferSizes set, of the reading and of the writing buffer.
    unsigned long long getStreamReadingBufferSize() const { return readingBufferSize; }
    unsigned long long getStreamWritingBufferSize() const { return writingBufferSize; }
    ///@}
    /// Serves the acceptor by a handler (needs the server's Waiter): from the next turn of
    /// Waiter::run()/runOnce() on, every client that comes is accepted and handed to handler
    /// as a stream with the acceptor's buffer sizes on the server's Waiter, and the next one is
    /// offered at once; at most 16 per turn. When the server fails, handler gets a null stream once
    /// (the error in the server) and accepting stops. Without a Waiter the server fails with 87.
    void startAccepting(std::function<void(std::unique_ptr<BufferedStream>)> handler);
    /// No client is handed out from now on; one accepted meanwhile stays for accept().
    void stopAccepting();

    /// Ends a parked accept: the Overlapped leaves the Waiter. No system call is in flight (the
    /// acceptor waits on an event selection), so nothing is lost: a client that came stays
    /// queued for the next accept(), and the server does not fail. True when an accept was
    /// parked; after a connection was accepted it changes nothing.
    bool cancel();
    /// A time limit on the accept in progress or the next one: when ms milliseconds pass before
    /// a client is accepted, the accept is cancelled and the server fails with ERROR_TIMEOUT
    /// (1460). A Timer in the server's Waiter, reported with the server's context; without a
    /// Waiter nothing (the blocking accept has no time limit). Cleared by an accept.
    void cancelAfter(unsigned long ms);

    /// The socket accepted and not yet collected, or the invalid socket.
    void* getAcceptedSocket() const { return acceptedSocket; }

    ///@{
    /// Accept attempts that failed for lack of resources and were put off, and the code of the
    /// last one (0: none yet).
    unsigned long long getShortageCount() const { return retry.getCount(); }
    unsigned long getLastShortageError() const { return retry.getLastError(); }
    ///@}
    /// A shortage is being waited out: no connection was taken since the last one.
    bool isWaitingOutShortage() const { return retry.isActive(); }

private:
    // Sets up what the accepted socket needs beyond what it took over from the listening socket;
    // the error, or 0.
    unsigned long prepareAccepted(void* socket);
    // The Overlapped's event is signalled: FD_ACCEPT says that a client has come. One system call,
    // no wait, which takes the signal of the auto-reset event; its failure is recorded.
    bool clientAnnounced();
    // accept() failed with e: whether the system lacks resources for now.
    bool isShortage(unsigned long e);

    void* acceptedSocket;
    // Whether accepted sockets take TCP_NODELAY over from the listening socket: unknown until the
    // first has been looked at.
    enum class NoDelay { unknown, takenOver, setEach } noDelay = NoDelay::unknown;
    unsigned long long readingBufferSize = 4096;
    unsigned long long writingBufferSize = 4096;
    // FD_ACCEPT is selected onto the Overlapped's event object.
    bool selected = false;
    // accept() has just seen the event signalled, or the retry delay passed, for the attempt it
    // makes next.
    bool announced = false;
    AcceptRetry retry;
    std::unique_ptr<AcceptHandling> handling;
    Deadline deadline;

    bool acceptOnce();
};

} // namespace ostrel::io

#endif
