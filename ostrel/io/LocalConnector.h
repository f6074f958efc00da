#ifndef OSTREL_IO_LOCALCONNECTOR_H
#define OSTREL_IO_LOCALCONNECTOR_H

#include "ostrel/Export.h"

#include <memory>

namespace ostrel::io {

class LocalSocket;

// Opens the client end of a named pipe for a stream, always for overlapped I/O. connect() makes
// one attempt; connect(timeoutMs) also waits for a free or not yet offered instance. Belongs to
// the thread that runs the stream (and its Waiter).
class OSTREL_API LocalConnector {
public:
    // The path is built as the server's, by makeLocalPipePath: "\\.\pipe\" and name. A name it
    // refuses fails the stream at once with its code (123 or 206), getPath() is then empty, and
    // connect() opens nothing.
    LocalConnector(LocalSocket* localSocket, const char* name);
    // Takes a retry still parked out of the Waiter.
    ~LocalConnector();

    LocalConnector(const LocalConnector&) = delete;
    LocalConnector& operator=(const LocalConnector&) = delete;

    // One attempt: true once the pipe is open and its handle belongs to the stream; false with
    // the error in the stream (2: no such pipe yet, 231: every instance taken).
    bool connect();

    // Like connect(), but while no instance can be opened (2: not offered yet, 231: every
    // instance taken) it tries again until timeoutMs milliseconds have passed since the call that
    // began the wait; other errors fail the stream at once.
    // - Without a Waiter it blocks until connected (true) or failed (false), at most about
    //   timeoutMs (WaitNamedPipe for a busy pipe, short pauses for one not offered yet).
    // - With a Waiter it never blocks: false with the stream not failed means still waiting, with
    //   a retry parked in the Waiter; call it again after the Waiter's wait returns (the deadline
    //   stays that of the first call). True once connected, the retry out of the Waiter.
    // At the deadline the stream fails with the error of the last attempt, 2 or 231. timeoutMs 0
    // is a single attempt; connect() is connect(0), and like any call while a wait is in
    // progress it goes on with that wait. On a stream that has failed meanwhile it returns false
    // and takes the retry out of the Waiter.
    bool connect(unsigned long timeoutMs);

    const char* getPath() const { return path; }
    bool isConnected() const { return connected; }
    // A retry is parked in the Waiter: connect(timeoutMs) is waiting.
    bool isWaiting() const;

private:
    class Retry;

    // One CreateFileA; the error of a failed attempt is left in lastError, not recorded.
    bool open();
    bool fail(unsigned long error);
    void leaveWaiter();
    bool waitBlocking();
    bool park(unsigned long long leftMs);

    LocalSocket* localSocket;
    char path[256];
    bool connected = false;
    unsigned long lastError = 0;
    unsigned long long deadline = 0;
    unsigned long pauseMs = 1;
    std::unique_ptr<Retry> retry;
};

} // namespace ostrel::io

#endif
