#ifndef OSTREL_IO_LOCALCONNECTOR_H
#define OSTREL_IO_LOCALCONNECTOR_H

#include "ostrel/Export.h"

namespace ostrel::io {

class LocalSocket;

// Opens the client end of a named pipe for a stream. Opening succeeds or fails at once: there is
// no pending outcome, no Waiter and no waiting for a busy pipe.
class OSTREL_API LocalConnector {
public:
    // The path is built as the acceptor's: "\\.\pipe\" and name, cut to 255 characters.
    LocalConnector(LocalSocket* localSocket, const char* name);

    LocalConnector(const LocalConnector&) = delete;
    LocalConnector& operator=(const LocalConnector&) = delete;

    // True once the pipe is open and its handle belongs to the stream; false with the error in
    // the stream (2: no such pipe yet, 231: every instance taken).
    bool connect();

    const char* getPath() const { return path; }
    bool isConnected() const { return connected; }

private:
    LocalSocket* localSocket;
    char path[256];
    bool connected = false;
};

} // namespace ostrel::io

#endif
