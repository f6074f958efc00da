#include "ostrel/io/LocalServerSocketBase.h"

#include "ostrel/io/_win32/Overlapped.h"

namespace ostrel::io {

LocalServerSocketBase::~LocalServerSocketBase() = default;

bool LocalServerSocketBase::createNamedPipe(const char* name) {
    DWORD openMode = PIPE_ACCESS_DUPLEX | (getWaiter() != nullptr ? FILE_FLAG_OVERLAPPED : 0);
    HANDLE pipe = CreateNamedPipeA(name, openMode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    setHandle(pipe);
    if (pipe == INVALID_HANDLE_VALUE) {
        setErrorCode(GetLastError());
        return false;
    }
    return true;
}

bool LocalServerSocketBase::connectNamedPipe(Overlapped* overlapped) {
    if (overlapped != nullptr)
        overlapped->prepare();
    BOOL ok =
        ConnectNamedPipe(getHandle(), overlapped != nullptr ? overlapped->getRecord() : nullptr);
    DWORD e = GetLastError();
    // A client that opened the instance before this call is connected already.
    if (!ok && e == ERROR_PIPE_CONNECTED) {
        if (overlapped != nullptr)
            overlapped->markIdle();
        return true;
    }
    if (overlapped != nullptr) {
        unsigned long bytes = 0;
        return overlapped->started(ok != FALSE, e, bytes, getHandle());
    }
    if (!ok) {
        setErrorCode(e);
        return false;
    }
    return true;
}

} // namespace ostrel::io
