#ifndef OSTREL_IO_LOCALCONNECTOR_H
#define OSTREL_IO_LOCALCONNECTOR_H

#include "ostrel/Export.h"
#include "ostrel/io/PipeMode.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::io {

class ConnectHandling;
class LocalSocket;
class Timer;

/// Opens the client end of a named pipe for a stream, always for overlapped I/O. connect() makes
/// one attempt; connect(timeoutMs) also waits for a free or not yet offered instance. Belongs to
/// the thread that runs the stream (and its Waiter); only interrupt() may be called from another
/// thread.
///
/// Deadlines are kept on the performance counter, so a wait never ends before timeoutMs has
/// passed, whatever the thread did between calls.
///
/// The client can require a server owned by its own user (requireServerOwnedByCurrentUser): the
/// owner of the opened pipe is read and compared before the stream sends or receives anything,
/// which catches a process of another user that took the name first. The check itself works
/// under Wine as on Windows (Wine stores and reports an instance's owner exactly); what only
/// Windows adds is the server's DACL keeping other users from opening the pipe at all.
class OSTREL_API LocalConnector {
public:
    /// The path is built as the server's, by makeLocalPipePath: "\\.\pipe\" and name (UTF-8). A
    /// name it refuses fails the stream at once with its code (1113, 123 or 206), getPath() is
    /// then empty, and connect() opens nothing.
    LocalConnector(LocalSocket* localSocket, const char* name);
    /// Takes a retry still parked out of the Waiter. Must not race with interrupt().
    ~LocalConnector();

    LocalConnector(const LocalConnector&) = delete;
    LocalConnector& operator=(const LocalConnector&) = delete;

    /// One attempt: true once the pipe is open and its handle belongs to the stream; false with
    /// the error in the stream (2: no such pipe yet, 231: every instance taken).
    bool connect();

    /// Like connect(), but while no instance can be opened (2: not offered yet, 231: every
    /// instance taken) it tries again until timeoutMs milliseconds have passed since the call that
    /// began the wait; other errors fail the stream at once.
    /// - Without a Waiter it blocks until connected (true) or failed (false), at most about
    ///   timeoutMs (WaitNamedPipe for a busy pipe, short pauses for one not offered yet).
    /// - With a Waiter it never blocks: false with the stream not failed means still waiting, with
    ///   a retry parked in the Waiter; call it again after the Waiter's wait returns (the deadline
    ///   stays that of the first call). True once connected, the retry out of the Waiter.
    /// At the deadline the stream fails with the error of the last attempt, 2 or 231; never before
    /// timeoutMs has passed. timeoutMs 0 is a single attempt; connect() is connect(0), and like
    /// any call while a wait is in progress it goes on with that wait. On a stream that has failed
    /// meanwhile it returns false and takes the retry out of the Waiter.
    /// A graceful close of the stream ends the wait; connect after it fails with
    /// ERROR_INVALID_HANDLE (6) and opens nothing.
    /// Without a Waiter the wait pauses on an event of its own, so interrupt() ends it at once
    /// while the pipe is not offered, and within about 16 ms while every instance is busy
    /// (WaitNamedPipe, which nothing else can break, is called in slices of that length).
    bool connect(unsigned long timeoutMs);
    /// connect(timeoutMs) run by Waiter::run()/runOnce(): handler gets 0 once connected, or the
    /// stream's error (2 or 231 at the deadline, 995 cancelled), once, never inside this call.
    /// Needs a Waiter: without one the stream fails with ERROR_INVALID_PARAMETER (87) and
    /// handler is never called.
    void connect(unsigned long timeoutMs, std::function<void(unsigned long error)> handler);

    /// From any thread: ends a wait of connect(timeoutMs), or the next one if none is waiting.
    /// That connect, and every one after it until clearInterrupt(), returns false with the stream
    /// not failed and isInterrupted() true; with a Waiter the retry leaves it (the interrupt
    /// does not wake the Waiter: the loop sees it when it calls connect again). False when the
    /// event could not be signalled. It must not race with the connector's destruction.
    bool interrupt();
    /// On the connector's thread: lets connect go on after an interrupt it has handled; the next
    /// connect(timeoutMs) starts a new wait with a deadline of its own. An interrupt() that
    /// another thread makes while this runs may be cleared with it.
    void clearInterrupt();
    /// An interrupt() ended a wait and clearInterrupt() has not been called since.
    bool isInterrupted() const { return interrupted; }

    /// On the connector's thread: ends a wait of connect(timeoutMs) that is parked in the
    /// Waiter; its retry leaves the Waiter and the stream fails with ERROR_OPERATION_ABORTED
    /// (995). True when a wait was parked; once connected it changes nothing.
    bool cancel();

    /// From now on an opened pipe counts only if its owner is the process token's user: after
    /// the open and before anything is sent, the owner is read from the handle; when it is
    /// another SID or cannot be read, the handle is closed and the stream fails with
    /// ERROR_ACCESS_DENIED (5) at once, without a retry. A server made with
    /// PipeAccess::currentUserOnly() passes; one with the system's default descriptor passes only
    /// where the token's default owner is the user (not for an elevated process, nor under Wine,
    /// whose default owner is the user's group).
    void requireServerOwnedByCurrentUser(bool required = true) { ownerRequired = required; }
    /// requireServerOwnedByCurrentUser() is in force.
    bool isServerOwnerRequired() const { return ownerRequired; }

    /// From now on an opened pipe is set to the given read mode before anything is sent:
    /// PipeMode::message reads one message at a time (SetNamedPipeHandleState with
    /// PIPE_READMODE_MESSAGE) and marks the stream (BufferedStream::isMessageReadMode). Only a
    /// message-type pipe can be read so: a byte-type server refuses it, and the connect fails
    /// at once with ERROR_INVALID_PARAMETER (87), its handle closed. Byte read mode, the
    /// default, reads any pipe as bytes: a message-type pipe's messages one after another.
    void setReadMode(PipeMode mode) { readMode = mode; }
    /// The read mode an opened pipe is set to (setReadMode).
    PipeMode getReadMode() const { return readMode; }

    /// The pipe's path; empty when the name was refused.
    const char* getPath() const { return path.c_str(); }
    /// The pipe is open and its handle belongs to the stream.
    bool isConnected() const { return connected; }
    /// A retry is parked in the Waiter: connect(timeoutMs) is waiting.
    bool isWaiting() const;

private:
    // One CreateFileW (and the owner check); the error of a failed attempt is left in
    // lastError, not recorded.
    bool open();
    // The path in UTF-16 for a call; false with the code in lastError when it cannot be.
    bool toWide(wchar_t (&wide)[256]);
    bool fail(unsigned long error);
    bool stopInterrupted();
    void leaveWaiter();
    bool waitBlocking();
    bool park(unsigned long delayMs);
    // Milliseconds until the deadline, rounded up; 0 once it has passed.
    unsigned long long leftMs() const;

    LocalSocket* localSocket;
    std::string path;

    bool connected = false;
    bool ownerRequired = false;
    PipeMode readMode = PipeMode::byte;
    bool interrupted = false;
    unsigned long lastError = 0;
    long long deadline = 0; // on the performance counter, in 100 ns units
    unsigned long pauseMs = 1;
    // The retry of a wait with a Waiter, made on its first use.
    std::unique_ptr<Timer> retry;
    // Raised by interrupt() before it reads interruptEvent; the waiting thread stores the event
    // before it reads the flag, so one of the two always sees the other.
    std::atomic<bool> interruptRequested{false};
    // The event a blocking wait pauses on, made by the first such wait through the stream's
    // factory and destroyed with the connector.
    std::atomic<void*> interruptEvent{nullptr};
    std::unique_ptr<ConnectHandling> handling;

    friend class LocalClientSocket;
};

} // namespace ostrel::io

#endif
