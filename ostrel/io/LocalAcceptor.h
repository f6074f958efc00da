#ifndef OSTREL_IO_LOCALACCEPTOR_H
#define OSTREL_IO_LOCALACCEPTOR_H

#include "ostrel/io/BufferedStreamAcceptor.h"
#include "ostrel/io/Completer.h"

#include <memory>
#include <vector>

namespace ostrel::io {

class LocalServerSocketBase;

// Accepts named-pipe clients for one server socket, one instance at a time unless told to offer
// more, and hands each connected instance out as a LocalSocket. Destroy it before its server
// socket.
class OSTREL_API LocalAcceptor : public Completer, public BufferedStreamAcceptor {
public:
    // The pipe's path is made by makeLocalPipePath: "\\.\pipe\" and name. A name it refuses
    // fails the server socket at once with its code (123 or 206), getPath() is then empty and no
    // instance is ever made. No instance is made yet either way.
    LocalAcceptor(LocalServerSocketBase* socket, const char* name);
    // Keeps up to instances instances offered at once when the server socket has a Waiter, so
    // that clients arriving in a burst find one listening while the loop is busy: the server
    // socket's handle is the first of them, each other one has an Overlapped of its own in the
    // Waiter. accept() hands out whichever has a client, the handle's first. Without a Waiter,
    // or with instances 1, one instance at a time, as the constructor above.
    LocalAcceptor(LocalServerSocketBase* socket, const char* name, unsigned instances);
    ~LocalAcceptor() override;

    // True when a connection is ready to be taken. False while waiting for a client (the server
    // socket not failed; with a Waiter the Overlapped is parked in it) or when accepting failed.
    bool accept();
    void handleWaitedResult(unsigned long bytes) override;
    BufferedStream* getAcceptedBufferedStream(Waiter* waiter) override;

    const char* getPath() const { return path; }
    bool isAccepted() const { return accepted; }

private:
    class Spare;

    LocalServerSocketBase& server() const;
    bool acceptFirst();
    bool acceptSpare(Spare& spare);
    void leaveWaiter();

    char path[256];
    bool accepted = false;
    std::vector<std::unique_ptr<Spare>> spares;
    // The spare whose client is accepted, or -1 for the server socket's handle.
    int acceptedSpare = -1;
};

} // namespace ostrel::io

#endif
