/*
 * Builds the security descriptors that pipes are created with, and checks who owns an open pipe
 * end. Both rest on the user SID of the process token: currentUserOnly() writes it into SDDL text,
 * which fromSddl() converts and copies, while checkOwnedByCurrentUser() compares it with the
 * object's owner. Memory from the system is held by scoped owners, so early returns release it.
 */
#include "ostrel/io/PipeSecurity.h"

#include "ostrel/internal/Utf8.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace ostrel::io {

namespace {

// unique_ptr does not call its deleter for null, so a call that returned no memory needs no
// special case.
struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER of the process token, in buffer: 0 or the error.
DWORD processUser(std::vector<unsigned char>& buffer) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return GetLastError();
    ScopedHandle owned(token);
    DWORD size = 0;
    // This first call is expected to fail; it only reports the size needed. A size still 0 means
    // that it failed for another reason.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return GetLastError();
    buffer.resize(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return GetLastError();
    return 0;
}

// The SID lies inside buffer itself, so the result is valid only while the vector lives and is not
// resized.
PSID userSid(std::vector<unsigned char>& buffer) {
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

} // namespace

unsigned long currentUserSid(std::string& sid) {
    std::vector<unsigned char> user;
    if (DWORD e = processUser(user))
        return e;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(userSid(user), &text))
        return GetLastError();
    LocalMemory owned(text);
    sid = utf8::fromWide(text);
    return 0;
}

PipeAccess PipeAccess::currentUserOnly() {
    PipeAccess access;
    std::string sid;
    if (unsigned long e = currentUserSid(sid)) {
        access.errorCode = e;
        return access;
    }
    // The SID appears twice, as owner and in the single ACE: S-1-5-21-1-2-3-1001 gives
    // "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)".
    const std::string sddl = "O:" + sid + "D:P(A;;FA;;;" + sid + ")";
    return fromSddl(sddl.c_str());
}

PipeAccess PipeAccess::fromSddl(const char* sddl) {
    PipeAccess access;
    if (sddl == nullptr) {
        access.errorCode = ERROR_INVALID_PARAMETER;
        return access;
    }
    std::wstring text;
    if (unsigned long e = utf8::toWide(sddl, text)) {
        access.errorCode = e;
        return access;
    }
    PSECURITY_DESCRIPTOR converted = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &converted, &size)) {
        DWORD e = GetLastError();
        // A code of 0 would make the failed value look like the default descriptor, so it is
        // replaced.
        access.errorCode = e != 0 ? e : static_cast<unsigned long>(ERROR_INVALID_SECURITY_DESCR);
        return access;
    }
    LocalMemory owned(converted);
    if (size == 0)
        size = GetSecurityDescriptorLength(converted);
    const auto* bytes = static_cast<const unsigned char*>(converted);
    access.descriptor.assign(bytes, bytes + size);
    return access;
}

void* PipeAccess::getDescriptor() const {
    if (descriptor.empty() || errorCode != 0)
        return nullptr;
    // The pointer is into this object's own vector: it must not be used after the PipeAccess is
    // destroyed or assigned to.
    return const_cast<unsigned char*>(descriptor.data());
}

unsigned long checkOwnedByCurrentUser(void* handle) {
    std::vector<unsigned char> user;
    if (DWORD e = processUser(user))
        return e;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Returns its error instead of setting the thread's last error.
    DWORD e = GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor);
    // owner points into this descriptor, which therefore has to live until EqualSid() has run.
    LocalMemory owned(descriptor);
    if (e != ERROR_SUCCESS || owner == nullptr || !IsValidSid(owner))
        return ERROR_ACCESS_DENIED;
    return EqualSid(owner, userSid(user)) ? 0 : ERROR_ACCESS_DENIED;
}

} // namespace ostrel::io
