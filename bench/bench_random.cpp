// PseudoRandom::random() draws per second against the standard library's engines.
//
// Two workloads, one per alternative: random-minstd (raw is std::minstd_rand, a 31-bit
// multiplicative generator like random()'s range) and random-mt19937 (raw is std::mt19937, the
// usual choice for quality). ostrel is measured afresh in each workload, alternating with that
// row's alternative in short rounds (the figure is the median), so each row compares figures taken
// under the same conditions; the two ostrel figures differ only by noise.
//
// Every draw goes into a checksum printed on stderr, so no loop can be dropped. Before measuring,
// each generator is checked against a value its definition fixes.
//
// RESULT random-minstd|random-mt19937 ostrel|raw <draws per second> draws/s
// ALT <workload> <what the raw column runs>
#include "ostrel/PseudoRandom.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 5;
constexpr auto roundTime = std::chrono::milliseconds(40);
constexpr long drawsPerChunk = 4096;
constexpr long maxChunks = 100000;

std::uint64_t checksum = 0;

// Draws from generator in chunks until roundTime passes; draws per second.
template <class Generator> double measure(Generator& generator) {
    std::uint64_t sum = 0;
    long chunks = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (chunks < maxChunks && now - start < roundTime) {
        for (long i = 0; i < drawsPerChunk; ++i)
            sum += static_cast<std::uint32_t>(generator());
        ++chunks;
        now = Clock::now();
    }
    checksum += sum;
    return chunks * drawsPerChunk / std::chrono::duration<double>(now - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct OstrelRandom {
    ostrel::PseudoRandom generator;
    int operator()() { return generator.random(); }
};

template <class Raw> void runWorkload(const char* workload, const char* alternative) {
    OstrelRandom ostrelGenerator;
    Raw rawGenerator;
    std::vector<double> ostrelRates, rawRates;
    for (int round = 0; round < rounds; ++round) {
        ostrelRates.push_back(measure(ostrelGenerator));
        rawRates.push_back(measure(rawGenerator));
    }
    std::printf("RESULT %s ostrel %.0f draws/s\n", workload, median(ostrelRates));
    std::printf("RESULT %s raw %.0f draws/s\n", workload, median(rawRates));
    std::printf("ALT %s %s\n", workload, alternative);
}

// The C++ standard fixes each engine's 10000th output for the default seed; the GNU C library's
// random() starts with 1804289383 and 846930886 for seed 1, which PseudoRandom(1) continues.
bool generatorsAreRight() {
    std::minstd_rand minstd;
    std::mt19937 mt;
    minstd.discard(9999);
    mt.discard(9999);
    ostrel::PseudoRandom pseudoRandom(1);
    const int first = pseudoRandom.random();
    const int second = pseudoRandom.random();
    const bool ok =
        minstd() == 399268537u && mt() == 4123659995u && first == 1804289383 && second == 846930886;
    if (!ok)
        std::fprintf(stderr, "a generator does not give its defined sequence\n");
    return ok;
}

} // namespace

int main() {
    if (!generatorsAreRight())
        return 1;
    runWorkload<std::minstd_rand>("random-minstd", "std::minstd_rand");
    runWorkload<std::mt19937>("random-mt19937", "std::mt19937");
    std::fprintf(stderr, "checksum %llu\n", static_cast<unsigned long long>(checksum));
    return 0;
}
