// LocalSocket's questions about the other end of the pipe.
#include "ostrel/io/LocalSocket.h"

#include "ostrel/internal/Utf8.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

namespace ostrel::io {

namespace {

// Whether handle is the server end of a pipe: 0 or the error.
DWORD isServerEnd(void* handle, bool& server) {
    DWORD flags = 0;
    if (!GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr))
        return GetLastError();
    server = (flags & PIPE_SERVER_END) != 0;
    return 0;
}

// The user SID of token as text: 0 or the error.
DWORD tokenUserSid(HANDLE token, std::string& sid) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return GetLastError();
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return GetLastError();
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return GetLastError();
    sid = utf8::fromWide(text);
    LocalFree(text);
    return 0;
}

} // namespace

unsigned long LocalSocket::getPeerProcessId(unsigned long& processId) const {
    bool server = false;
    if (DWORD e = isServerEnd(getHandle(), server))
        return e;
    ULONG id = 0;
    BOOL ok = server ? GetNamedPipeClientProcessId(getHandle(), &id)
                     : GetNamedPipeServerProcessId(getHandle(), &id);
    if (!ok)
        return GetLastError();
    processId = id;
    return 0;
}

unsigned long LocalSocket::getClientUserSid(std::string& sid) const {
    bool server = false;
    if (DWORD e = isServerEnd(getHandle(), server))
        return e;
    if (!server)
        return ERROR_INVALID_FUNCTION;
    if (!ImpersonateNamedPipeClient(getHandle()))
        return GetLastError();
    // At identification level the token can be queried but opens nothing as the client: open it
    // as the process (OpenAsSelf).
    HANDLE token = nullptr;
    DWORD e = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) ? 0 : GetLastError();
    // Back to the process's own identity before anything else runs on this thread.
    if (!RevertToSelf() && e == 0)
        e = GetLastError();
    if (token != nullptr) {
        if (e == 0)
            e = tokenUserSid(token, sid);
        CloseHandle(token);
    }
    return e;
}

} // namespace ostrel::io
