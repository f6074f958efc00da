// The child the Process tests start. The first argument picks what it does:
//   args              prints its arguments as CommandLineToArgvW and as the C run-time split
//                     them: "argv N" / "crt N", then one line of UTF-8 bytes in hex per argument
//   write N           writes N bytes of a pattern to standard output and standard error at once
//   spam              writes to standard output until it fails
//   exit N            exits with code N at once, reading nothing
//   sleep             waits for ever
//   cat               copies standard input to standard output until the input ends
//   pipes             prints "std" and its three standard handles' values, then "pipes" and the
//                     value of every other pipe handle it has
//   env               prints its environment block, one entry a line, in the block's order
//   cwd               prints its working directory
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

#include <shellapi.h>

namespace {

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

void put(HANDLE h, const std::string& text) {
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void printArguments(HANDLE out, const char* label, int count, wchar_t** arguments) {
    std::string text = std::string(label) + " " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        for (unsigned char c : utf8(arguments[i])) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            text += hex;
        }
        text += "\n";
    }
    put(out, text);
}

// The byte at offset of what "write" sends.
char pattern(unsigned long long offset) {
    return static_cast<char>('a' + offset % 26);
}

void writePattern(HANDLE h, unsigned long long size) {
    char block[65536];
    for (unsigned long long sent = 0; sent < size;) {
        DWORD n = static_cast<DWORD>(size - sent < sizeof block ? size - sent : sizeof block);
        for (DWORD i = 0; i < n; ++i)
            block[i] = pattern(sent + i);
        DWORD written = 0;
        if (!WriteFile(h, block, n, &written, nullptr))
            std::exit(3);
        sent += written;
    }
}

} // namespace

// wmain: the arguments as the C run-time splits the wide command line.
int wmain(int argc, wchar_t** argv) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const std::string mode = argc > 1 ? utf8(argv[1]) : "";
    if (mode == "args") {
        int count = 0;
        wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
        printArguments(out, "argv", count, split);
        LocalFree(split);
        printArguments(out, "crt", argc, argv);
        return 0;
    }
    if (mode == "write" && argc > 2) {
        const unsigned long long size = std::wcstoull(argv[2], nullptr, 10);
        std::thread errors([&] { writePattern(GetStdHandle(STD_ERROR_HANDLE), size); });
        writePattern(out, size);
        errors.join();
        return 0;
    }
    if (mode == "spam") {
        for (;;)
            writePattern(out, 1 << 20);
    }
    if (mode == "exit" && argc > 2)
        return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    if (mode == "sleep") {
        for (;;)
            Sleep(1000);
    }
    if (mode == "cat") {
        char block[65536];
        DWORD n = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), block, sizeof block, &n, nullptr) && n > 0)
            put(out, std::string(block, n));
        return 0;
    }
    if (mode == "pipes") {
        HANDLE standard[3] = {GetStdHandle(STD_INPUT_HANDLE), out, GetStdHandle(STD_ERROR_HANDLE)};
        std::string text = "std";
        for (HANDLE h : standard)
            text += " " + std::to_string(reinterpret_cast<unsigned long long>(h));
        text += "\npipes";
        for (unsigned long long value = 4; value < 65536; value += 4) {
            HANDLE h = reinterpret_cast<HANDLE>(value);
            DWORD flags = 0;
            if (h == standard[0] || h == standard[1] || h == standard[2] ||
                !GetHandleInformation(h, &flags) || GetFileType(h) != FILE_TYPE_PIPE)
                continue;
            text += " " + std::to_string(value);
        }
        put(out, text + "\n");
        return 0;
    }
    if (mode == "env") {
        wchar_t* block = GetEnvironmentStringsW();
        std::string text;
        for (const wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1)
            text += utf8(entry) + "\n";
        FreeEnvironmentStringsW(block);
        put(out, text);
        return 0;
    }
    if (mode == "cwd") {
        wchar_t directory[MAX_PATH * 4];
        GetCurrentDirectoryW(MAX_PATH * 4, directory);
        put(out, utf8(directory) + "\n");
        return 0;
    }
    std::fprintf(stderr, "process_child: unknown mode \"%s\"\n", mode.c_str());
    return 2;
}
