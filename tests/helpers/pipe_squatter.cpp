// Another process's server that takes a pipe name first, for the tests of a server that must
// notice. Creates an instance of \\.\pipe\<name> that allows any number of instances, listens on
// it, signals the named event <ready> and stays until the named event <quit> is signalled (30 s
// at most). Its exit code counts the clients that reached it (0 when none).
//
// Usage: pipe_squatter <pipe name> <ready event> <quit event>
#include <cstdio>
#include <string>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pipe_squatter <pipe name> <ready event> <quit event>\n");
        return 100;
    }
    std::string path = std::string("\\\\.\\pipe\\") + argv[1];
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    if (ready == nullptr || quit == nullptr) {
        std::fprintf(stderr, "pipe_squatter: the events are missing (%lu)\n", GetLastError());
        return 101;
    }
    HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "pipe_squatter: CreateNamedPipeA failed (%lu)\n", GetLastError());
        return 102;
    }
    OVERLAPPED record{};
    record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = ConnectNamedPipe(pipe, &record);
    DWORD e = GetLastError();
    int reached = !ok && (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA) ? 1 : 0;
    SetEvent(ready);
    HANDLE both[2] = {quit, record.hEvent};
    DWORD which = WaitForMultipleObjects(reached != 0 ? 1 : 2, both, FALSE, 30000);
    if (which == WAIT_OBJECT_0 + 1)
        reached = 1;
    if (reached == 0) {
        CancelIoEx(pipe, &record);
        DWORD bytes = 0;
        GetOverlappedResult(pipe, &record, &bytes, TRUE);
    }
    CloseHandle(record.hEvent);
    CloseHandle(pipe);
    return reached;
}
