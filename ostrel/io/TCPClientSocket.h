#ifndef OSTREL_IO_TCPCLIENTSOCKET_H
#define OSTREL_IO_TCPCLIENTSOCKET_H

// The constructor takes an in_addr by value, so this header includes <winsock2.h> (and with it
// windows.h): include it before any windows.h, or define WIN32_LEAN_AND_MEAN.
#include "ostrel/io/TCPConnector.h"
#include "ostrel/io/TCPSocket.h"

#include <winsock2.h>

namespace ostrel::io {

// The client end of a TCP connection: a TCPSocket over a new IPv4 socket with the connector that
// connects it. Constructing it does not connect; call connector.connect() until it returns true.
class OSTREL_API TCPClientSocket : public TCPSocket {
public:
    // address in network byte order (see str2address), port in host byte order; a buffer size of
    // 0 means no buffer in that direction.
    TCPClientSocket(in_addr address, unsigned short port, Waiter* waiter,
                    unsigned long long readingBufferSize, unsigned long long writingBufferSize);
    ~TCPClientSocket() override;

    // The address of dotted-decimal text (inet_addr); INADDR_NONE, all bits set, when the text is
    // not one.
    static in_addr str2address(const char* text);

    TCPConnector connector;
};

} // namespace ostrel::io

#endif
