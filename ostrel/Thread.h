#ifndef OSTREL_THREAD_H
#define OSTREL_THREAD_H

#include "ostrel/Export.h"

namespace ostrel {

/// Base class of an application's threads: a subclass puts the thread's work into run(). A Thread
/// with autoDelete set deletes itself on its own thread once run() has returned; nobody may touch
/// it after start() then, and nobody joins it.
class OSTREL_API Thread {
public:
    /// A thread not started yet; autoDelete as setAutoDelete().
    explicit Thread(bool autoDelete = false) : autoDelete(autoDelete) {}
    /// Closes the thread handle; the OS thread is neither waited for nor stopped.
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Starts the OS thread in threadFn; call it once. False when the thread could not be
    /// created, with the Win32 error code kept (getErrorCode()).
    bool start();
    /// Waits for a Thread that does not delete itself to finish: true when it has, false when
    /// timeout milliseconds passed (negative: no limit) or the wait failed (error code kept).
    bool join(int timeout = -1);
    /// Read only after run() has returned, so run() itself may decide.
    void setAutoDelete(bool value) { autoDelete = value; }
    /// The Win32 error code of the last failed start() or join(); 0 when none failed.
    unsigned long getErrorCode() const { return errorCode; }

    /// The start routine of the OS thread; thread is the Thread. Returns the thread's exit code, 0.
    static unsigned __stdcall threadFn(void* thread);

    /// The thread's work, run on the new thread by threadFn.
    virtual void run() = 0;

private:
    bool autoDelete;
    void* handle = nullptr;
    unsigned long errorCode = 0;
};

} // namespace ostrel

#endif
