// Text crosses the library as UTF-8: pipe names, host names, descriptors in SDDL and error texts
// reach the system's wide-character calls unchanged, and bytes that are not UTF-8 are refused
// with ERROR_NO_UNICODE_TRANSLATION before any system call.
#include "ostrel/ErrorText.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalPipePath.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <windows.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

constexpr unsigned long notUtf8 = ERROR_NO_UNICODE_TRANSLATION;

// Byte sequences that are not UTF-8, each with what is wrong with it.
struct Malformed {
    const char* bytes;
    const char* what;
};
const Malformed malformed[] = {
    {"\x80", "a continuation byte alone"},
    {"ab\xC3", "a sequence cut at the end"},
    {"\xC3(", "a lead byte without its continuation"},
    {"\xC0\xAF", "an overlong '/'"},
    {"\xE0\x80\xAF", "an overlong '/' in three bytes"},
    {"\xED\xA0\x80", "an encoded surrogate"},
    {"\xF4\x90\x80\x80", "a code point above U+10FFFF"},
    {"\xFF", "a byte that never appears in UTF-8"},
};

std::wstring widePath(const std::wstring& name) {
    return L"\\\\.\\pipe\\" + name;
}

} // namespace

TEST(TextPipeNames, NonAsciiNameReachesThePipeOfThatUnicodeName) {
    // Greek, CJK, and a character beyond U+FFFF (two UTF-16 units).
    for (std::wstring tail : {std::wstring(L"\u03b1\u03b2\u03b3"), std::wstring(L"\u65e5\u672c"),
                              std::wstring(L"smile-\U0001F600")}) {
        Waiter waiter;
        const std::wstring wide = wideOf(uniquePipeName()) + tail;
        const std::string name = utf8Of(wide);
        SCOPED_TRACE(name);
        LocalServerSocket server(name.c_str(), &waiter);
        ASSERT_FALSE(server.acceptor.accept());
        ASSERT_FALSE(server.failed()) << server.getErrorCode();
        // A raw client that names the pipe in UTF-16 finds the library's server.
        HANDLE raw = CreateFileW(widePath(wide).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(raw, INVALID_HANDLE_VALUE) << GetLastError();
        std::unique_ptr<BufferedStream> held(takeAccepted(server));
        CloseHandle(raw);
        EXPECT_TRUE(held);
        // And the library's client, given the same UTF-8, finds the library's server.
        const std::string second = name + "-2";
        LocalServerSocket fresh(second.c_str(), &waiter);
        LocalClientSocket freshClient(second.c_str(), &waiter, 64, 64);
        ::testing::AssertionResult why = ::testing::AssertionSuccess();
        EXPECT_TRUE(connectAndAccept(waiter, fresh, freshClient, why)) << why.message();
        EXPECT_EQ(std::string(freshClient.connector.getPath()), "\\\\.\\pipe\\" + name + "-2");
    }
}

TEST(TextPipeNames, LengthIsCountedInUtf16UnitsAsWindowsCountsIt) {
    std::string path;
    // U+00E9 is two bytes and one unit: 246 of them make a path of 255 units (501 bytes).
    std::string e;
    for (int i = 0; i < 246; ++i)
        e += "\xC3\xA9";
    EXPECT_EQ(makeLocalPipePath(e.c_str(), path), 0u);
    EXPECT_EQ(path.size(), 9u + 492u);
    EXPECT_EQ(makeLocalPipePath((e + "\xC3\xA9").c_str(), path),
              static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(path, "");
    // U+1F600 is four bytes and two units: 123 of them are 246 units; one more unit is too many.
    std::string smiles;
    for (int i = 0; i < 123; ++i)
        smiles += "\xF0\x9F\x98\x80";
    EXPECT_EQ(makeLocalPipePath(smiles.c_str(), path), 0u);
    EXPECT_EQ(makeLocalPipePath((smiles + "x").c_str(), path),
              static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));

    // The longest name works end to end: the system takes a path of 255 units.
    Waiter waiter;
    std::string longest = uniquePipeName();
    while (wideOf(longest).size() < 246)
        longest += "\xC3\xA9";
    ASSERT_EQ(wideOf(longest).size(), 246u);
    LocalServerSocket server(longest.c_str(), &waiter);
    LocalClientSocket client(longest.c_str(), &waiter, 64, 64);
    ::testing::AssertionResult why = ::testing::AssertionSuccess();
    EXPECT_TRUE(connectAndAccept(waiter, server, client, why)) << why.message();
}

TEST(TextPipeNames, BytesThatAreNotUtf8AreRefusedBeforeAnyPipeIsMade) {
    for (const Malformed& m : malformed) {
        SCOPED_TRACE(m.what);
        std::string path = "unchanged";
        const std::string name = uniquePipeName() + m.bytes;
        EXPECT_EQ(makeLocalPipePath(name.c_str(), path), notUtf8);
        EXPECT_EQ(path, "");
        Waiter waiter;
        LocalServerSocket server(name.c_str(), &waiter);
        EXPECT_EQ(server.getErrorCode(), notUtf8);
        EXPECT_FALSE(server.acceptor.accept());
        LocalClientSocket client(name.c_str(), &waiter, 64, 64);
        EXPECT_EQ(client.getErrorCode(), notUtf8);
        EXPECT_FALSE(client.connector.connect());
        EXPECT_EQ(client.getHandle(), nullptr);
        // The server's own call refuses such a path too.
        LocalServerSocket base("unused-name", nullptr);
        EXPECT_FALSE(base.createNamedPipe(("\\\\.\\pipe\\" + name).c_str()));
        EXPECT_EQ(base.getErrorCode(), notUtf8);
    }
}

TEST(TextHostNames, NonAsciiHostIsLookedUpAndBytesThatAreNotUtf8AreRefused) {
    std::vector<SocketAddress> addresses;
    // A name of the reserved top-level domain: the resolver answers, it has no address.
    EXPECT_EQ(SocketAddress::resolve("b\xC3\xBC"
                                     "cher.invalid",
                                     80, addresses),
              static_cast<unsigned long>(WSAHOST_NOT_FOUND));
    // Numeric text passes through the wide call unchanged.
    ASSERT_EQ(SocketAddress::resolve("127.0.0.1", 80, addresses), 0u);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].toText(), "127.0.0.1:80");
    SocketAddress parsed;
    EXPECT_TRUE(SocketAddress::fromText("::1", 7, parsed));
    EXPECT_EQ(parsed.toText(), "[::1]:7");
    for (const Malformed& m : malformed) {
        SCOPED_TRACE(m.what);
        const std::string host = std::string("host") + m.bytes;
        addresses.assign(1, parsed);
        EXPECT_EQ(SocketAddress::resolve(host.c_str(), 80, addresses), notUtf8);
        EXPECT_TRUE(addresses.empty());
        in_addr address{};
        EXPECT_EQ(TCPClientSocket::resolve(host.c_str(), address), notUtf8);
        SocketAddress unchanged = parsed;
        EXPECT_FALSE(
            SocketAddress::fromText((std::string("127.0.0.1") + m.bytes).c_str(), 1, unchanged));
        EXPECT_EQ(unchanged, parsed);
    }
}

TEST(TextSecurity, SddlIsReadAsUtf8AndBytesThatAreNotUtf8AreRefused) {
    EXPECT_FALSE(PipeAccess::fromSddl("D:P(A;;FA;;;SY)").failed());
    for (const Malformed& m : malformed) {
        SCOPED_TRACE(m.what);
        EXPECT_EQ(
            PipeAccess::fromSddl((std::string("D:P(A;;FA;;;SY)") + m.bytes).c_str()).getErrorCode(),
            notUtf8);
    }
    std::string sid;
    ASSERT_EQ(currentUserSid(sid), 0u);
    EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
}

TEST(TextErrors, ErrorTextIsUtf8) {
    // The English texts of the system are ASCII; the text for invalid UTF-8 names the problem.
    const std::string text = ostrel::errorText(notUtf8);
    EXPECT_FALSE(wideOf(text).empty()) << "not UTF-8: " << text;
    EXPECT_EQ(utf8Of(wideOf(text)), text);
    EXPECT_NE(ostrel::errorText(2), "error 2");
}
