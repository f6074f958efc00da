// Uses the installed library the way an application does: its headers (in an order that once
// warned, then all of them at once), its version, and a call into the DLL.
#include "ostrel/Mutex.h"
#include "ostrel/Version.h"
#include "ostrel/io/EventFactory.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/_win32/Waiter.h"
#include "ostrel/ostrel.h"

#include <cstdio>
#include <cstring>

static_assert(__cplusplus >= 201703L, "the ostrel target should raise the standard to C++17");

int main() {
    bool versionOk = std::strcmp(OSTREL_VERSION_STRING, CONSUMER_PACKAGE_VERSION) == 0;
    std::printf("consumer: headers %s, package %s\n", OSTREL_VERSION_STRING,
                CONSUMER_PACKAGE_VERSION);

    ostrel::io::Waiter waiter;
    bool waitOk = waiter.wait(0) && !waiter.failed();
    in_addr loopback = ostrel::io::TCPClientSocket::str2address("127.0.0.1");
    unsigned char bytes[4];
    std::memcpy(bytes, &loopback.s_addr, 4); // network byte order
    bool addressOk = bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;

    bool ok = versionOk && waitOk && addressOk;
    std::printf("consumer: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
