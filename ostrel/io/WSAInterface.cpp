#include "ostrel/io/WSAInterface.h"

#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <atomic>

namespace ostrel::io {

namespace {
SOCKET asSocket(void* socket) {
    return reinterpret_cast<SOCKET>(socket);
}
void* asHandle(SOCKET socket) {
    return reinterpret_cast<void*>(socket);
}
} // namespace

WSAInterface& WSAInterface::get() {
    // Thread-safe one-time construction; the destructor runs with the library's exit handlers.
    static WSAInterface wsa;
    return wsa;
}

WSAInterface::WSAInterface() {
    // A failed start-up shows later, when the socket calls fail and their callers record it.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

WSAInterface::~WSAInterface() {
    WSACleanup();
}

void* WSAInterface::getInvalidSocket() const {
    return asHandle(INVALID_SOCKET);
}

bool WSAInterface::isInvalidSocket(void* socket) const {
    // Null answers false: it converts to 0, while INVALID_SOCKET has all bits set.
    return asSocket(socket) == INVALID_SOCKET;
}

void* WSAInterface::socket(int family, int type, int protocol) {
    return asHandle(WSASocketW(family, type, protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int WSAInterface::eventSelect(void* socket, void* event, long networkEvents) {
    // The selection also makes the socket non-blocking, so a later connect or accept on it returns
    // at once instead of waiting.
    return WSAEventSelect(asSocket(socket), event, networkEvents);
}

int WSAInterface::enumNetworkEvents(void* socket, void* event, long* networkEvents,
                                    int* errorCodes) {
    // Zeroed first, so that a failed call hands the caller no events and no stray error codes.
    WSANETWORKEVENTS events{};
    int r = WSAEnumNetworkEvents(asSocket(socket), event, &events);
    *networkEvents = events.lNetworkEvents;
    for (int i = 0; i < FD_MAX_EVENTS; ++i)
        errorCodes[i] = events.iErrorCode[i];
    return r;
}

int WSAInterface::setsockopt(void* socket, int level, int name, const char* value, int length) {
    return ::setsockopt(asSocket(socket), level, name, value, length);
}

int WSAInterface::getsockopt(void* socket, int level, int name, char* value, int* length) {
    return ::getsockopt(asSocket(socket), level, name, value, length);
}

int WSAInterface::getsockname(void* socket, sockaddr* address, int* length) {
    return ::getsockname(asSocket(socket), address, length);
}

int WSAInterface::bind(void* socket, const sockaddr* address, int length) {
    return ::bind(asSocket(socket), address, length);
}

int WSAInterface::listen(void* socket, int backlog) {
    return ::listen(asSocket(socket), backlog);
}

void* WSAInterface::accept(void* socket, sockaddr* address, int* length) {
    // The accepted socket inherits the listener's event selection until eventSelect replaces it.
    return asHandle(::accept(asSocket(socket), address, length));
}

int WSAInterface::connect(void* socket, const sockaddr* address, int length) {
    return ::connect(asSocket(socket), address, length);
}

bool WSAInterface::connectEx(void* socket, const sockaddr* address, int length, void* record) {
    // The function belongs to the provider of the socket's family; every socket of a family has
    // the same one, so each family's is asked for once.
    static std::atomic<LPFN_CONNECTEX> functions[2] = {};
    std::atomic<LPFN_CONNECTEX>& slot = functions[address->sa_family == AF_INET6 ? 1 : 0];
    LPFN_CONNECTEX function = slot.load();
    if (function == nullptr) {
        GUID id = WSAID_CONNECTEX;
        DWORD size = 0;
        if (WSAIoctl(asSocket(socket), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id,
                     &function, sizeof function, &size, nullptr, nullptr) != 0)
            return false;
        slot.store(function);
    }
    return function(asSocket(socket), address, length, nullptr, 0, nullptr,
                    static_cast<OVERLAPPED*>(record)) != FALSE;
}

bool WSAInterface::getOverlappedResult(void* socket, void* record, unsigned long* bytes) {
    DWORD count = 0;
    DWORD flags = 0;
    BOOL ok = WSAGetOverlappedResult(asSocket(socket), static_cast<WSAOVERLAPPED*>(record), &count,
                                     FALSE, &flags);
    *bytes = count;
    return ok != FALSE;
}

int WSAInterface::send(void* socket, const void* data, unsigned long size, unsigned long* sent,
                       void* record) {
    // WSASend only reads the bytes, but WSABUF has no const form. The descriptor may live on this
    // stack because Windows Sockets copies it before returning; the data itself must stay put
    // until the transfer completes.
    WSABUF buffer{size, static_cast<char*>(const_cast<void*>(data))};
    // With a record, -1 and WSA_IO_PENDING mean the transfer has started, not failed. No
    // completion routine is given, so the end shows through the record and its event.
    return WSASend(asSocket(socket), &buffer, 1, sent, 0, static_cast<WSAOVERLAPPED*>(record),
                   nullptr);
}

int WSAInterface::shutdown(void* socket, int how) {
    return ::shutdown(asSocket(socket), how);
}

int WSAInterface::closesocket(void* socket) {
    return ::closesocket(asSocket(socket));
}

int WSAInterface::ioctlsocket(void* socket, long command, unsigned long* argument) {
    return ::ioctlsocket(asSocket(socket), command, argument);
}

int WSAInterface::getAddrInfoW(const wchar_t* host, const wchar_t* service, const addrinfoW* hints,
                               addrinfoW** result) {
    return ::GetAddrInfoW(host, service, hints, result);
}

void WSAInterface::freeAddrInfoW(addrinfoW* list) {
    ::FreeAddrInfoW(list);
}

} // namespace ostrel::io
