// The token stream and symbol counts that every token producer (both
// matchers and the Huffman-only producer) hands to the block writer.
#pragma once

#include <algorithm>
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

// Adds one to the count of each of the `n` bytes at p. Long runs use four
// partial tables so that repeated bytes do not wait on one counter.
void countLongLiteralRun(uint32_t* litLen, const uint8_t* p, int64_t n);

inline void countLiteralBytes(uint32_t* litLen, const uint8_t* p, int64_t n) {
    if (n >= 256) return countLongLiteralRun(litLen, p, n);
    for (int64_t i = 0; i < n; ++i) ++litLen[p[i]];
}

// appendLiteralRun for n > 0, out of line: inlined whole, it slows the
// matchers' loops down.
void appendNonEmptyLiteralRun(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                              const uint8_t* src, int64_t runStart, int64_t n);

// Counts the `n` bytes at src + runStart as literals and appends them as
// literal-run entries of at most 32767 bytes each. The test for an empty run
// is inline, since the matchers ask at every match.
inline void appendLiteralRun(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                             const uint8_t* src, int64_t runStart, int64_t n) {
    if (n > 0) appendNonEmptyLiteralRun(tokens, tokenCount, counts, src, runStart, n);
}

// Grows the token buffer so that `needed` more elements fit after
// tokenCount: to twice its length (at least 2), or to exactly enough when
// doubling falls short; but never past room reserved for it that suffices,
// so that a buffer reserved for the worst case is never moved.
inline void ensureTokenRoom(std::vector<uint16_t>& tokens, int64_t tokenCount, int64_t needed) {
    const auto size = static_cast<int64_t>(tokens.size());
    if (tokenCount + needed <= size) return;
    int64_t grown = std::max({size * 2, int64_t{2}, tokenCount + needed});
    if (const auto room = static_cast<int64_t>(tokens.capacity()); tokenCount + needed <= room)
        grown = std::min(grown, room);
    tokens.resize(static_cast<size_t>(grown));
}

// distanceCodeIndex(distance - 1) for distances 1..32768, computed without
// a branch: near and far distances alternate unpredictably.
inline uint8_t matchDistanceCode(int64_t distance) {
    const auto v = static_cast<uint32_t>(distance - 1);
    const uint32_t far = v >= 256;  // 0 or 1
    return static_cast<uint8_t>(distanceCodes[v >> (7 * far)] + 14 * far);
}

// Counts the `n` bytes at p (n >= 0) as literals and writes their run entries
// at t, which must have room for them; returns the element after the last.
inline uint16_t* putLiteralRun(uint16_t* t, SymbolCounts& counts, const uint8_t* p, int64_t n) {
    countLiteralBytes(counts.litLenCounts.data(), p, n);
    counts.literalCount += n;
    // Almost every run fits one entry.
    if (n > maxLiteralRun) [[unlikely]] {
        for (int64_t left = n; left > 0; left -= maxLiteralRun)
            *t++ = static_cast<uint16_t>(std::min(left, maxLiteralRun));
        return t;
    }
    if (n > 0) *t++ = static_cast<uint16_t>(n);
    return t;
}

// Writes one match entry (length 3..258, distance 1..32767) at t, which must
// have room for its three elements, and counts it; returns the element after
// it. Inline: both matchers write one per match.
inline uint16_t* putMatch(uint16_t* t, SymbolCounts& counts, int64_t length, int64_t distance) {
    const uint8_t lengthIndex = baseLengthIndices[static_cast<size_t>(length - 3)];
    const uint8_t distanceCode = matchDistanceCode(distance);
    t[0] = static_cast<uint16_t>(matchFlag | (lengthIndex << 8) | distanceCode);
    t[1] = static_cast<uint16_t>(distance);
    t[2] = static_cast<uint16_t>(length);
    ++counts.litLenCounts[257 + lengthIndex];
    ++counts.distCounts[distanceCode];
    return t + 3;
}

// putMatch at the end of the token buffer, growing it as needed.
inline void appendMatch(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                        int64_t length, int64_t distance) {
    ensureTokenRoom(tokens, tokenCount, 3);
    putMatch(tokens.data() + tokenCount, counts, length, distance);
    tokenCount += 3;
}

}  // namespace brovik
