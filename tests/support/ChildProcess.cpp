/*
 * Runs a helper program with its standard streams redirected to pipes and lets a test wait for
 * what it prints. The constructor starts the child and one reader thread per output pipe; each
 * thread appends to its Output's text until the pipe ends. Both outputs share one mutex and one
 * condition variable, through which the waiting methods learn of new text or the end. The
 * destructor closes the child's input first, then waits for the process, then joins the readers.
 */
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

namespace ostrel::test {

ChildProcess::ChildProcess(const std::string& program, const std::string& arguments,
                           bool separateErrors) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childInput = nullptr, childOutput = nullptr, childError = nullptr;
    if (!CreatePipe(&childInput, &input, &inherit, 0) ||
        !CreatePipe(&output.pipe, &childOutput, &inherit, 0) ||
        (separateErrors && !CreatePipe(&error.pipe, &childError, &inherit, 0))) {
        ADD_FAILURE() << "CreatePipe: " << GetLastError();
        return;
    }
    // This process's ends stay here.
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output.pipe, HANDLE_FLAG_INHERIT, 0);
    if (separateErrors)
        SetHandleInformation(error.pipe, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, n);
    // Looks for the program beside the running executable: from C:\t\all.exe, peer.exe becomes
    // C:\t\peer.exe.
    path = path.substr(0, path.find_last_of("\\/") + 1) + program;
    std::string line = "\"" + path + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = separateErrors ? childError : childOutput;
    PROCESS_INFORMATION info{};
    if (CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        process = info.hProcess;
    } else {
        ADD_FAILURE() << "could not start " << path << ": " << GetLastError();
    }
    // The child has its own copies now. A write end left open here would keep ReadFile in collect
    // from ever seeing the end of the pipe, and the join in the destructor would hang.
    CloseHandle(childInput);
    CloseHandle(childOutput);
    if (childError != nullptr)
        CloseHandle(childError);
    // Set before the thread starts, so that it cannot overwrite the true that collect stores at
    // the end.
    output.ended = false;
    output.reader = std::thread([this] { collect(output); });
    if (separateErrors) {
        error.ended = false;
        error.reader = std::thread([this] { collect(error); });
    }
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (process != nullptr) {
        if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
            TerminateProcess(process, 99);
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
    }
    for (Output* o : {&output, &error}) {
        if (o->reader.joinable())
            o->reader.join();
        if (o->pipe != nullptr)
            CloseHandle(o->pipe);
    }
}

void ChildProcess::closeInput() {
    if (input != nullptr)
        CloseHandle(input);
    input = nullptr;
}

// Gives -1 when the process never started or is still running after timeoutMs.
long ChildProcess::exitCode(DWORD timeoutMs) {
    if (process == nullptr || WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<long>(code);
}

std::string ChildProcess::text() {
    std::lock_guard<std::mutex> lock(mutex);
    return output.got;
}

bool ChildProcess::waitFor(const std::string& what, int seconds) {
    return waitFor(output, what, seconds);
}

bool ChildProcess::waitForError(const std::string& what, int seconds) {
    return waitFor(error, what, seconds);
}

// The end of the output also wakes the wait, so a child that exits early does not cost the full
// time; the second search then decides. Text that arrived before the call counts too, as nothing
// is removed from got.
bool ChildProcess::waitFor(Output& o, const std::string& what, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
        return o.got.find(what) != std::string::npos || o.ended;
    }) && o.got.find(what) != std::string::npos;
}

std::string ChildProcess::allOutput(int seconds) {
    return all(output, seconds);
}

std::string ChildProcess::errors(int seconds) {
    return all(error, seconds);
}

// On a timeout this returns what has arrived so far.
std::string ChildProcess::all(Output& o, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return o.ended; });
    return o.got;
}

void ChildProcess::collect(Output& o) {
    char bytes[4096];
    DWORD n = 0;
    // Reads without the lock, since ReadFile can block for as long as the child is silent.
    while (ReadFile(o.pipe, bytes, sizeof bytes, &n, nullptr) && n != 0) {
        std::lock_guard<std::mutex> lock(mutex);
        o.got.append(bytes, n);
        changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    o.ended = true;
    changed.notify_all();
}

} // namespace ostrel::test
