// A pipe server with a descriptor of the test's choosing, in a process of its own, for the tests
// of a client that checks who serves a pipe. Creates \\.\pipe\<name> with the descriptor given in
// SDDL (its owner may be another SID, "O:SY..."), signals the named event <ready> and serves one
// client: it sends nothing and reads until the client closes, or until the named event <quit> is
// signalled (30 s at most).
//
// Usage: pipe_owner <pipe name> <sddl> <ready event> <quit event>
// Exit code: 0 a client opened the pipe and sent nothing; 1 a client sent bytes; 2 no client came;
// 100 and above: the set-up failed.
#include <cstdio>
#include <string>
#include <windows.h>

#include <sddl.h>

namespace {

// Waits for the record's operation or quit; true when the operation ended.
bool await(HANDLE pipe, OVERLAPPED& record, HANDLE quit, DWORD& bytes, DWORD& error) {
    HANDLE both[2] = {record.hEvent, quit};
    if (WaitForMultipleObjects(2, both, FALSE, 30000) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &record);
        GetOverlappedResult(pipe, &record, &bytes, TRUE);
        return false;
    }
    error = GetOverlappedResult(pipe, &record, &bytes, FALSE) ? 0 : GetLastError();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pipe_owner <pipe name> <sddl> <ready event> <quit event>\n");
        return 100;
    }
    std::string path = std::string("\\\\.\\pipe\\") + argv[1];
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
    HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
    if (ready == nullptr || quit == nullptr) {
        std::fprintf(stderr, "pipe_owner: the events are missing (%lu)\n", GetLastError());
        return 101;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
            argv[2], SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
        std::fprintf(stderr, "pipe_owner: the descriptor does not parse (%lu)\n", GetLastError());
        return 102;
    }
    HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1,
                                   4096, 4096, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "pipe_owner: CreateNamedPipeA failed (%lu)\n", GetLastError());
        return 103;
    }
    OVERLAPPED record{};
    record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetEvent(ready);
    int result = 2;
    DWORD bytes = 0, error = 0;
    BOOL ok = ConnectNamedPipe(pipe, &record);
    error = ok ? 0 : GetLastError();
    bool connected = ok || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;
    if (!connected && error == ERROR_IO_PENDING)
        connected = await(pipe, record, quit, bytes, error) && error == 0;
    if (connected) {
        result = 0;
        for (;;) {
            char buffer[256];
            ResetEvent(record.hEvent);
            ok = ReadFile(pipe, buffer, sizeof buffer, nullptr, &record);
            error = ok ? 0 : GetLastError();
            if (error == ERROR_IO_PENDING && !await(pipe, record, quit, bytes, error))
                break;
            if (error != 0 && error != ERROR_IO_PENDING)
                break;
            GetOverlappedResult(pipe, &record, &bytes, FALSE);
            if (bytes > 0)
                result = 1;
        }
    }
    CloseHandle(record.hEvent);
    CloseHandle(pipe);
    LocalFree(attributes.lpSecurityDescriptor);
    return result;
}
