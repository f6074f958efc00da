#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/_win32/Waiter.h"

#include <gtest/gtest.h>

using namespace ostrel::io;

TEST(Smoke, EmptyWaiter) {
    Waiter w;
    EXPECT_TRUE(w.wait(-1));
}
