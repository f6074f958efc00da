// How a child is started.
//
// Everything that can be refused is checked before the first handle is made: the texts, the
// command line, the batch file, the environment. Then the pipes are made (the parent's end an
// overlapped server instance, the child's end a synchronous client opened on it at once, the only
// handles the child inherits), the job, and the child, suspended while a job is to take it so that
// it runs no instruction outside the job. Whatever fails on the way is undone in reverse: the
// suspended child is ended, the child's ends are closed in every case once the child has its
// copies, and the parent's ends belong to their streams from the moment they exist.
#include "ostrel/io/Process.h"

#include "ostrel/internal/Utf8.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Completion.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/Handler.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/_win32/Waiter.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string_view>
#include <windows.h>

#include <bcrypt.h>

namespace ostrel::io {

namespace {

// The most a command line may hold, without its terminating NUL.
constexpr std::size_t maxCommandLine = 32766;

// The exit Event's event object is the process handle itself, owned by the Process: the factory
// hands it out and never closes, signals or resets it.
class ProcessHandleFactory : public EventFactory {
public:
    void* createEvent() override { return handle; }
    bool setEvent(void*) override { return false; }
    bool resetEvent(void*) override { return false; }
    void destroyEvent(void*) override {}

    void* handle = nullptr;
};

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() {
        if (h != nullptr)
            CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h; }
    HANDLE take() {
        HANDLE taken = h;
        h = nullptr;
        return taken;
    }
    void reset(HANDLE value) {
        if (h != nullptr)
            CloseHandle(h);
        h = value == INVALID_HANDLE_VALUE ? nullptr : value;
    }

private:
    HANDLE h = nullptr;
};

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// text as UTF-16 into wide: 0, 160 for a NUL inside, or 1113.
unsigned long checkedWide(const std::string& text, std::wstring& wide) {
    if (hasNul(text))
        return ERROR_BAD_ARGUMENTS;
    return utf8::toWide(text.data(), text.size(), wide);
}

void appendQuoted(const std::string& argument, std::string& line) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += argument;
        return;
    }
    // Backslashes are literal except before a quote, where 2n of them give n and 2n + 1 give n
    // and the quote; the closing quote counts as one.
    line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

// ".bat" or ".cmd" at the end, once the trailing dots and spaces that path normalisation drops
// are gone.
bool isBatchFile(const std::string& name) {
    std::size_t end = name.find_last_not_of(". ");
    if (end == std::string::npos || end < 3)
        return false;
    std::string tail = name.substr(end - 3, 4);
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".bat" || tail == ".cmd";
}

// The name of an environment entry "NAME=value"; the per-drive directories' names ("=C:") begin
// with '='.
std::wstring_view variableName(const std::wstring& entry) {
    std::size_t equals = entry.find(L'=', 1);
    return std::wstring_view(entry).substr(0, equals == std::wstring::npos ? entry.size() : equals);
}

int compareNames(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

void removeVariable(std::vector<std::wstring>& entries, std::wstring_view name) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& entry) {
                                     return compareNames(variableName(entry), name) == CSTR_EQUAL;
                                 }),
                  entries.end());
}

std::vector<std::wstring> parentEnvironment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr)
        return entries;
    for (const wchar_t* entry = block; *entry != 0; entry += entries.back().size() + 1)
        entries.emplace_back(entry);
    FreeEnvironmentStringsW(block);
    return entries;
}

unsigned long checkedName(const std::string& name, std::wstring& wide) {
    if (name.empty() || name.find('=') != std::string::npos)
        return ERROR_BAD_ARGUMENTS;
    return checkedWide(name, wide);
}

// The environment block for CreateProcessW, sorted by name without regard to case; empty when
// the child takes the parent's as it is.
unsigned long environmentBlock(const ProcessOptions& options, std::wstring& block) {
    block.clear();
    if (options.inheritEnvironment && options.variables.empty() && options.removedVariables.empty())
        return 0;
    std::vector<std::wstring> entries;
    if (options.inheritEnvironment)
        entries = parentEnvironment();
    std::wstring name, value;
    for (const std::string& removed : options.removedVariables) {
        if (unsigned long e = checkedName(removed, name))
            return e;
        removeVariable(entries, name);
    }
    for (const auto& variable : options.variables) {
        if (unsigned long e = checkedName(variable.first, name))
            return e;
        if (unsigned long e = checkedWide(variable.second, value))
            return e;
        removeVariable(entries, name);
        entries.push_back(name + L'=' + value);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) {
                         return compareNames(variableName(a), variableName(b)) == CSTR_LESS_THAN;
                     });
    for (const std::wstring& entry : entries)
        block.append(entry).push_back(L'\0');
    // An empty block is two NULs; the system's copy ends at the first empty entry.
    block.push_back(L'\0');
    if (entries.empty())
        block.push_back(L'\0');
    return 0;
}

// The current user's descriptor, made once for the process.
const PipeAccess& pipeAccess() {
    static const PipeAccess access = PipeAccess::currentUserOnly();
    return access;
}

std::wstring uniquePipeName() {
    static std::atomic<unsigned long> counter{0};
    unsigned char secret[16] = {};
    // Without randomness the name is still unique (process id and counter) and first-instance.
    BCryptGenRandom(nullptr, secret, sizeof secret, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    wchar_t name[96];
    int n = std::swprintf(name, 96, L"\\\\.\\pipe\\ostrel-child-%lu-%lu-", GetCurrentProcessId(),
                          counter.fetch_add(1) + 1);
    for (unsigned char byte : secret)
        n += std::swprintf(name + n, 96 - static_cast<std::size_t>(n), L"%02x", byte);
    return name;
}

// One pipe: the parent's end, overlapped, in parentEnd; the child's, synchronous and
// inheritable, in childEnd. childReads: the pipe is the child's input.
unsigned long makePipe(bool childReads, DWORD size, Handle& parentEnd, Handle& childEnd) {
    const PipeAccess& access = pipeAccess();
    if (access.failed())
        return access.getErrorCode();
    const std::wstring name = uniquePipeName();
    SECURITY_ATTRIBUTES owned{sizeof owned, access.getDescriptor(), FALSE};
    // One instance, the first of its name: a process that guessed the name could neither have
    // made it before nor open it after the child's end.
    parentEnd.reset(CreateNamedPipeW(name.c_str(),
                                     (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                                         FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                         PIPE_REJECT_REMOTE_CLIENTS,
                                     1, size, size, 0, &owned));
    if (parentEnd.get() == nullptr)
        return GetLastError();
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // The attribute right the other way lets the child's run-time ask about its pipe.
    childEnd.reset(CreateFileW(name.c_str(),
                               childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES
                                          : GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                               0, &inherited, OPEN_EXISTING, 0, nullptr));
    if (childEnd.get() == nullptr)
        return GetLastError();
    return 0;
}

// An inheritable copy of the parent's own standard handle, or none when it has none.
unsigned long parentHandle(DWORD which, Handle& childEnd) {
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE)
        return 0;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return GetLastError();
    childEnd.reset(copy);
    return 0;
}

// A job that ends its processes when its last handle closes.
unsigned long makeJob(Handle& job) {
    job.reset(CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr)
        return GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        return GetLastError();
    return 0;
}

} // namespace

// What a start holds until the child has its copies.
struct Process::Start {
    std::wstring program, commandLine, directory, environment;
    Handle childEnds[3];
    Handle nullDevice;
    Handle job;
    // The child's standard input, output and error, among the handles above.
    HANDLE standard[3] = {};
};

Process::Process(const ProcessOptions& options, Waiter* waiter)
    : EventFailable(std::make_unique<ProcessHandleFactory>()), waiter(waiter) {
    Start start;
    finishStart(startChild(options, start));
}

// The exit handler: the loop's report of the exit event (or a post, for an end collected before
// the handler was set) is collected as exited() collects it, and the handler runs once.
struct Process::Handled final : Completion {
    explicit Handled(Process& process) : process(process) {}
    void complete() override {
        if (called || !handler || !process.exited())
            return;
        called = true;
        handler(process.exitCode);
    }
    Process& process;
    Handler<unsigned long> handler;
    bool called = false;
};

Process::~Process() {
    input.reset();
    output.reset();
    error.reset();
    exitEvent.reset();
    // Closing the last handle of a job that kills on close ends every process in it.
    if (job != nullptr)
        CloseHandle(job);
    if (process != nullptr)
        CloseHandle(process);
}

unsigned long Process::quoteArguments(const std::vector<std::string>& arguments,
                                      std::string& line) {
    if (arguments.empty())
        return ERROR_INVALID_PARAMETER;
    std::string quoted;
    for (const std::string& argument : arguments) {
        if (hasNul(argument))
            return ERROR_BAD_ARGUMENTS;
    }
    // The program's name is read to the next quote, without escapes, by both parsers.
    const std::string& first = arguments.front();
    if (first.find('"') != std::string::npos)
        return ERROR_BAD_ARGUMENTS;
    if (first.empty() || first.find_first_of(" \t") != std::string::npos)
        quoted = '"' + first + '"';
    else
        quoted = first;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        quoted += ' ';
        appendQuoted(arguments[i], quoted);
    }
    line = std::move(quoted);
    return 0;
}

std::vector<std::string> Process::ownArguments() {
    std::vector<std::string> arguments;
    // shell32 is loaded for this call only: imported, it would be loaded into every program that
    // uses the library, and with it (under Wine) user32 and gdi32, some 8 MB and a slower start.
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (shell == nullptr)
        return arguments;
    using Split = wchar_t**(WINAPI*)(const wchar_t*, int*);
    const auto splitLine = reinterpret_cast<Split>(
        reinterpret_cast<void (*)()>(GetProcAddress(shell, "CommandLineToArgvW")));
    int count = 0;
    wchar_t** split = splitLine != nullptr ? splitLine(GetCommandLineW(), &count) : nullptr;
    if (split != nullptr) {
        for (int i = 0; i < count; ++i)
            arguments.push_back(utf8::fromWide(split[i]));
        LocalFree(split);
    }
    FreeLibrary(shell);
    return arguments;
}

bool Process::startChild(const ProcessOptions& options, Start& start) {
    unsigned long e = prepare(options, start);
    if (e == 0)
        e = makeEnds(options, start);
    if (e == 0 && !options.detached)
        e = makeJob(start.job);
    if (e == 0)
        e = create(start);
    if (e != 0)
        setErrorCode(e);
    return e == 0;
}

// Checks and converts every text first: nothing is made for a start that is refused.
unsigned long Process::prepare(const ProcessOptions& options, Start& start) {
    unsigned long e = 0;
    if (options.bufferSize == 0) {
        e = ERROR_INVALID_PARAMETER;
    } else if (!options.commandLine.empty()) {
        commandLine = options.commandLine;
    } else {
        e = quoteArguments(options.arguments, commandLine);
        if (e == 0 &&
            isBatchFile(options.program.empty() ? options.arguments.front() : options.program))
            e = ERROR_NOT_SUPPORTED;
    }
    if (e == 0)
        e = checkedWide(commandLine, start.commandLine);
    if (e == 0 && start.commandLine.size() > maxCommandLine)
        e = ERROR_FILENAME_EXCED_RANGE;
    if (e == 0)
        e = checkedWide(options.program, start.program);
    if (e == 0)
        e = checkedWide(options.directory, start.directory);
    if (e == 0)
        e = environmentBlock(options, start.environment);
    return e;
}

// The child's three ends, and the parent's streams over the pipes.
unsigned long Process::makeEnds(const ProcessOptions& options, Start& start) {
    const ProcessStream kinds[3] = {options.input, options.output, options.error};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    std::unique_ptr<BufferedStream>* streams[3] = {&input, &output, &error};
    const int separate = options.mergeErrorIntoOutput ? 2 : 3;
    for (int i = 0; i < separate; ++i) {
        unsigned long e = 0;
        if (kinds[i] == ProcessStream::parent) {
            e = parentHandle(standard[i], start.childEnds[i]);
        } else if (kinds[i] == ProcessStream::pipe) {
            Handle parentEnd;
            e = makePipe(i == 0, options.bufferSize, parentEnd, start.childEnds[i]);
            if (e == 0) {
                *streams[i] = std::make_unique<BufferedStream>(
                    std::make_unique<EventFactory>(), waiter, parentEnd.take(),
                    i == 0 ? 0 : options.bufferSize, i == 0 ? options.bufferSize : 0);
                e = (*streams[i])->getErrorCode();
            }
        } else if (start.nullDevice.get() == nullptr) {
            SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
            start.nullDevice.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                               OPEN_EXISTING, 0, nullptr));
            if (start.nullDevice.get() == nullptr)
                e = GetLastError();
        }
        if (e != 0)
            return e;
        start.standard[i] =
            kinds[i] == ProcessStream::none ? start.nullDevice.get() : start.childEnds[i].get();
    }
    if (options.mergeErrorIntoOutput)
        start.standard[2] = start.standard[1];
    return 0;
}

// Creates the child, inheriting only its standard handles, and puts it in the job if there is
// one: created suspended, so that it runs nothing outside the job.
unsigned long Process::create(Start& start) {
    // Each handle once: the system refuses a list that names one twice.
    std::vector<HANDLE> inherited;
    for (HANDLE h : start.standard)
        if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> listMemory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
        return GetLastError();
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = start.standard[0];
    info.StartupInfo.hStdOutput = start.standard[1];
    info.StartupInfo.hStdError = start.standard[2];
    info.lpAttributeList = list;
    bool ok = inherited.empty() || UpdateProcThreadAttribute(
                                       list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    PROCESS_INFORMATION created{};
    if (ok) {
        const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                            (start.job.get() != nullptr ? CREATE_SUSPENDED : 0);
        ok = CreateProcessW(start.program.empty() ? nullptr : start.program.c_str(),
                            &start.commandLine[0], nullptr, nullptr, !inherited.empty(), flags,
                            start.environment.empty() ? nullptr : &start.environment[0],
                            start.directory.empty() ? nullptr : start.directory.c_str(),
                            &info.StartupInfo, &created);
    }
    const unsigned long e = ok ? 0 : GetLastError();
    DeleteProcThreadAttributeList(list);
    if (!ok)
        return e;
    Handle thread(created.hThread);
    process = created.hProcess;
    processId = created.dwProcessId;
    if (start.job.get() == nullptr)
        return 0;
    if (!AssignProcessToJobObject(start.job.get(), process) ||
        ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const unsigned long failure = GetLastError();
        // Still suspended: it has run nothing.
        TerminateProcess(process, failure);
        return failure;
    }
    job = start.job.take();
    return 0;
}

void Process::finishStart(bool started) {
    if (!started) {
        input.reset();
        output.reset();
        error.reset();
        if (process != nullptr)
            CloseHandle(process);
        process = nullptr;
        processId = 0;
        return;
    }
    static_cast<ProcessHandleFactory*>(getEventFactory())->handle = process;
    exitEvent = std::make_unique<Event>(this);
    if (waiter != nullptr)
        exitEvent->addTo(*waiter);
}

std::unique_ptr<BufferedStream> Process::takeInput() {
    return std::move(input);
}

std::unique_ptr<BufferedStream> Process::takeOutput() {
    return std::move(output);
}

std::unique_ptr<BufferedStream> Process::takeError() {
    return std::move(error);
}

void Process::setExitHandler(std::function<void(unsigned long exitCode)> handler) {
    if (!handled)
        handled = std::make_unique<Handled>(*this);
    const bool on = static_cast<bool>(handler);
    handled->handler.set(std::move(handler));
    if (exitEvent)
        exitEvent->setCompletion(on ? handled.get() : nullptr);
    // An end already collected is no longer in the Waiter's waits: the handler is posted.
    if (on && ended && !handled->called && waiter != nullptr)
        waiter->post(*handled);
}

bool Process::exited() {
    if (ended)
        return true;
    if (failed())
        return false;
    DWORD r = WaitForSingleObject(process, waiter != nullptr ? 0 : INFINITE);
    if (r == WAIT_TIMEOUT)
        return false;
    if (r == WAIT_FAILED) {
        setErrorCode(GetLastError());
        exitEvent->removeFromWaiter();
        return false;
    }
    // An ended process's handle stays signalled: it must not go on ending every wait.
    exitEvent->removeFromWaiter();
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        setErrorCode(GetLastError());
        return false;
    }
    exitCode = code;
    ended = true;
    return true;
}

bool Process::terminate(unsigned long code) {
    if (ended)
        return true;
    if (failed())
        return false;
    if (TerminateProcess(process, code))
        return true;
    DWORD e = GetLastError();
    // A process that has ended refuses to be ended (5).
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
        return true;
    setErrorCode(e);
    return false;
}

} // namespace ostrel::io
