#ifndef OSTREL_IO_PIPESECURITY_H
#define OSTREL_IO_PIPESECURITY_H

#include "ostrel/Export.h"

#include <string>
#include <vector>

namespace ostrel::io {

/// Who may open the instances of a pipe server: the security descriptor that every instance is
/// created with. A value, copied into the server; the descriptor is converted once, when it is
/// made.
///
/// Only Windows enforces it. Wine stores the descriptor and reads it back exactly (owner, the
/// protected flag, each ACE), but lets every client open the pipe whatever the DACL says; the
/// owner that a client can check (LocalConnector::requireServerOwnedByCurrentUser) works on both.
class OSTREL_API PipeAccess {
public:
    /// The system's default descriptor, as the servers have without one: on Windows full access
    /// for the creator, SYSTEM and administrators, read access for Everyone and anonymous logons;
    /// the owner is the token's default owner (a group for an elevated process, and under Wine).
    PipeAccess() = default;

    /// A protected DACL with one ACE, full access (FILE_ALL_ACCESS) for the user of the process
    /// token, named by SID rather than OWNER RIGHTS so that an elevated process still lets its
    /// own user in; the owner set to that user; nothing inherited. As SDDL:
    /// "O:<user>D:P(A;;FA;;;<user>)". A token that cannot be read gives a failed PipeAccess.
    static PipeAccess currentUserOnly();
    /// The caller's descriptor in SDDL text, UTF-8 ("D:P(A;;FA;;;SY)(A;;FRFW;;;IU)"); text that
    /// does not parse gives a failed PipeAccess with the code of the system's conversion (never
    /// 0), ERROR_NO_UNICODE_TRANSLATION (1113) for text that is not UTF-8, or
    /// ERROR_INVALID_PARAMETER for null text. Text without a "D:" part has no DACL at all, which
    /// on Windows lets everyone in: state the DACL wanted.
    static PipeAccess fromSddl(const char* sddl);

    /// The default: no descriptor given to the system.
    bool isDefault() const { return descriptor.empty() && errorCode == 0; }
    /// Making the descriptor failed (getErrorCode() says why).
    bool failed() const { return errorCode != 0; }
    /// Why making the descriptor failed; 0 when it did not. A server given a failed PipeAccess
    /// fails with this code at once and never creates an instance.
    unsigned long getErrorCode() const { return errorCode; }
    /// The self-relative descriptor for SECURITY_ATTRIBUTES; null for the default or a failure.
    void* getDescriptor() const;

private:
    // A copy of the converted descriptor, so the value can be copied and freed with it.
    std::vector<unsigned char> descriptor;
    unsigned long errorCode = 0;
};

/// The user SID of the process token as text ("S-1-5-21-..."): 0, or the Win32 error with sid
/// left as it was.
OSTREL_API unsigned long currentUserSid(std::string& sid);

/// Whether the owner of the object behind handle (an open pipe end) is the user of the process
/// token: 0 when it is; ERROR_ACCESS_DENIED (5) when it is another SID, when the descriptor names
/// no owner, or when it cannot be read; another code when the process token cannot be read.
OSTREL_API unsigned long checkOwnedByCurrentUser(void* handle);

} // namespace ostrel::io

#endif
