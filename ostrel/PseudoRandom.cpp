#include "ostrel/PseudoRandom.h"

namespace ostrel {

void PseudoRandom::initialize(unsigned seed) {
    state[0] = seed;
    for (int k = 1; k < 31; ++k)
        state[k] = static_cast<std::uint32_t>(std::uint64_t{state[k - 1]} * 16807 % 2147483647);
    state[31] = state[0];
    state[32] = state[1];
    state[33] = state[2];
    index = 0;
    for (int k = 0; k < 310; ++k)
        nextWord();
}

unsigned PseudoRandom::uniform(unsigned bound) {
    // Scales by multiplication, which takes the strong high bits of the word. Drawing again when
    // the low half of the product falls below 2^32 mod bound leaves every result the same number
    // of words leading to it.
    std::uint64_t product = std::uint64_t{nextWord()} * bound;
    if (static_cast<std::uint32_t>(product) < bound) {
        const std::uint32_t threshold = (0u - bound) % bound;
        while (static_cast<std::uint32_t>(product) < threshold)
            product = std::uint64_t{nextWord()} * bound;
    }
    return static_cast<unsigned>(product >> 32);
}

} // namespace ostrel
