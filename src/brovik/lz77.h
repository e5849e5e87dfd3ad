// The token stream shared by every token producer, and the greedy hash-chain
// matcher of levels 2 to 9.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "brovik/internal.h"

namespace brovik {

// Token entries: a literal run is one element (bit 15 clear, the run length
// 1..32767); a match is three elements: (0x8000 | lengthIndex << 8 |
// distanceCode), the distance, the length.
constexpr uint16_t matchFlag = 0x8000;
constexpr int64_t maxLiteralRun = 32767;

struct SymbolCounts {
    std::array<uint32_t, 286> litLenCounts{};
    std::array<uint32_t, 30> distCounts{};
    int64_t literalCount = 0;
};

// Counts the `n` bytes at src + runStart as literals and appends them as
// literal-run entries of at most 32767 bytes each.
void appendLiteralRun(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                      const uint8_t* src, int64_t runStart, int64_t n);

// Appends one match entry (length 3..258, distance 1..32767) and counts it.
void appendMatch(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                 int64_t length, int64_t distance);

// Number of equal bytes at `a` and `b`, counted up to `limit` bytes.
int64_t matchLength(const uint8_t* a, const uint8_t* b, int64_t limit);

void encodeLz77(std::vector<uint16_t>& tokens, int64_t& tokenCount, const LevelConfig& config,
                SymbolCounts& counts, const uint8_t* src, int64_t start, int64_t len);

}  // namespace brovik
