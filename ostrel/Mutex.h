#ifndef OSTREL_MUTEX_H
#define OSTREL_MUTEX_H

/// \file
/// Includes windows.h: a Mutex embeds its CRITICAL_SECTION so that locking stays inline.
#include "ostrel/Export.h"

// winsock2.h first: windows.h without WIN32_LEAN_AND_MEAN brings in the old winsock.h, which
// clashes with a winsock2.h that a TCP header or the application includes later.
#include <winsock2.h>

#include <windows.h>

namespace ostrel {

/// Mutual exclusion for an application's threads. A thread may lock it again while holding it, but
/// CondVar::wait releases one level only, so a thread that waits must hold it exactly once.
class OSTREL_API Mutex {
public:
    Mutex() { InitializeCriticalSection(&criticalSection); }
    ~Mutex() { DeleteCriticalSection(&criticalSection); }

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Takes the mutex, waiting while another thread holds it; never fails.
    void lock() { EnterCriticalSection(&criticalSection); }
    /// Releases one level of the calling thread's hold.
    void unlock() { LeaveCriticalSection(&criticalSection); }

private:
    // First in the object: the address of a Mutex is the address of its critical section.
    CRITICAL_SECTION criticalSection;
};

} // namespace ostrel

#endif
