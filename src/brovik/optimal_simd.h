// The innermost loop of the near-optimal parse: at each position a literal
// and every match length the trees found are offered to the positions they
// reach, and each position keeps the cheapest arrival.
#pragma once

#include <algorithm>
#include <cstdint>

#include "brovik/bintree.h"

namespace brovik {

// An arrival at a position of a parse: its price above the step that
// arrives (length in the low 16 bits, distance above), so that the cheaper of
// two is one comparison, the shorter step on an equal price. Prices stay
// below 2^31, so an arrival is a positive signed number too.
using Arrival = uint64_t;

inline Arrival arrivalOf(uint32_t price, uint32_t length, uint32_t distance) {
    return uint64_t{price} << 32 | distance << 16 | length;
}

// Above every arrival: a position not reached yet.
constexpr Arrival unreachedArrival = (uint64_t{1} << 63) - 1;

inline uint32_t priceOfArrival(Arrival a) { return static_cast<uint32_t>(a >> 32); }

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

// What one parse of a stretch of `n` bytes reads: its bytes, the matches
// found at each of its positions (those of position i are first[i] to
// first[i + 1] - 1, in growing length, each with its distance code) and
// the prices of the code it is parsed under (lengthPrices by match length,
// distancePrices by distance code).
struct ParseView {
    const uint8_t* bytes;
    int64_t n;
    const uint32_t* first;
    const MatchFound* matches;
    const uint8_t* distanceCodes;
    const uint32_t* literalPrices;
    const uint32_t* lengthPrices;
    const uint32_t* distancePrices;
};

// Fills arrival[1..n] with the cheapest arrivals from arrival[0], given the
// price there and every other slot unreached; a match is cut where the
// stretch ends. `offer` is offerMatchLengths or one that does the same.
template <class Offer>
inline __attribute__((always_inline)) void relaxArrivals(const ParseView& view, Arrival* arrival, Offer offer) {
    constexpr int64_t minMatch = 3;
    for (int64_t i = 0; i < view.n; ++i) {
        const uint32_t here = priceOfArrival(arrival[i]);
        keepCheaper(arrival[i + 1], arrivalOf(here + view.literalPrices[view.bytes[i]], 1, 0));
        int64_t shorter = minMatch - 1;
        for (uint32_t k = view.first[i]; k < view.first[i + 1]; ++k) {
            const MatchFound m = view.matches[k];
            const int64_t longest = std::min<int64_t>(m.length, view.n - i);
            offer(arrival + i, view.lengthPrices, shorter + 1, longest, here + view.distancePrices[view.distanceCodes[k]],
                  m.distance);
            shorter = m.length;
            if (longest < m.length) break;
        }
    }
}

// relaxArrivals with every offer eight lengths at a time, one masked vector
// for a span of eight or fewer; needs AVX-512.
void relaxArrivalsAvx512(const ParseView& view, Arrival* arrival);

}  // namespace brovik
