#ifndef OSTREL_IO_WSAINTERFACE_H
#define OSTREL_IO_WSAINTERFACE_H

#include "ostrel/Export.h"

struct addrinfoW;
struct sockaddr;

namespace ostrel::io {

/// The library's gateway to the Windows Sockets 2 calls that make, set up or use a socket, and to
/// the resolver; the event-object calls (SocketEventFactory) and the byte-order and address-text
/// helpers are called directly. The instance starts Windows Sockets (2.2) when first asked for and
/// shuts it down once when the library is unloaded or the process ends.
/// Sockets travel as void*; the invalid socket is all bits set, not null. The operations forward
/// to the calls of the same name and return their results unchanged; after a failure the error
/// is the thread's last-error value (GetLastError).
class OSTREL_API WSAInterface {
public:
    /// The instance; the first call starts Windows Sockets, once, also when threads call at the
    /// same time. A failed start-up fails the socket calls after it (10093, WSANOTINITIALISED).
    static WSAInterface& get();

    WSAInterface(const WSAInterface&) = delete;
    WSAInterface& operator=(const WSAInterface&) = delete;

    /// INVALID_SOCKET as a void*.
    void* getInvalidSocket() const;
    /// socket is INVALID_SOCKET.
    bool isInvalidSocket(void* socket) const;

    /// An overlapped-capable socket that child processes do not inherit.
    void* socket(int family, int type, int protocol);
    /// WSAEventSelect: networkEvents (FD_*) of socket signal event; 0 or -1.
    int eventSelect(void* socket, void* event, long networkEvents);
    /// WSAEnumNetworkEvents: fills the network events recorded since the last call and their error
    /// codes (indexed by FD_*_BIT, at least 10 entries) and resets event.
    int enumNetworkEvents(void* socket, void* event, long* networkEvents, int* errorCodes);
    ///@{
    /// The Windows Sockets calls of the same name: 0 or -1 (accept: the new socket, or the invalid
    /// socket).
    int setsockopt(void* socket, int level, int name, const char* value, int length);
    int getsockopt(void* socket, int level, int name, char* value, int* length);
    int getsockname(void* socket, sockaddr* address, int* length);
    int bind(void* socket, const sockaddr* address, int length);
    int listen(void* socket, int backlog);
    void* accept(void* socket, sockaddr* address, int* length);
    int connect(void* socket, const sockaddr* address, int length);
    ///@}
    /// ConnectEx (through the provider's extension function, looked up once per address family)
    /// with no data to send, record an OVERLAPPED*; the socket must be bound. True when the
    /// connection was made at once; false with the error, 997 (ERROR_IO_PENDING) while it is
    /// being made. A socket that ConnectEx connected needs SO_UPDATE_CONNECT_CONTEXT before
    /// shutdown and getpeername work on it.
    bool connectEx(void* socket, const sockaddr* address, int length, void* record);
    /// WSAGetOverlappedResult without waiting: true when the operation on record has finished
    /// well, with the count in bytes; false with a Windows Sockets error (10061: refused), or 996
    /// (WSA_IO_INCOMPLETE) while it is in progress.
    bool getOverlappedResult(void* socket, void* record, unsigned long* bytes);
    /// WSASend of one buffer, overlapped when record is an OVERLAPPED*; 0 or -1.
    int send(void* socket, const void* data, unsigned long size, unsigned long* sent, void* record);
    /// how: SD_SEND (1) ends the sending side; the peer reads the end of the stream after the bytes
    /// already sent, and this side may still receive.
    int shutdown(void* socket, int how);
    /// Closes socket; 0 or -1.
    int closesocket(void* socket);
    /// ioctlsocket: FIONBIO with 0 puts a socket back into blocking mode (once no event
    /// selection is left on it).
    int ioctlsocket(void* socket, long command, unsigned long* argument);
    /// GetAddrInfoW returns its error code itself: 0, or a Windows Sockets error (11001: no such
    /// host). A list it made is released with freeAddrInfoW, once.
    int getAddrInfoW(const wchar_t* host, const wchar_t* service, const addrinfoW* hints,
                     addrinfoW** result);
    /// Releases a list that getAddrInfoW made.
    void freeAddrInfoW(addrinfoW* list);

private:
    WSAInterface();
    ~WSAInterface();
};

} // namespace ostrel::io

#endif
