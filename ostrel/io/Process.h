#ifndef OSTREL_IO_PROCESS_H
#define OSTREL_IO_PROCESS_H

#include "ostrel/io/EventFailable.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::io {

class BufferedStream;
class Event;
class Waiter;

/// Where one of a child's standard streams goes.
enum class ProcessStream {
    none,   ///< the null device: reads end at once, writes vanish
    pipe,   ///< a pipe to the parent, read or written through a stream of the Process
    parent, ///< the parent's own standard handle of the same kind (none when it has none)
};

/// What a Process starts. All text is UTF-8.
struct ProcessOptions {
    /// The arguments, the program's name first: quoted by the library so that the child's
    /// CommandLineToArgvW and its C run-time both give back exactly this vector.
    std::vector<std::string> arguments;
    /// The executable's path. Empty: the system looks arguments[0] up as CreateProcess does (the
    /// parent's directory, the current directory, the system directories, then PATH; ".exe" is
    /// appended to a name without an extension).
    std::string program;
    /// A whole command line, taken as it is instead of arguments (which are then ignored). The
    /// only way to start a batch file (".bat", ".cmd"): cmd.exe parses its line by rules of its
    /// own, which no quoting of separate arguments can make safe.
    std::string commandLine;
    /// The child's working directory; empty: the parent's.
    std::string directory;
    /// The child's environment: the parent's when true (with the changes below), else only the
    /// variables below. The block handed to the system is sorted by name without regard to case,
    /// as Windows requires.
    bool inheritEnvironment = true;
    /// Variables set in the child's environment, as name and value; a name given twice (in any
    /// case) takes the last value.
    std::vector<std::pair<std::string, std::string>> variables;
    /// Variables removed from the parent's environment.
    std::vector<std::string> removedVariables;

    ///@{
    /// Where the child's standard input, output and error go (ProcessStream).
    ProcessStream input = ProcessStream::none;
    ProcessStream output = ProcessStream::none;
    ProcessStream error = ProcessStream::none;
    ///@}
    /// The child's standard error goes where its standard output goes (error is then ignored).
    bool mergeErrorIntoOutput = false;
    /// Not in the job that ends the child with its Process: the child outlives it.
    bool detached = false;
    /// The size of each pipe's system buffer and of the parent's stream buffer, in bytes (not 0).
    unsigned long bufferSize = 65536;
};

/// A child process, started by the constructor, with its standard streams as pipes to the
/// parent where asked for. The parent's ends are BufferedStreams in the Waiter (overlapped); the
/// child's ends are synchronous handles, as every program expects them. Each pipe has a name
/// that nobody can guess (128 random bits) nor take first (first instance, one instance only), a
/// descriptor that lets only the current user in, and rejects remote clients. The child inherits
/// only its own three ends (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a child that another thread
/// starts at the same moment through this class inherits nothing of this one's.
///
/// The exit is collected like an operation: exited() is true once the child has ended (its code
/// in getExitCode()); while it runs its exit waits in the Waiter, and Waiter::nextReady gives
/// this Process's context (setContext) when the wait finds it ended, or Waiter::run() calls the
/// handler that setExitHandler gave with the exit code. Unless started detached, the child runs
/// in a job of its own that ends it, and every process it started inside the job, when the
/// Process is destroyed.
///
/// A start that fails leaves failed() with the code and nothing running or open:
/// - ERROR_FILE_NOT_FOUND (2): no such program; ERROR_BAD_EXE_FORMAT (193): not a program;
///   ERROR_DIRECTORY (267): no such working directory; or another code of CreateProcessW;
/// - ERROR_NO_UNICODE_TRANSLATION (1113): a text that is not UTF-8;
/// - ERROR_BAD_ARGUMENTS (160): a NUL inside an argument, the program, the directory or a
///   variable, a variable name that is empty or holds '=', or a quote in arguments[0] (the C
///   run-time reads the program's name without escapes);
/// - ERROR_NOT_SUPPORTED (50): a batch file started with arguments instead of a command line;
/// - ERROR_FILENAME_EXCED_RANGE (206): a command line longer than 32,767 UTF-16 units with its
///   terminating NUL, the most Windows takes;
/// - ERROR_INVALID_PARAMETER (87): neither arguments nor a command line, or a bufferSize of 0.
/// Those of the last four kinds are refused before anything is created.
///
/// One thread: the loop's, as for its streams. The Process, the streams taken from it and the
/// Waiter may be destroyed in any order (a Waiter destroyed first leaves them detached).
class OSTREL_API Process : public EventFailable {
public:
    /// Starts the child; with waiter null every transfer of its streams blocks, and exited()
    /// waits for the end.
    Process(const ProcessOptions& options, Waiter* waiter);
    /// Destroys the streams still held (ending their transfers), takes the exit out of the
    /// Waiter and, unless detached, ends the child and its job's other processes.
    ~Process();

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    ///@{
    /// The parent's ends of the pipes: write the child's input, read its output and error. Null
    /// for a stream that is not a pipe, or once taken.
    BufferedStream* getInput() const { return input.get(); }
    BufferedStream* getOutput() const { return output.get(); }
    BufferedStream* getError() const { return error.get(); }
    ///@}
    ///@{
    /// Hands a stream over to the caller, who may keep it beyond the Process.
    std::unique_ptr<BufferedStream> takeInput();
    std::unique_ptr<BufferedStream> takeOutput();
    std::unique_ptr<BufferedStream> takeError();
    ///@}

    /// True once the child has ended, its exit code then in getExitCode(); at once when called
    /// again. False while it runs (its exit parked in the Waiter) or when the Process has failed.
    /// Without a Waiter it blocks until the child has ended.
    bool exited();
    /// Has Waiter::run()/runOnce() call handler once, on the loop's thread and never inside this
    /// call, when the child has ended, with its exit code (exited() is then true and
    /// getExitCode() gives the same code). Set after the end was already collected (exited() was
    /// true), the handler runs in the loop's coming turn; after it has run once it is not called
    /// again, whatever is set later. The handler may destroy the Process. An empty handler goes
    /// back to exited() and nextReady(). Never called for a Process whose start failed (failed()
    /// says why, from the constructor on), for one without a Waiter, nor once the Process is
    /// destroyed; when the system refuses the exit code, the error is recorded (failed()) and the
    /// handler is not called. The Waiter must still exist when this is called.
    void setExitHandler(std::function<void(unsigned long exitCode)> handler);
    /// The child's exit code, valid once exited() is true.
    unsigned long getExitCode() const { return exitCode; }
    /// Ends the child with code (TerminateProcess); true also when it has ended already. False
    /// with the error recorded when the system refuses.
    bool terminate(unsigned long code);

    /// The child's process id (0 when the start failed). An id names a process only while it
    /// runs: once it has ended the id may be reused.
    unsigned long getProcessId() const { return processId; }
    /// The command line the child was given, UTF-8.
    const std::string& getCommandLine() const { return commandLine; }

    /// The command line that gives back arguments to the child's CommandLineToArgvW and C
    /// run-time, into line: 0, ERROR_BAD_ARGUMENTS (160) for a NUL in an argument or a quote in
    /// the first, or ERROR_INVALID_PARAMETER (87) for no argument at all.
    static unsigned long quoteArguments(const std::vector<std::string>& arguments,
                                        std::string& line);
    /// The arguments of this process as UTF-8, split from its wide command line as
    /// CommandLineToArgvW splits it; empty when the system cannot split it.
    static std::vector<std::string> ownArguments();

private:
    struct Start;

    bool startChild(const ProcessOptions& options, Start& start);
    unsigned long prepare(const ProcessOptions& options, Start& start);
    unsigned long makeEnds(const ProcessOptions& options, Start& start);
    unsigned long create(Start& start);
    void finishStart(bool started);

    Waiter* waiter;
    std::unique_ptr<BufferedStream> input, output, error;
    void* process = nullptr;
    void* job = nullptr;
    unsigned long processId = 0;
    unsigned long exitCode = 0;
    bool ended = false;
    std::string commandLine;
    // Parked in the Waiter while the child runs; its event object is the process handle.
    std::unique_ptr<Event> exitEvent;
    struct Handled;
    std::unique_ptr<Handled> handled;
};

} // namespace ostrel::io

#endif
