#ifndef OSTREL_IO_LOCALSERVERSOCKETBASE_H
#define OSTREL_IO_LOCALSERVERSOCKETBASE_H

#include "ostrel/io/Overlappable.h"
#include "ostrel/io/PipeMode.h"
#include "ostrel/io/PipeSecurity.h"

#include <utility>

namespace ostrel::io {

class Overlapped;

/// The server side of a named pipe: its handle is the instance currently offered to clients
/// (null before the first accept and after each hand-out). Every instance is opened for
/// overlapped I/O, with or without a Waiter, so a stream made over it works either way.
///
/// Every instance is created with the server's PipeAccess: the system's default descriptor unless
/// one was given, in which case no instance is ever created without it. Only Windows enforces a
/// descriptor on a pipe; Wine stores it and lets every client in (see PipeAccess).
class OSTREL_API LocalServerSocketBase : public Overlappable {
public:
    /// With the system's default descriptor; no instance is created yet.
    LocalServerSocketBase(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter)
        : Overlappable(std::move(eventFactory), waiter, nullptr) {}
    /// Every instance is created with access's descriptor. A failed PipeAccess fails the server
    /// socket at once with its code, and no instance is created.
    LocalServerSocketBase(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter,
                          const PipeAccess& access);
    ~LocalServerSocketBase() override;

    /// Creates a duplex byte-stream instance of the pipe at path name (UTF-8; 4096-byte buffers,
    /// local clients only) into the handle. A name that is not UTF-8 fails with 1113, one longer
    /// than 255 UTF-16 units with 206. The first instance must be the first of its name: when
    /// another server holds the name already, it fails with the system's answer (5, or 231 when
    /// that server allows no more instances) and no instance is kept. The name stays this
    /// server's while one of its instances exists: with one instance at a time, another server
    /// could take it after a hand-out once every accepted stream has closed; an acceptor that
    /// keeps two or more instances offered holds it throughout.
    bool createNamedPipe(const char* name);
    /// Connects a client to the current instance: true once connected (also when the client
    /// opened it before this call); with an overlapped, false while pending (nothing recorded);
    /// false with the error recorded on failure. A client that opened and closed the instance
    /// before this call (232) is no failure: the instance is disconnected and offered again.
    /// Without an overlapped it blocks until a client is connected or the call failed.
    bool connectNamedPipe(Overlapped* overlapped);

    /// For an acceptor that offers several instances at once: another instance of the pipe at
    /// path name, made after the first (the caller owns it), or null with the error recorded.
    void* createLaterInstance(const char* name);
    /// connectNamedPipe with an overlapped, on an instance other than the handle.
    bool connectInstance(void* instance, Overlapped* overlapped);

    /// Makes the instances created from now on of the given mode: PipeMode::message gives a
    /// message-type pipe that reads in message read mode, and the streams the acceptor hands
    /// out read messages (BufferedStream::isMessageReadMode). Byte mode is the default. Every
    /// instance of a pipe has one type: set it before the first accept(). Returns false, and
    /// changes nothing, once an instance has been made.
    bool setPipeMode(PipeMode mode);
    /// The mode of the instances created from now on (setPipeMode).
    PipeMode getPipeMode() const { return pipeMode; }

    ///@{
    /// For an acceptor that waits out a shortage of resources (AcceptRetry): from now on an
    /// instance that cannot be created for one records nothing; takeShortage() gives its code
    /// once (0: none). Off by default.
    void waitOutShortages() { shortagesWaitedOut = true; }
    unsigned long takeShortage() { return std::exchange(shortage, 0); }
    ///@}

private:
    bool connectBlocking();
    bool disconnect(void* instance);
    void* openInstance(const char* name, bool first);
    // A creation failed with e: recorded, or kept as a shortage.
    void creationFailed(unsigned long e);

    bool firstInstanceMade = false;
    PipeMode pipeMode = PipeMode::byte;
    PipeAccess access;
    bool shortagesWaitedOut = false;
    unsigned long shortage = 0;
};

} // namespace ostrel::io

#endif
