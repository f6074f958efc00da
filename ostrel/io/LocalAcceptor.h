#ifndef OSTREL_IO_LOCALACCEPTOR_H
#define OSTREL_IO_LOCALACCEPTOR_H

#include "ostrel/io/BufferedStreamAcceptor.h"
#include "ostrel/io/Completer.h"

namespace ostrel::io {

class LocalServerSocketBase;

// Accepts named-pipe clients for one server socket, one instance at a time, and hands each
// connected instance out as a LocalSocket. Destroy it before its server socket.
class OSTREL_API LocalAcceptor : public Completer, public BufferedStreamAcceptor {
public:
    // The pipe's path is made by makeLocalPipePath: "\\.\pipe\" and name. A name it refuses
    // fails the server socket at once with its code (123 or 206), getPath() is then empty and no
    // instance is ever made. No instance is made yet either way.
    LocalAcceptor(LocalServerSocketBase* socket, const char* name);
    ~LocalAcceptor() override;

    // True when a connection is ready to be taken. False while waiting for a client (the server
    // socket not failed; with a Waiter the Overlapped is parked in it) or when accepting failed.
    bool accept();
    void handleWaitedResult(unsigned long bytes) override;
    BufferedStream* getAcceptedBufferedStream(Waiter* waiter) override;

    const char* getPath() const { return path; }
    bool isAccepted() const { return accepted; }

private:
    LocalServerSocketBase& server() const;

    char path[256];
    bool accepted = false;
};

} // namespace ostrel::io

#endif
