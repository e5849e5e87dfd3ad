// The innermost step of the near-optimal parse: a match offers every length
// up to its own to the positions it reaches, and each position keeps the
// cheaper arrival.
#pragma once

#include <cstdint>

namespace brovik {

// An arrival at a position of a parse: its price above the step that
// arrives (length in the low 16 bits, distance above), so that the cheaper of
// two is one comparison, the shorter step on an equal price. Prices stay
// below 2^31, so an arrival is a positive signed number too.
using Arrival = uint64_t;

inline Arrival arrivalOf(uint32_t price, uint32_t length, uint32_t distance) {
    return uint64_t{price} << 32 | distance << 16 | length;
}

inline void keepCheaper(Arrival& slot, Arrival candidate) { slot = candidate < slot ? candidate : slot; }

// For each length from first to last: the arrival at slots[length] by a
// match of that length and `distance`, priced `base` plus lengthPrices[length].
inline void offerMatchLengths(Arrival* slots, const uint32_t* lengthPrices, int64_t first, int64_t last,
                              uint32_t base, uint32_t distance) {
    for (int64_t length = first; length <= last; ++length)
        keepCheaper(slots[length],
                    arrivalOf(base + lengthPrices[length], static_cast<uint32_t>(length), distance));
}

// offerMatchLengths four lengths at a time; needs AVX2.
void offerMatchLengthsAvx2(Arrival* slots, const uint32_t* lengthPrices, int64_t first, int64_t last, uint32_t base,
                           uint32_t distance);

}  // namespace brovik
