#include "ostrel/io/LocalServerSocketBase.h"

#include "ostrel/internal/Utf8.h"
#include "ostrel/io/AcceptRetry.h"

#include "ostrel/io/_win32/Overlapped.h"

namespace ostrel::io {

LocalServerSocketBase::LocalServerSocketBase(std::unique_ptr<EventFactory> eventFactory,
                                             Waiter* waiter, const PipeAccess& access)
    : Overlappable(std::move(eventFactory), waiter, nullptr), access(access) {
    if (access.failed())
        setErrorCode(access.getErrorCode());
}

LocalServerSocketBase::~LocalServerSocketBase() = default;

void* LocalServerSocketBase::openInstance(const char* name, bool first) {
    if (access.failed()) {
        SetLastError(access.getErrorCode());
        return INVALID_HANDLE_VALUE;
    }
    DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // A pipe path has at most 255 characters, so it converts without an allocation.
    wchar_t path[256];
    if (unsigned long e = utf8::toWide(name, path, 256)) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD type = pipeMode == PipeMode::message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                                     : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    // Not inheritable, as with no attributes at all.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, access.getDescriptor(), FALSE};
    return CreateNamedPipeW(path, openMode, type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                            access.isDefault() ? nullptr : &attributes);
}

bool LocalServerSocketBase::setPipeMode(PipeMode mode) {
    if (firstInstanceMade)
        return false;
    pipeMode = mode;
    return true;
}

bool LocalServerSocketBase::createNamedPipe(const char* name) {
    const bool first = !firstInstanceMade;
    HANDLE pipe = openInstance(name, first);
    setHandle(pipe);
    if (pipe == INVALID_HANDLE_VALUE) {
        creationFailed(GetLastError());
        return false;
    }
    if (first) {
        // Windows refuses a first instance of a name that is taken (5); Wine ignores the flag
        // and adds an instance to the other server's pipe, which the instance count shows.
        DWORD instances = 0;
        if (!GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
            setErrorCode(GetLastError());
            return false;
        }
        if (instances > 1) {
            CloseHandle(takeHandle());
            setErrorCode(ERROR_ACCESS_DENIED);
            return false;
        }
        firstInstanceMade = true;
    }
    return true;
}

void* LocalServerSocketBase::createLaterInstance(const char* name) {
    if (!firstInstanceMade) {
        setErrorCode(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    HANDLE pipe = openInstance(name, false);
    if (pipe == INVALID_HANDLE_VALUE) {
        creationFailed(GetLastError());
        return nullptr;
    }
    return pipe;
}

void LocalServerSocketBase::creationFailed(unsigned long e) {
    if (shortagesWaitedOut && AcceptRetry::isShortage(e))
        shortage = e;
    else
        setErrorCode(e);
}

bool LocalServerSocketBase::connectNamedPipe(Overlapped* overlapped) {
    if (overlapped == nullptr)
        return connectBlocking();
    return connectInstance(getHandle(), overlapped);
}

bool LocalServerSocketBase::connectInstance(void* instance, Overlapped* overlapped) {
    for (;;) {
        overlapped->prepare();
        BOOL ok = ConnectNamedPipe(instance, overlapped->getRecord());
        DWORD e = GetLastError();
        // Answered at once without taking the record: a client that opened the instance before
        // this call is connected already; one that has closed it again left it to be reset.
        if (!ok && (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA)) {
            overlapped->markIdle();
            if (e == ERROR_PIPE_CONNECTED)
                return true;
            if (!disconnect(instance))
                return false;
            continue;
        }
        unsigned long bytes = 0;
        return overlapped->started(ok != FALSE, e, bytes, instance);
    }
}

// The instance is overlapped, so even a blocking connect needs a record; it gets a private event
// from the factory and waits for it.
bool LocalServerSocketBase::connectBlocking() {
    void* event = getEventFactory()->createEvent();
    if (event == nullptr) {
        setErrorCode(GetLastError());
        return false;
    }
    bool connected = false;
    for (;;) {
        OVERLAPPED record{};
        record.hEvent = event;
        BOOL ok = ConnectNamedPipe(getHandle(), &record);
        DWORD e = ok ? 0 : GetLastError();
        if (e == ERROR_NO_DATA) {
            if (!disconnect(getHandle()))
                break;
            continue;
        }
        if (e == ERROR_IO_PENDING) {
            unsigned long bytes = 0;
            ok = Overlapped::awaitRecord(getHandle(), &record, bytes);
            e = ok ? 0 : GetLastError();
        }
        connected = e == 0 || e == ERROR_PIPE_CONNECTED;
        if (!connected)
            setErrorCode(e);
        break;
    }
    getEventFactory()->destroyEvent(event);
    return connected;
}

bool LocalServerSocketBase::disconnect(void* instance) {
    if (DisconnectNamedPipe(instance))
        return true;
    setErrorCode(GetLastError());
    return false;
}

} // namespace ostrel::io
