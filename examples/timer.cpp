// timer: deadlines in a service loop, each with a handler that the loop calls.
//
//   timer
//
// A periodic Timer ticks every 100 ms; a one-shot Timer ends the loop after 550 ms. Periods that
// pass while the loop is busy elsewhere come out as one expiry, so a loaded machine may print
// fewer ticks; the program ends with 0 either way.
#include "ostrel/io/Timer.h"
#include "ostrel/ErrorText.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>

using namespace ostrel::io;

int main() {
    Waiter waiter;
    Timer tick(waiter), stop(waiter); // no kernel object each: the Waiter keeps their deadlines
    unsigned ticks = 0;
    tick.setHandler([&] { std::printf("tick %u\n", ++ticks); });
    stop.setHandler([&] { tick.cancel(); }); // with nothing armed any more, run() returns
    tick.start(100, 100);                    // first after 100 ms, then every 100 ms
    stop.start(550);                         // once
    if (tick.failed() || stop.failed()) {
        std::fprintf(
            stderr, "timer: the system timer failed: %s\n",
            ostrel::errorText(tick.failed() ? tick.getErrorCode() : stop.getErrorCode()).c_str());
        return 1;
    }
    // While a Timer is armed, each wait ends no later than its deadline.
    if (!waiter.run()) {
        std::fprintf(stderr, "timer: the wait failed: %s\n",
                     ostrel::errorText(waiter.getErrorCode()).c_str());
        return 1;
    }
    std::printf("stopped after %u ticks\n", ticks);
    return 0;
}
