#include "ostrel/io/EventFactory.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>

int main() {
    ostrel::io::Waiter waiter;
    bool ok = waiter.wait(0) && !waiter.failed();
    std::printf("consumer: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
