// The version macros and the version resource that libostrel.dll carries.
#include "ostrel/Version.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace {

// Joins the numeric macros with dots: 1, 2 and 3 give "1.2.3".
std::string macroVersion() {
    return std::to_string(OSTREL_VERSION_MAJOR) + "." + std::to_string(OSTREL_VERSION_MINOR) + "." +
           std::to_string(OSTREL_VERSION_PATCH);
}

// The version resource of the libostrel.dll that this program loads.
class DllVersion : public ::testing::Test {
protected:
    // Loads the DLL only to learn its full path, then reads the version block from that file into
    // info. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        HMODULE module = LoadLibraryA("libostrel.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed: error " << GetLastError();
        char path[MAX_PATH];
        DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
        // Saved before FreeLibrary, which may overwrite the thread's last error.
        DWORD error = GetLastError();
        FreeLibrary(module);
        // A truncated path returns the buffer size, so a length of MAX_PATH is a failure just as 0
        // is.
        ASSERT_TRUE(length > 0 && length < MAX_PATH) << "error " << error;
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(path, &ignored);
        ASSERT_NE(size, 0u) << path << " has no version resource: error " << GetLastError();
        info.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data())) << "error " << GetLastError();
    }

    // Looks in the 040904B0 string table only. An absent or empty entry yields "(missing)", so the
    // comparison fails with readable text.
    std::string text(const char* name) {
        std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(info.data(), key.c_str(), &value, &length) || length == 0)
            return "(missing)";
        return std::string(static_cast<const char*>(value));
    }

    // Raw bytes of the version block. VerQueryValueA returns pointers into it, so it must stay
    // unchanged while they are in use.
    std::string info;
};

} // namespace

TEST(Version, MacrosSpellTheVersionString) {
    EXPECT_EQ(macroVersion(), OSTREL_VERSION_STRING);
}

TEST_F(DllVersion, FixedFileInfoMatchesTheHeaders) {
    void* value = nullptr;
    UINT length = 0;
    // The root key selects the fixed, binary part of the resource.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // Two 16-bit halves per DWORD: version 1.2.3 gives ms 0x00010002 and ls 0x00030000.
    const DWORD ms = (DWORD(OSTREL_VERSION_MAJOR) << 16) | OSTREL_VERSION_MINOR;
    // The low half stays 0, so the resource's fourth version number must be 0.
    const DWORD ls = DWORD(OSTREL_VERSION_PATCH) << 16;
    EXPECT_EQ(fixed.dwFileVersionMS, ms);
    EXPECT_EQ(fixed.dwFileVersionLS, ls);
    EXPECT_EQ(fixed.dwProductVersionMS, ms);
    EXPECT_EQ(fixed.dwProductVersionLS, ls);
    EXPECT_EQ(fixed.dwFileType, DWORD(VFT_DLL));
}

TEST_F(DllVersion, StringsNameTheProductAndItsVersion) {
    EXPECT_EQ(text("FileVersion"), OSTREL_VERSION_STRING);
    EXPECT_EQ(text("ProductVersion"), OSTREL_VERSION_STRING);
    EXPECT_EQ(text("ProductName"), "ostrel");
    EXPECT_EQ(text("OriginalFilename"), "libostrel.dll");
}
