#ifndef OSTREL_IO_LOCALACCEPTOR_H
#define OSTREL_IO_LOCALACCEPTOR_H

#include "ostrel/io/AcceptRetry.h"
#include "ostrel/io/BufferedStreamAcceptor.h"
#include "ostrel/io/Completer.h"
#include "ostrel/io/Deadline.h"

#include <functional>
#include <memory>

#include <memory>
#include <string>
#include <vector>

namespace ostrel::io {

class AcceptHandling;

class LocalServerSocketBase;

/// Accepts named-pipe clients for one server socket, one instance at a time unless told to offer
/// more, and hands each connected instance out as a LocalSocket. Destroy it before its server
/// socket.
///
/// An instance that cannot be created for lack of resources (ERROR_NO_SYSTEM_RESOURCES 1450,
/// ERROR_NOT_ENOUGH_MEMORY 8 and the others AcceptRetry lists) fails nothing: it is counted
/// (getShortageCount, getLastShortageError) and created again after a delay, a Timer in the
/// server socket's Waiter (without a Waiter, accept() sleeps it out); instances already offered
/// go on taking clients meanwhile.
class OSTREL_API LocalAcceptor : public Completer, public BufferedStreamAcceptor {
public:
    /// The pipe's path is made by makeLocalPipePath: "\\.\pipe\" and name (UTF-8). A name it
    /// refuses fails the server socket at once with its code (1113, 123 or 206), getPath() is then
    /// empty and no instance is ever made. No instance is made yet either way.
    LocalAcceptor(LocalServerSocketBase* socket, const char* name);
    /// Keeps up to instances instances offered at once when the server socket has a Waiter, so
    /// that clients arriving in a burst find one listening while the loop is busy: the server
    /// socket's handle is the first of them, each other one has an Overlapped of its own in the
    /// Waiter. accept() hands out whichever has a client, the handle's first. Without a Waiter,
    /// or with instances 1, one instance at a time, as the constructor above.
    LocalAcceptor(LocalServerSocketBase* socket, const char* name, unsigned instances);
    ~LocalAcceptor() override;

    /// True when a connection is ready to be taken. False while waiting for a client (the server
    /// socket not failed; with a Waiter the Overlapped is parked in it) or when accepting failed.
    /// With a Waiter one pass takes at most AcceptRetry::maxPerPass (32) connections between two
    /// waits: after that it answers false, the server not failed, and the next wait reports the
    /// server at once (see AcceptRetry).
    bool accept();
    void handleWaitedResult(unsigned long bytes) override;
    /// A LocalSocket over the connected instance, with buffers of the sizes setStreamBufferSizes
    /// gave (4096 bytes each by default), or null when none is accepted; bound to waiter, or to
    /// the server socket's Waiter when waiter is null.
    BufferedStream* getAcceptedBufferedStream(Waiter* waiter) override;

    /// Sets the sizes in bytes of the reading and writing buffers of the streams that
    /// getAcceptedBufferedStream hands out from now on; 0 means no buffer in that direction
    /// (BufferedStream). Both are 4096 until this is called. The pipe instances keep their own
    /// 4096-byte system buffers. Affects no stream handed out before.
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

    /// Ends the parked accept of every instance offered: each ConnectNamedPipe in flight is
    /// cancelled and collected before this returns (CancelIoEx, then its completion). An
    /// instance whose client had come keeps it: accept() then hands it out. One that was
    /// cancelled is closed, and the next accept() offers a new one; the server does not fail.
    /// True when an accept was in flight.
    bool cancel();
    /// A time limit on the accept in progress or the next one: when ms milliseconds pass before
    /// a client is accepted, the accept is cancelled as cancel() does and, unless a client had
    /// come, the server fails with ERROR_TIMEOUT (1460). A Timer in the server's Waiter, reported
    /// with the server's context; without a Waiter nothing. Cleared by an accept.
    void cancelAfter(unsigned long ms);

    /// The pipe's path, `\\.\pipe\` and the name; empty when the name was refused.
    const char* getPath() const { return path.c_str(); }

    /// A connected instance is waiting to be handed out by getAcceptedBufferedStream().
    bool isAccepted() const { return accepted; }

    ///@{
    /// Instances that could not be created for lack of resources and were put off, and the code
    /// of the last one (0: none yet).
    unsigned long long getShortageCount() const { return retry.getCount(); }
    unsigned long getLastShortageError() const { return retry.getLastError(); }
    ///@}
    /// A shortage is being waited out: no instance was created since the last one.
    bool isWaitingOutShortage() const { return retry.isActive(); }

private:
    class Spare;

    LocalServerSocketBase& server() const;
    bool acceptFirst();
    bool acceptSpare(Spare& spare);
    void leaveWaiter();
    // After a creation failed: starts the delay for a shortage (false), or sleeps it out without
    // a Waiter (true: try again); false too when the failure was recorded.
    bool putOff();

    std::string path;
    bool accepted = false;
    std::vector<std::unique_ptr<Spare>> spares;
    // The spare whose client is accepted, or -1 for the server socket's handle.
    int acceptedSpare = -1;
    unsigned long long readingBufferSize = 4096;
    unsigned long long writingBufferSize = 4096;
    AcceptRetry retry;
    std::unique_ptr<AcceptHandling> handling;
    Deadline deadline;

    bool acceptOnce();
};

} // namespace ostrel::io

#endif
