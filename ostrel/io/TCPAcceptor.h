#ifndef OSTREL_IO_TCPACCEPTOR_H
#define OSTREL_IO_TCPACCEPTOR_H

#include "ostrel/io/BufferedStreamAcceptor.h"
#include "ostrel/io/Completer.h"

namespace ostrel::io {

class TCPServerSocketBase;

// Accepts the connections of one listening socket, one at a time, and hands each out as a
// TCPSocket. With a Waiter it never blocks: it selects FD_ACCEPT onto its event object and parks
// it in the Waiter until a client arrives. Without one, accept() blocks.
class OSTREL_API TCPAcceptor : public Completer, public BufferedStreamAcceptor {
public:
    explicit TCPAcceptor(TCPServerSocketBase* server);
    // Closes a socket accepted and never collected.
    ~TCPAcceptor() override;

    // True when a connection is ready to be collected. False while no client has arrived (the
    // server not failed; the Overlapped parked in the Waiter) or when accepting failed.
    bool accept();
    // One accept attempt; the byte count is not used.
    void handleWaitedResult(unsigned long bytes) override;
    // A TCPSocket with 4096-byte buffers over the connection accepted, or null when there is
    // none; bound to waiter, or to the server's Waiter when waiter is null.
    BufferedStream* getAcceptedBufferedStream(Waiter* waiter) override;

    // The socket accepted and not yet collected, or the invalid socket.
    void* getAcceptedSocket() const { return acceptedSocket; }

private:
    // The accepted socket made like one of ours: no event selection, blocking, not inherited.
    bool prepareAccepted(void* socket);

    void* acceptedSocket;
};

} // namespace ostrel::io

#endif
