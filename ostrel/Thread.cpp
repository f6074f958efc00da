#include "ostrel/Thread.h"

#include <process.h>
#include <windows.h>

namespace ostrel {

Thread::~Thread() {
    if (handle != nullptr)
        CloseHandle(handle);
}

bool Thread::start() {
    // Created suspended so that the handle is stored before run() may delete this object.
    // _beginthreadex rather than CreateThread, so that the C run-time is set up for the thread.
    SetLastError(0);
    uintptr_t created =
        _beginthreadex(nullptr, 0, &Thread::threadFn, this, CREATE_SUSPENDED, nullptr);
    if (created == 0) {
        errorCode = GetLastError();
        // The run-time fails without a system error only when it cannot allocate its own record.
        if (errorCode == 0)
            errorCode = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    HANDLE thread = reinterpret_cast<HANDLE>(created);
    handle = thread;
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
        errorCode = GetLastError();
        return false;
    }
    return true;
}

bool Thread::join(int timeout) {
    DWORD r = WaitForSingleObject(handle, timeout >= 0 ? static_cast<DWORD>(timeout) : INFINITE);
    if (r == WAIT_OBJECT_0)
        return true;
    if (r == WAIT_FAILED)
        errorCode = GetLastError();
    return false;
}

unsigned __stdcall Thread::threadFn(void* thread) {
    Thread* self = static_cast<Thread*>(thread);
    self->run();
    if (self->autoDelete)
        delete self;
    return 0;
}

} // namespace ostrel
