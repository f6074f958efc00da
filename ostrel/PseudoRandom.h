#ifndef OSTREL_PSEUDORANDOM_H
#define OSTREL_PSEUDORANDOM_H

#include "ostrel/Export.h"

#include <cstdint>

namespace ostrel {

/// A seeded additive lagged-Fibonacci generator: each new word is the sum of the words 3 and 31
/// places back. Seeds 1 to 2147483647 continue the GNU C library's random() sequence for the same
/// seed. Each object has its own state, so independent sequences can be repeated side by side.
class OSTREL_API PseudoRandom {
public:
    /// The sequence for seed (see initialize()).
    explicit PseudoRandom(unsigned seed = 1) { initialize(seed); }

    /// Sets all of the state; the same seed restarts the same sequence.
    void initialize(unsigned seed);

    /// The next 32-bit word of the sequence, all bits used.
    unsigned nextWord() {
        // Positions wrap by comparison: a modulo would sit on the draw's critical path.
        std::int32_t back31 = index + 3 < 34 ? index + 3 : index + 3 - 34;
        std::int32_t back3 = index + 31 < 34 ? index + 31 : index - 3;
        unsigned word = state[back31] + state[back3];
        state[index] = word;
        index = index + 1 < 34 ? index + 1 : 0;
        return word;
    }
    /// The numbers of random(): its lowest bit is the weakest, so it is dropped.
    int random() { return static_cast<int>(nextWord() >> 1); }
    /// An unbiased number in [0, bound); bound must be above 0.
    unsigned uniform(unsigned bound);

    ///@{
    /// Public for reading; the ring of the last 34 words and the position of the next one.
    std::uint32_t state[34];
    std::int32_t index;
    ///@}
};

} // namespace ostrel

#endif
