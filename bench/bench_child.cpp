// child-stdout: a child writes count 64 KiB chunks (default 256 MiB) to its standard output; the
// parent reads them in MB/s (10^6 bytes), from the moment the child has started until the end
// of the stream. ostrel reads through a Process's output stream on the service-loop path
// (ReadingBuffer::read, a wait while pending); raw is the hand-written overlapped named-pipe
// loop: a 64 KiB ReadFile, a wait on its event when pending. The child is this program.
// child-spawn: children started, run to their exit (a child that exits at once) and collected,
// per second: each with three pipes (input, output, error), its output read to its end and its
// exit collected. raw makes the same pipes by hand and starts the child with CreateProcessW and
// the same handle list, without a job.
#include "bench_common.h"

#include "ostrel/io/Process.h"

#include <sddl.h>

#include <vector>

namespace {

// Writer and readers share this size: it sets the child's writes, the pipe buffers and the raw
// reads, and both length checks multiply by it. A window of pattern() holds at most 65536 bytes,
// so a larger value would read past its end.
constexpr DWORD childChunk = 65536;
const char* const writeMode = "--child-write";
const char* const exitMode = "--child-exit";

std::string ownPath() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
}

// Runs in the child. A failed or short write ends it with code 3. The parent never tests that code
// for this workload; it notices the loss because its byte count falls short.
int childWrite(long long chunks) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (long long i = 0; i < chunks; ++i) {
        DWORD written = 0;
        // The start slides by 15 bytes a chunk, since 65536 % 65521 = 15: chunk 0 starts at 0,
        // chunk 1 at 15, chunk 2 at 30. The remainder stays below period(), so a whole chunk
        // always fits in the pattern.
        const unsigned char* data =
            bench::pattern() + (static_cast<std::size_t>(i) * childChunk) % bench::period();
        if (!WriteFile(out, data, childChunk, &written, nullptr) || written != childChunk)
            return 3;
    }
    return 0;
}

ostrel::io::ProcessOptions childOptions(const char* mode, long long chunks) {
    ostrel::io::ProcessOptions options;
    // The order matches what main reads: the mode arrives as argv[1] and the chunk count as
    // argv[2]. Exit mode ignores the count.
    options.arguments = {ownPath(), mode, std::to_string(chunks)};
    options.bufferSize = childChunk;
    return options;
}

// ---- ostrel

// Reads the stream to its end (the child closes its end), returning the checksum's count.
void readToEnd(ostrel::io::BufferedStream& stream, ostrel::io::Waiter& waiter,
               bench::Checksum& received) {
    ostrel::io::ReadingBuffer& in = *stream.getReadingBuffer();
    for (;;) {
        // Takes every read that completes at once before waiting. Emptying the buffer after each
        // one gives the next read its full room and keeps bytes from being counted twice.
        while (in.read()) {
            received.update(in.getData(), static_cast<std::size_t>(in.getLength()));
            in.setLength(0);
        }
        // A false read() means either pending or ended, so this test has to come before the wait.
        // The peer closing is the normal end; any other error stops the program.
        if (stream.failed()) {
            bench::check(stream.isPeerClosed(), "ostrel child read", stream.getErrorCode());
            return;
        }
        waiter.wait(-1);
    }
}

// Call this after the output has been read to its end: a child still blocked on a full pipe would
// never exit, and this wait has no limit of its own.
void collect(ostrel::io::Process& process, ostrel::io::Waiter& waiter) {
    while (!process.exited()) {
        bench::check(!process.failed(), "Process::exited", process.getErrorCode());
        waiter.wait(-1);
    }
}

double stdoutOstrel(long long chunks) {
    ostrel::io::Waiter waiter;
    ostrel::io::ProcessOptions options = childOptions(writeMode, chunks);
    options.output = ostrel::io::ProcessStream::pipe;
    // The clock starts before the Process is constructed, so the figure includes starting the
    // child. It stops at the end of the stream, leaving out the wait for the exit.
    const double start = bench::now();
    ostrel::io::Process process(options, &waiter);
    bench::check(!process.failed(), "Process", process.getErrorCode());
    bench::Checksum received;
    readToEnd(*process.getOutput(), waiter, received);
    const double seconds = bench::now() - start;
    collect(process, waiter);
    bench::check(received.count() == static_cast<std::uint64_t>(chunks) * childChunk,
                 "ostrel child output length");
    // Decimal megabytes: 4096 chunks are 268435456 bytes, so a run of 0.5 s gives about 536.9
    // MB/s.
    return static_cast<double>(received.count()) / 1e6 / seconds;
}

double spawnOstrel(long long children) {
    ostrel::io::Waiter waiter;
    ostrel::io::ProcessOptions options = childOptions(exitMode, 0);
    using ostrel::io::ProcessStream;
    options.input = options.output = options.error = ProcessStream::pipe;
    const double start = bench::now();
    for (long long i = 0; i < children; ++i) {
        // Scoped to one iteration, so destroying the Process and its streams is part of the
        // measured time.
        ostrel::io::Process process(options, &waiter);
        bench::check(!process.failed(), "Process", process.getErrorCode());
        bench::Checksum received;
        readToEnd(*process.getOutput(), waiter, received);
        collect(process, waiter);
    }
    return static_cast<double>(children) / (bench::now() - start);
}

// ---- raw Win32

struct RawPipe {
    // The parent end is overlapped and not inheritable; the child end is synchronous and
    // inheritable. Nothing closes them automatically: each caller closes both.
    HANDLE parent = nullptr, child = nullptr;
};

PSECURITY_DESCRIPTOR currentUserDescriptor() {
    static PSECURITY_DESCRIPTOR descriptor = [] {
        PSECURITY_DESCRIPTOR d = nullptr;
        // The string describes a protected access list with one entry, full file access for the
        // object's owner. It is converted on the first call only and kept until the program ends.
        bench::check(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                         L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &d, nullptr),
                     "ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
        return d;
    }();
    return descriptor;
}

RawPipe rawPipe(bool childReads) {
    static int counter = 0;
    wchar_t name[128];
    std::swprintf(name, 128, L"\\\\.\\pipe\\ostrel-bench-child-%lu-%d", GetCurrentProcessId(),
                  ++counter);
    SECURITY_ATTRIBUTES owned{sizeof owned, currentUserDescriptor(), FALSE};
    RawPipe pipe;
    // The direction is seen from the parent: a pipe the child reads is outbound here. Allowing one
    // instance, which must be the first, makes creation fail if the name is already taken.
    pipe.parent = CreateNamedPipeW(name,
                                   (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                                       FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS,
                                   1, childChunk, childChunk, 0, &owned);
    bench::check(pipe.parent != INVALID_HANDLE_VALUE, "CreateNamedPipeW", GetLastError());
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // Opening the client end connects it to the waiting instance, so no ConnectNamedPipe call is
    // needed. Without FILE_FLAG_OVERLAPPED the child can use plain blocking writes on it.
    pipe.child = CreateFileW(name,
                             childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES
                                        : GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                             0, &inherited, OPEN_EXISTING, 0, nullptr);
    bench::check(pipe.child != INVALID_HANDLE_VALUE, "CreateFileW", GetLastError());
    return pipe;
}

// Starts the child with the given ends as its standard handles, inheriting only them.
HANDLE rawStart(const char* mode, long long chunks, HANDLE in, HANDLE out, HANDLE err) {
    // The attribute list keeps a pointer to this array rather than a copy, so the vector must live
    // until the process has been created.
    std::vector<HANDLE> inherited = {in, out, err};
    SIZE_T size = 0;
    // This call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> memory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
    bench::check(InitializeProcThreadAttributeList(list, 1, 0, &size),
                 "InitializeProcThreadAttributeList", GetLastError());
    bench::check(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                           inherited.data(), inherited.size() * sizeof(HANDLE),
                                           nullptr, nullptr),
                 "UpdateProcThreadAttribute", GetLastError());
    STARTUPINFOEXW info{};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT below, makes
    // CreateProcessW read lpAttributeList.
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
    info.lpAttributeList = list;
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t line[MAX_PATH + 64];
    // CreateProcessW needs a writable command line, hence the local array. The quotes keep a path
    // with spaces as one argument.
    std::swprintf(line, MAX_PATH + 64, L"\"%ls\" %hs %lld", path, mode, chunks);
    PROCESS_INFORMATION created{};
    bench::check(CreateProcessW(path, line, nullptr, nullptr, TRUE,
                                EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                nullptr, &info.StartupInfo, &created),
                 "CreateProcessW", GetLastError());
    DeleteProcThreadAttributeList(list);
    CloseHandle(created.hThread);
    // The caller owns the process handle and must close it.
    return created.hProcess;
}

// The hand-written overlapped read loop: one ReadFile of 64 KiB, a wait when it is pending.
void rawReadToEnd(HANDLE pipe, bench::Checksum& received) {
    static char buffer[childChunk];
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        OVERLAPPED record{};
        record.hEvent = event;
        DWORD n = 0;
        if (!ReadFile(pipe, buffer, childChunk, nullptr, &record)) {
            DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE)
                break;
            bench::check(e == ERROR_IO_PENDING, "ReadFile", e);
        }
        // Asks for the result without waiting, whether ReadFile finished at once or is pending.
        // Only ERROR_IO_INCOMPLETE leads to a wait on the event.
        if (!GetOverlappedResult(pipe, &record, &n, FALSE)) {
            DWORD e = GetLastError();
            if (e == ERROR_IO_INCOMPLETE) {
                WaitForSingleObject(event, INFINITE);
                if (GetOverlappedResult(pipe, &record, &n, FALSE)) {
                    received.update(buffer, n);
                    continue;
                }
                // The child may close its end while the read is pending, so the error is fetched
                // again and the end-of-stream test below covers this path too.
                e = GetLastError();
            }
            if (e == ERROR_BROKEN_PIPE)
                break;
            bench::fail("GetOverlappedResult", e);
        }
        received.update(buffer, n);
    }
    CloseHandle(event);
}

HANDLE nullDevice() {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // Opened for reading and writing because the same handle serves as the child's input and its
    // error output.
    HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherited, OPEN_EXISTING, 0, nullptr);
    bench::check(h != INVALID_HANDLE_VALUE, "CreateFileW NUL", GetLastError());
    return h;
}

double stdoutRaw(long long chunks) {
    RawPipe out = rawPipe(false);
    HANDLE none = nullDevice();
    const double start = bench::now();
    HANDLE process = rawStart(writeMode, chunks, none, out.child, none);
    // The parent must drop its copy of the write end. While it stays open the pipe never breaks,
    // and rawReadToEnd would wait forever after the child has gone.
    CloseHandle(out.child);
    CloseHandle(none);
    bench::Checksum received;
    rawReadToEnd(out.parent, received);
    const double seconds = bench::now() - start;
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    CloseHandle(out.parent);
    bench::check(received.count() == static_cast<std::uint64_t>(chunks) * childChunk,
                 "raw child output length");
    return static_cast<double>(received.count()) / 1e6 / seconds;
}

double spawnRaw(long long children) {
    const double start = bench::now();
    for (long long i = 0; i < children; ++i) {
        RawPipe pipes[3] = {rawPipe(true), rawPipe(false), rawPipe(false)};
        HANDLE process = rawStart(exitMode, 0, pipes[0].child, pipes[1].child, pipes[2].child);
        // As in stdoutRaw, the child ends must be closed before the read, or the output never
        // reaches its end.
        for (RawPipe& p : pipes)
            CloseHandle(p.child);
        bench::Checksum received;
        rawReadToEnd(pipes[1].parent, received);
        WaitForSingleObject(process, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        for (RawPipe& p : pipes)
            CloseHandle(p.parent);
    }
    return static_cast<double>(children) / (bench::now() - start);
}

} // namespace

int main(int argc, char** argv) {
    // The child modes are tested before Runner exists, which would otherwise take the mode for a
    // workload name. They also keep a child from starting children itself.
    if (argc > 2 && std::strcmp(argv[1], writeMode) == 0)
        return childWrite(std::atoll(argv[2]));
    if (argc > 1 && std::strcmp(argv[1], exitMode) == 0)
        return 0;
    bench::Runner run(argc, argv);
    run("child-stdout", "ostrel", 4096, "MB/s", stdoutOstrel);
    run("child-stdout", "raw", 4096, "MB/s", stdoutRaw);
    run("child-spawn", "ostrel", 50, "children/s", spawnOstrel);
    run("child-spawn", "raw", 50, "children/s", spawnRaw);
    return 0;
}
