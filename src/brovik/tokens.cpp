/*
 * Tallies literal bytes and turns literal runs into token entries, growing the buffer before
 * writing to it.
 */
#include "brovik/tokens.h"

namespace brovik {

void countLongLiteralRun(uint32_t* litLen, const uint8_t* p, int64_t n) {
    uint32_t partial[4][256] = {};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Summing all four tables makes the order in which load32 places the bytes irrelevant.
        const uint32_t w = load32(p + i);
        ++partial[0][w & 0xFF];
        ++partial[1][(w >> 8) & 0xFF];
        ++partial[2][(w >> 16) & 0xFF];
        ++partial[3][w >> 24];
    }
    for (; i < n; ++i) ++partial[0][p[i]];
    for (int b = 0; b < 256; ++b) litLen[b] += partial[0][b] + partial[1][b] + partial[2][b] + partial[3][b];
}

void appendNonEmptyLiteralRun(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                              const uint8_t* src, int64_t runStart, int64_t n) {
    // Rounds up: 40000 bytes take two entries. Growth can move the buffer, so data() is read
    // afterwards.
    ensureTokenRoom(tokens, tokenCount, (n + maxLiteralRun - 1) / maxLiteralRun);
    uint16_t* const first = tokens.data() + tokenCount;
    tokenCount += putLiteralRun(first, counts, src + runStart, n) - first;
}

}  // namespace brovik
