// The greedy hash-chain matcher of levels 2 to 9.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "brovik/internal.h"
#include "brovik/tokens.h"

namespace brovik {

// Number of equal bytes at `a` and `b`, counted up to `limit` bytes: eight at
// a time, the first differing byte found from the trailing zeros of the XOR.
inline int64_t matchLength(const uint8_t* a, const uint8_t* b, int64_t limit) {
    int64_t n = 0;
    while (n + 8 <= limit) {
        const uint64_t diff = load64(a + n) ^ load64(b + n);
        if (diff != 0) return n + (std::countr_zero(diff) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// The shortest match the matcher writes.
constexpr int64_t lz77ShortestMatch = 5;

// How the matcher keeps its hash heads: by the input's size (a small table
// for small inputs, the direct one otherwise), or one of them forced, so that
// a test can show both give the same tokens.
enum class HashHeads { bySize, direct, small, marked };

// Largest input for which the small table serves, and the most it may serve.
constexpr int64_t smallHashHeadsMaximum = 768;
constexpr int64_t smallHashHeadsLimit = 8192;
// Largest input for which the direct table is marked instead of zeroed.
constexpr int64_t markedHashHeadsMaximum = 2048;

// How the matcher walks its chains on the direct table: by the level's
// chain budget (one link at a time for short walks, two or four for long
// ones), or one way forced, so that a test can show all find the same
// candidates.
enum class ChainWalk { byBudget, single, paired, quad };

void encodeLz77(std::vector<uint16_t>& tokens, int64_t& tokenCount, const LevelConfig& config,
                SymbolCounts& counts, const uint8_t* src, int64_t start, int64_t len,
                HashHeads heads = HashHeads::bySize, ChainWalk walk = ChainWalk::byBudget);

}  // namespace brovik
