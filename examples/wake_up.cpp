// wake_up: worker threads hand results to a service loop and wake its wait.
//
//   wake_up
//
// Four workers each add up a range of numbers on a thread of their own, put the sum in a list
// the loop shares with them and wake the loop, whose handler prints the sums as they come and
// stops the loop once it has all four; the program then ends with 0.
#include "ostrel/ErrorText.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/_win32/Waiter.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace ostrel::io;

int main() {
    Waiter waiter;
    WakeUp wakeUp(waiter); // parked in the Waiter for its whole life
    if (wakeUp.failed()) {
        std::fprintf(stderr, "wake_up: no wake-up event: %s\n",
                     ostrel::errorText(wakeUp.getErrorCode()).c_str());
        return 1;
    }

    std::mutex mutex;
    std::vector<unsigned long long> sums; // guarded by mutex
    std::vector<std::thread> workers;
    const unsigned count = 4;
    for (unsigned w = 0; w < count; ++w) {
        // A Link may be called from any thread, also after the WakeUp is gone.
        workers.emplace_back([w, &mutex, &sums, link = wakeUp.getLink()] {
            unsigned long long sum = 0;
            for (unsigned long long n = w * 1000000ull; n < (w + 1) * 1000000ull; ++n)
                sum += n;
            {
                std::lock_guard<std::mutex> lock(mutex);
                sums.push_back(sum);
            }
            link.wake();
        });
    }

    // Wakes that come before the loop looks count as one: the handler takes the whole list.
    unsigned received = 0;
    wakeUp.setHandler([&] {
        std::vector<unsigned long long> ready;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready.swap(sums);
        }
        for (unsigned long long sum : ready)
            std::printf("sum %u: %llu\n", ++received, sum);
        if (received == count)
            waiter.stop();
    });
    if (!waiter.run())
        std::fprintf(stderr, "wake_up: the wait failed: %s\n",
                     ostrel::errorText(waiter.getErrorCode()).c_str());
    for (std::thread& t : workers)
        t.join();
    std::printf("%u sums received\n", received);
    return received == count ? 0 : 1;
}
