#ifndef OSTREL_IO_LOCALSOCKET_H
#define OSTREL_IO_LOCALSOCKET_H

#include "ostrel/io/BufferedStream.h"

#include <string>

namespace ostrel::io {

/// The stream of one named-pipe connection; owns its pipe end and closes it when destroyed.
class OSTREL_API LocalSocket : public BufferedStream {
public:
    /// Over a pipe end opened for overlapped I/O (or null, for a client before it connects), as
    /// BufferedStream.
    using BufferedStream::BufferedStream;
    ~LocalSocket() override;

    /// @name Who is at the other end
    /// Each returns 0, or the Win32 error with the result left as it was; none records an error
    /// in the stream.
    ///@{
    /// The process id of the other end: of the client for a stream the acceptor handed out
    /// (GetNamedPipeClientProcessId), of the server for a client stream
    /// (GetNamedPipeServerProcessId). A process id names a process only while it runs: the peer
    /// may have ended and its id been reused since.
    unsigned long getPeerProcessId(unsigned long& processId) const;
    /// On a stream the acceptor handed out: the user SID of the client as text ("S-1-5-21-..."),
    /// read from an identification-level impersonation of the client (which LocalConnector always
    /// asks for). Windows may refuse it (1368, ERROR_CANNOT_IMPERSONATE) until the server has read
    /// from the pipe. Under Wine the impersonation always yields the server's own token, so this
    /// reports the server's user whoever the client is: only Windows tells the client's user.
    /// The calling thread stops any impersonation of its own (RevertToSelf). On a client stream
    /// it fails with ERROR_INVALID_FUNCTION (1).
    unsigned long getClientUserSid(std::string& sid) const;
    ///@}
};

} // namespace ostrel::io

#endif
