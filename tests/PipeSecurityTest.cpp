// Who gets in over a named pipe: the descriptor every instance of a server is created with, a
// client that refuses a server of another owner, and what each end learns of the other.
//
// Wine stores a pipe's descriptor and reads it back exactly but never enforces it, so these tests
// check what the library does: the descriptor read back from the live instances, the owner check
// of the client against a server of another process whose descriptor names another owner, and
// the process ids against the real ones. That another user is kept out only Windows can show.
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"
#include "support/Harness.h"

#include <memory>
#include <string>
#include <vector>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

std::string userSid() {
    std::string sid;
    EXPECT_EQ(currentUserSid(sid), 0u);
    return sid;
}

std::string sidText(PSID sid) {
    char* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidA(sid, &text))
        return "";
    std::string result = text;
    LocalFree(text);
    return result;
}

// A pipe end's descriptor as GetSecurityInfo reads it from the live handle.
struct Descriptor {
    unsigned long error = 0;
    std::string owner;
    bool isProtected = false;
    bool hasDacl = false;
    struct Ace {
        BYTE type;
        DWORD mask;
        std::string sid;
    };
    std::vector<Ace> aces;
};

Descriptor readDescriptor(HANDLE handle) {
    Descriptor d;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    d.error = GetSecurityInfo(handle, SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd);
    if (d.error != 0)
        return d;
    d.owner = sidText(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    d.isProtected = (control & SE_DACL_PROTECTED) != 0;
    d.hasDacl = dacl != nullptr;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            break;
        auto* header = static_cast<ACE_HEADER*>(ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        d.aces.push_back(
            {header->AceType, allowed->Mask, sidText(reinterpret_cast<PSID>(&allowed->SidStart))});
    }
    LocalFree(sd);
    return d;
}

// The descriptor of PipeAccess::currentUserOnly(): owner and only ACE the user, protected.
::testing::AssertionResult isCurrentUserOnly(HANDLE handle) {
    Descriptor d = readDescriptor(handle);
    const std::string user = userSid();
    if (d.error != 0)
        return ::testing::AssertionFailure() << "GetSecurityInfo failed with " << d.error;
    if (d.owner != user)
        return ::testing::AssertionFailure() << "owner " << d.owner << ", not " << user;
    if (!d.isProtected)
        return ::testing::AssertionFailure() << "the DACL is not protected";
    if (d.aces.size() != 1)
        return ::testing::AssertionFailure() << d.aces.size() << " ACEs, not 1";
    const Descriptor::Ace& ace = d.aces[0];
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || ace.sid != user || ace.mask != FILE_ALL_ACCESS)
        return ::testing::AssertionFailure()
               << "ACE type " << int(ace.type) << ", mask 0x" << std::hex << ace.mask << std::dec
               << ", SID " << ace.sid;
    return ::testing::AssertionSuccess();
}

// A server of the pipe_owner helper: a pipe of another process, created with sddl.
class ForeignServer {
public:
    ForeignServer(const std::string& name, const std::string& sddl)
        : ready(name + "-ready"), quit(name + "-quit"),
          helper("pipe_owner.exe", name + " \"" + sddl + "\" " + ready.name + " " + quit.name) {}
    ~ForeignServer() { SetEvent(quit.handle); }

    ::testing::AssertionResult isReady() {
        if (!helper.started())
            return ::testing::AssertionFailure() << helper.getProblem();
        HANDLE both[2] = {ready.handle, helper.getHandle()};
        if (WaitForMultipleObjects(2, both, FALSE, waitLimitMs) != WAIT_OBJECT_0)
            return ::testing::AssertionFailure() << "the helper made no pipe";
        return ::testing::AssertionSuccess();
    }
    // 0: a client came and sent nothing; 1: it sent bytes; 2: none came.
    long finish() {
        SetEvent(quit.handle);
        return helper.exitCode(waitLimitMs);
    }

    NamedEvent ready, quit;
    HelperProcess helper;
};

// Connects and exchanges a few bytes, so that both ends know each other.
::testing::AssertionResult exchange(Waiter& waiter, LocalServerSocket& server,
                                    LocalClientSocket& client,
                                    std::unique_ptr<BufferedStream>& accepted) {
    ::testing::AssertionResult connected = ::testing::AssertionSuccess();
    accepted = connectAndAccept(waiter, server, client, connected);
    if (!accepted)
        return connected;
    if (!sendThrough(client, &waiter, "hello") || receiveThrough(*accepted, &waiter, 5) != "hello")
        return ::testing::AssertionFailure() << "the bytes did not arrive";
    return ::testing::AssertionSuccess();
}

} // namespace

// ---- The descriptor of every instance

TEST(PipeAccess, CurrentUserOnlyIsOnEveryInstanceReadBackFromTheLivePipe) {
    Watchdog dog(20, "instances of a current-user-only server");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter, PipeAccess::currentUserOnly(), 3);
    ASSERT_FALSE(server.failed()) << server.getErrorCode();
    ASSERT_FALSE(server.acceptor.accept());
    ASSERT_NE(server.getHandle(), nullptr);
    EXPECT_TRUE(isCurrentUserOnly(server.getHandle())) << "the first instance";
    // Every instance offered at once, and those offered after a hand-out, as each client sees it.
    std::vector<std::unique_ptr<LocalClientSocket>> clients;
    std::vector<std::unique_ptr<BufferedStream>> accepted;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        clients.push_back(std::make_unique<LocalClientSocket>(name.c_str(), &waiter, 64, 64));
        clients.back()->connector.requireServerOwnedByCurrentUser();
        ASSERT_TRUE(exchange(waiter, server, *clients.back(), accepted.emplace_back()));
        EXPECT_TRUE(isCurrentUserOnly(clients.back()->getHandle()));
        EXPECT_TRUE(isCurrentUserOnly(accepted.back()->getHandle()));
    }
}

// A caller's descriptor in SDDL: converted once, on every instance; text that does not parse
// fails the server at once with the conversion's code, and no instance is ever made.
TEST(PipeAccess, DescriptorFromSddlIsAppliedOrRefusedWithItsCode) {
    Watchdog dog(20, "servers with descriptors from SDDL");
    const std::string user = userSid();
    struct Case {
        std::string sddl;
        bool parses;
        size_t aces;
    } cases[] = {
        {"O:" + user + "D:P(A;;FA;;;" + user + ")(A;;FR;;;IU)", true, 2},
        {"D:P(A;;FA;;;WD)", true, 1},
        {"not a descriptor", false, 0},
        {"D:P(A;;FA;;;NOSUCH)", false, 0},
        {"D:P(X;;FA;;;WD)", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sddl);
        PipeAccess access = PipeAccess::fromSddl(c.sddl.c_str());
        EXPECT_EQ(access.failed(), !c.parses) << access.getErrorCode();
        EXPECT_FALSE(access.isDefault());
        Waiter waiter;
        std::string name = uniquePipeName();
        LocalServerSocket server(name.c_str(), &waiter, access);
        if (!c.parses) {
            EXPECT_NE(access.getErrorCode(), 0u);
            EXPECT_EQ(access.getDescriptor(), nullptr);
            EXPECT_EQ(server.getErrorCode(), access.getErrorCode());
            EXPECT_FALSE(server.acceptor.accept());
            EXPECT_EQ(server.getHandle(), nullptr) << "an instance was made";
            EXPECT_EQ(waiter.getNumEvents(), 0u);
            LocalClientSocket client(name.c_str(), nullptr, 16, 16);
            EXPECT_FALSE(client.connector.connect());
            EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
            continue;
        }
        ASSERT_FALSE(server.failed()) << server.getErrorCode();
        ASSERT_FALSE(server.acceptor.accept());
        Descriptor d = readDescriptor(server.getHandle());
        EXPECT_EQ(d.error, 0u);
        EXPECT_TRUE(d.isProtected);
        EXPECT_EQ(d.aces.size(), c.aces);
        LocalClientSocket client(name.c_str(), &waiter, 64, 64);
        std::unique_ptr<BufferedStream> accepted;
        EXPECT_TRUE(exchange(waiter, server, client, accepted));
    }
    EXPECT_EQ(PipeAccess::fromSddl(nullptr).getErrorCode(),
              static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(PipeAccess().isDefault());
}

// ---- The client checks the server's owner

TEST(PipeOwnerCheck, ClientRequiringItsOwnUserRefusesAServerOfAnotherOwnerAndSendsNothing) {
    Watchdog dog(30, "clients against a server of another owner");
    for (bool required : {true, false}) {
        SCOPED_TRACE(required ? "owner required" : "no owner check");
        std::string name = uniquePipeName();
        ForeignServer foreign(name, "O:SYD:(A;;GA;;;WD)");
        ASSERT_TRUE(foreign.isReady());
        Waiter waiter;
        LocalClientSocket client(name.c_str(), &waiter, 64, 64);
        client.connector.requireServerOwnedByCurrentUser(required);
        EXPECT_EQ(client.connector.isServerOwnerRequired(), required);
        if (required) {
            EXPECT_FALSE(client.connector.connect(waitLimitMs));
            EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
            EXPECT_FALSE(client.connector.isConnected());
            EXPECT_FALSE(client.connector.isWaiting()) << "a refused server was tried again";
            EXPECT_EQ(client.getHandle(), nullptr) << "the handle was kept";
            EXPECT_FALSE(sendThrough(client, &waiter, "secret"));
            EXPECT_EQ(foreign.finish(), 0) << "the client did not open the pipe, or sent bytes";
        } else {
            ASSERT_TRUE(client.connector.connect(waitLimitMs)) << client.getErrorCode();
            EXPECT_EQ(readDescriptor(client.getHandle()).owner, "S-1-5-18");
            unsigned long pid = 0;
            EXPECT_EQ(client.getPeerProcessId(pid), 0u);
            EXPECT_EQ(pid, GetProcessId(foreign.helper.getHandle()));
            EXPECT_TRUE(sendThrough(client, &waiter, "secret"));
            // Closing the client ends the helper's read.
            CloseHandle(client.takeHandle());
            EXPECT_EQ(foreign.finish(), 1) << "the bytes did not reach the helper";
        }
    }
}

// The client accepts its own user's service, and decides on a server with the system's default
// descriptor by the owner that server's instances really have (under Wine the user's group).
TEST(PipeOwnerCheck, ClientRequiringItsOwnUserAcceptsItsOwnServiceAndJudgesTheDefaultByItsOwner) {
    Watchdog dog(20, "clients requiring their own user");
    for (bool currentUserOnly : {true, false}) {
        SCOPED_TRACE(currentUserOnly ? "current-user-only server" : "default descriptor");
        Waiter waiter;
        std::string name = uniquePipeName();
        LocalServerSocket server(name.c_str(), &waiter,
                                 currentUserOnly ? PipeAccess::currentUserOnly() : PipeAccess());
        ASSERT_FALSE(server.acceptor.accept());
        ASSERT_FALSE(server.failed()) << server.getErrorCode();
        const bool ownedByUser = readDescriptor(server.getHandle()).owner == userSid();
        EXPECT_TRUE(ownedByUser || !currentUserOnly);
        LocalClientSocket client(name.c_str(), &waiter, 64, 64);
        client.connector.requireServerOwnedByCurrentUser();
        if (ownedByUser) {
            std::unique_ptr<BufferedStream> accepted;
            EXPECT_TRUE(exchange(waiter, server, client, accepted));
        } else {
            EXPECT_FALSE(client.connector.connect(waitLimitMs));
            EXPECT_EQ(client.getErrorCode(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
        }
    }
}

// ---- What each end learns of the other

TEST(PipePeerIdentity, EachEndTellsTheOthersProcessAndTheServerTheClientsUser) {
    Watchdog dog(20, "peer identity in one process");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter, PipeAccess::currentUserOnly());
    LocalClientSocket client(name.c_str(), &waiter, 64, 64);
    std::unique_ptr<BufferedStream> accepted;
    ASSERT_TRUE(exchange(waiter, server, client, accepted));
    auto& serverEnd = static_cast<LocalSocket&>(*accepted);

    unsigned long pid = 0;
    EXPECT_EQ(serverEnd.getPeerProcessId(pid), 0u);
    EXPECT_EQ(pid, GetCurrentProcessId());
    pid = 0;
    EXPECT_EQ(client.getPeerProcessId(pid), 0u);
    EXPECT_EQ(pid, GetCurrentProcessId());

    // Under Wine the impersonation is the server's own token: in one process of one user the
    // answer is the user's SID on both systems.
    std::string sid = "unchanged";
    EXPECT_EQ(serverEnd.getClientUserSid(sid), 0u);
    EXPECT_EQ(sid, userSid());
    sid = "unchanged";
    EXPECT_EQ(client.getClientUserSid(sid), static_cast<unsigned long>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(sid, "unchanged");
    EXPECT_FALSE(accepted->failed()) << "a question failed the stream";

    // No pipe yet: an error code, the result unchanged.
    LocalClientSocket unconnected(uniquePipeName().c_str(), nullptr, 16, 16);
    pid = 12345;
    EXPECT_NE(unconnected.getPeerProcessId(pid), 0u);
    EXPECT_EQ(pid, 12345u);
    EXPECT_NE(unconnected.getClientUserSid(sid), 0u);
    EXPECT_FALSE(unconnected.failed());
}

TEST(PipePeerIdentity, AcceptedStreamTellsTheProcessIdOfAClientInAnotherProcess) {
    Watchdog dog(30, "the process id of a client process");
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    ASSERT_FALSE(server.acceptor.accept());
    HelperProcess peer("pipe_peer.exe", name + " blocking 3 3");
    ASSERT_TRUE(peer.started()) << peer.getProblem();
    std::unique_ptr<BufferedStream> accepted = takeAccepted(server);
    ASSERT_TRUE(accepted);
    unsigned long pid = 0;
    EXPECT_EQ(static_cast<LocalSocket&>(*accepted).getPeerProcessId(pid), 0u);
    EXPECT_EQ(pid, GetProcessId(peer.getHandle()));
    EXPECT_NE(pid, GetCurrentProcessId());
    ASSERT_TRUE(sendThrough(*accepted, &waiter, pattern(3, 1)));
    EXPECT_TRUE(sameBytes(receiveThrough(*accepted, &waiter, 3), pattern(3, 2)));
    accepted.reset();
    EXPECT_EQ(peer.exitCode(waitLimitMs), 0);
}
