#ifndef OSTREL_TESTS_CHILDPROCESS_H
#define OSTREL_TESTS_CHILDPROCESS_H

// A program of the build (beside the running test program) started with pipes for its standard
// input, output and error, for tests that meet a program as its user does: through its command
// line, its standard streams and its exit code.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::test {

class ChildProcess {
public:
    // Standard error goes to the pipe of standard output unless separateErrors is set; then it
    // has a pipe of its own (errors()).
    ChildProcess(const std::string& program, const std::string& arguments,
                 bool separateErrors = false);
    // Closes the program's input, waits a while for its exit and ends it by force only if it is
    // still running then.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    HANDLE handle() const { return process; }
    void closeInput();
    // The exit code, or -1 when the program did not end within timeoutMs.
    long exitCode(DWORD timeoutMs);
    // What the program wrote so far to standard output (with standard error unless separate).
    std::string text();
    // Waits until the output holds what, or the program's output ended.
    bool waitFor(const std::string& what, int seconds);
    // The same for standard error, with separateErrors.
    bool waitForError(const std::string& what, int seconds);
    // Waits until the program's output has ended (it exited), and returns all of it.
    std::string allOutput(int seconds);
    // With separateErrors: waits until standard error has ended, and returns all of it.
    std::string errors(int seconds);

private:
    // One of the program's output pipes, read by a thread of its own.
    struct Output {
        HANDLE pipe = nullptr;
        std::string got;
        bool ended = true;
        std::thread reader;
    };
    void collect(Output& output);
    bool waitFor(Output& output, const std::string& what, int seconds);
    std::string all(Output& output, int seconds);

    HANDLE process = nullptr, input = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    Output output, error;
};

} // namespace ostrel::test

#endif
