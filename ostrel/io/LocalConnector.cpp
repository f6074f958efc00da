#include "ostrel/io/LocalConnector.h"

#include "ostrel/io/LocalSocket.h"

#include <cstdio>
#include <windows.h>

namespace ostrel::io {

LocalConnector::LocalConnector(LocalSocket* localSocket, const char* name)
    : localSocket(localSocket) {
    std::snprintf(path, sizeof path, "\\\\.\\pipe\\%s", name);
}

bool LocalConnector::connect() {
    if (connected)
        return true;
    if (localSocket->failed())
        return false;
    // Identification level only: the process serving this name may learn who we are but can
    // never act as us.
    HANDLE pipe = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING |
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
    localSocket->setHandle(pipe);
    if (pipe == INVALID_HANDLE_VALUE) {
        localSocket->setErrorCode(GetLastError());
        return false;
    }
    connected = true;
    return true;
}

} // namespace ostrel::io
