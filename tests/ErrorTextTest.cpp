// errorText: the system's message for Win32 and Windows Sockets codes, and the fallback.
#include "ostrel/ErrorText.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
    unsigned long code;
    const char* contains; // a word the English message has, in lower case
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

TEST(ErrorText, SystemMessagesForWin32AndWindowsSocketsCodes) {
    const Case cases[] = {
        {2, "file"},           // ERROR_FILE_NOT_FOUND
        {5, "denied"},         // ERROR_ACCESS_DENIED
        {109, "pipe"},         // ERROR_BROKEN_PIPE
        {231, "busy"},         // ERROR_PIPE_BUSY
        {10035, "block"},      // WSAEWOULDBLOCK
        {10048, "address"},    // WSAEADDRINUSE
        {10054, "connection"}, // WSAECONNRESET
        {10061, "refused"},    // WSAECONNREFUSED
        {10093, "wsastartup"}, // WSANOTINITIALISED
        {11001, "host"},       // WSAHOST_NOT_FOUND
    };
    for (const Case& c : cases) {
        std::string text = ostrel::errorText(c.code);
        SCOPED_TRACE("code " + std::to_string(c.code) + ": \"" + text + "\"");
        EXPECT_NE(lower(text).find(c.contains), std::string::npos);
        EXPECT_NE(text, "error " + std::to_string(c.code)) << "no system message";
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "a line break was kept";
        EXPECT_NE(text.back(), ' ');
    }
}

TEST(ErrorText, CodesWithoutAMessageGiveTheNumber) {
    for (unsigned long code : {12345ul, 0x20001234ul, 0xFFFFFFFFul})
        EXPECT_EQ(ostrel::errorText(code), "error " + std::to_string(code));
}

// Where the system's text misleads, the library's own sentence: both answers a bind of a port in
// use can get say so (Wine's text for 10013 is "Access denied.").
TEST(ErrorText, PortInUseCodesSayTheAddressIsAlreadyInUse) {
    for (unsigned long code : {10013ul, 10048ul}) {
        std::string text = ostrel::errorText(code);
        SCOPED_TRACE("code " + std::to_string(code) + ": \"" + text + "\"");
        EXPECT_NE(text.find("already in use"), std::string::npos);
    }
}

// The codes a pipe server records when another process serves its pipe's name already (5 when
// the name is taken, 231 when the other server allows no more instances) say so, and keep the
// system's meaning for a client.
TEST(ErrorText, PipeNameCodesSayAnotherProcessServesTheName) {
    const Case cases[] = {{5, "denied"}, {231, "busy"}};
    for (const Case& c : cases) {
        std::string text = ostrel::errorText(c.code);
        SCOPED_TRACE("code " + std::to_string(c.code) + ": \"" + text + "\"");
        EXPECT_NE(lower(text).find(c.contains), std::string::npos);
        EXPECT_NE(text.find("another process"), std::string::npos);
    }
}
