#include "ostrel/ErrorText.h"

#include "ostrel/internal/Utf8.h"

#include <cstdio>
#include <windows.h>

namespace ostrel {

namespace {

// The message of code in language into text; the number of characters, 0 when there is none.
DWORD systemMessage(unsigned long code, DWORD language, wchar_t* text, DWORD size) {
    // The Windows Sockets codes (100xx, 110xx) are in the system's message table as well.
    return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                          language, text, size, nullptr);
}

struct SocketsMessage {
    unsigned long code;
    const char* text;
};

// Where the system's text misleads, the library's own, given first: a bind of a port in use
// fails with 10048 on Windows ("Only one usage of each socket address ... is normally
// permitted.") and, against a socket that holds the port exclusively, with 10013 on Windows and
// under Wine, whose text ("Access denied.") reads as a matter of rights. So does 5 where a pipe
// server's first instance finds its name taken, and 231 reads as a client's trouble there.
const SocketsMessage ownMessages[] = {
    {5, "Access is denied. For a pipe server: another process already serves a pipe of that "
        "name. For a pipe client: the pipe's security refuses this user, or its owner is not "
        "the user the client requires."},
    {231, "All pipe instances are busy. For a pipe server: another process serves a pipe of "
          "that name and allows no more instances."},
    {10013, "Permission denied for the socket; for a bind: the address is already in use (held "
            "exclusively by another socket) or reserved."},
    {10048, "The address is already in use: another socket is bound to it."},
};

// Windows has a message for every Windows Sockets code; Wine's message table lacks most of them
// (10035 to 10053, 10055 to 10060, 10064 and beyond). Their meaning, for a system without one.
const SocketsMessage socketsMessages[] = {
    {10035, "A non-blocking socket operation could not be completed at once."},
    {10036, "A blocking operation is in progress."},
    {10037, "An operation is already in progress on this non-blocking socket."},
    {10038, "The handle is not a socket."},
    {10039, "A destination address is required."},
    {10040, "The message is larger than the buffer."},
    {10041, "The protocol is the wrong type for this socket."},
    {10042, "The protocol option is unknown or not supported."},
    {10043, "The protocol is not supported."},
    {10044, "The socket type is not supported in this address family."},
    {10045, "The operation is not supported on this socket."},
    {10046, "The protocol family is not supported."},
    {10047, "The address is not supported by this protocol family."},
    {10049, "The requested address is not valid in its context."},
    {10050, "The network is down."},
    {10051, "The network cannot be reached."},
    {10052, "The connection was broken by keep-alive activity."},
    {10053, "The connection was aborted by the local host."},
    {10055, "No buffer space is available for the socket operation."},
    {10056, "The socket is already connected."},
    {10057, "The socket is not connected."},
    {10058, "The socket has been shut down in that direction."},
    {10059, "Too many references to a kernel object."},
    {10060, "The connection attempt timed out."},
    {10064, "The host is down."},
    {10065, "No route to the host."},
    {10067, "Too many processes use Windows Sockets."},
    {10091, "The network subsystem is not ready."},
    {10092, "This version of Windows Sockets is not supported."},
    {10093, "Windows Sockets has not been started (WSAStartup)."},
    {10101, "The peer is shutting the connection down gracefully."},
    {10109, "The class of the name was not found."},
};

} // namespace

std::string errorText(unsigned long code) {
    for (const SocketsMessage& m : ownMessages)
        if (m.code == code)
            return m.text;
    // The longest system messages are well below this; a longer one fails and gets the fallback.
    wchar_t text[2048];
    const DWORD size = sizeof text / sizeof text[0];
    DWORD length = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, size);
    // Language 0: the system's own search order (neutral, thread, user, system, US English).
    if (length == 0)
        length = systemMessage(code, 0, text, size);
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r'))
        --length;
    if (length == 0) {
        for (const SocketsMessage& m : socketsMessages)
            if (m.code == code)
                return m.text;
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "error %lu", code);
        return fallback;
    }
    return utf8::fromWide(text, length);
}

} // namespace ostrel
