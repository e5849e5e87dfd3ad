#include "brovik/snappy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace brovik {

namespace {

constexpr int64_t minTableSize = 256;
constexpr int64_t literalOnlyMax = 14;
constexpr int64_t inputMargin = 15;
constexpr int64_t maxMatch = 258;
constexpr uint32_t initialSkip = 32;

inline uint32_t hashValue(uint32_t v, int shift) { return (v * 0x1E35A7BDu) >> shift; }

// The table sizes run from 256 entries (a shift of 24) to the largest; all
// fragments of a long input but its last take the largest, whose shift is
// then a constant in the search.
constexpr int minTableShift = 24;
constexpr int fullTableShift = minTableShift - std::countr_zero(static_cast<uint64_t>(snappyMaxTableSize / minTableSize));

// The literals before a match, n of them at p. Most such runs are short,
// and a loop over their bytes mispredicts its exit about once a run: a run
// of at most shortRun bytes is counted by shortRun additions of one or zero,
// from one load that may read into the match after it (a match starts at
// least inputMargin bytes before the fragment's end).
constexpr int64_t shortRun = 4;
inline uint16_t* putRunBeforeMatch(uint16_t* t, SymbolCounts& counts, const uint8_t* p, int64_t n) {
    if (n > shortRun) return putLiteralRun(t, counts, p, n);
    const uint32_t w = load32(p);
    uint32_t* litLen = counts.litLenCounts.data();
    for (int j = 0; j < shortRun; ++j) litLen[(w >> (8 * j)) & 0xFF] += j < n;
    counts.literalCount += n;
    *t = static_cast<uint16_t>(n);
    return t + 1;
}

}  // namespace

void encodeSnappy(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                  const uint8_t* src, int64_t start, int64_t len) {
    counts.litLenCounts[256] = 1;
    // Each fragment clears the part of the table its length uses.
    std::array<uint16_t, snappyMaxTableSize> hashTable;
    for (int64_t offset = 0; offset < len; offset += snappyFragmentSize)
        encodeFragment(tokens, counts, src, tokenCount, start + offset,
                       std::min(len - offset, snappyFragmentSize), hashTable.data());
}

namespace {

// The search of one fragment of more than literalOnlyMax bytes, with the hash
// shift `fullTable ? fullTableShift : tableShift`.
template <bool fullTable>
void searchFragment(std::vector<uint16_t>& tokens, SymbolCounts& counts, const uint8_t* src, int64_t& tokenCount,
                    int64_t fragmentStart, int64_t fragmentLen, uint16_t* hashTable, int tableShift) {
    const int shift = fullTable ? fullTableShift : tableShift;

    // Every token element covers at least one input byte (a literal run one
    // or more, a match of three elements four or more), so a fragment never
    // writes more elements than it has bytes: room for that many is made once.
    ensureTokenRoom(tokens, tokenCount, fragmentLen);
    uint16_t* const first = tokens.data() + tokenCount;
    uint16_t* next = first;
    const uint8_t* base = src + fragmentStart;
    const uint8_t* end = base + fragmentLen;
    const uint8_t* inputLimit = end - inputMargin;
    const uint8_t* nextLiteral = base;
    const uint8_t* nextIp = base + 1;
    uint32_t nextHash = hashValue(load32(nextIp), shift);

    while (true) {
        // Search: one probe per position, the step growing by one every 32
        // probes that fail.
        const uint8_t* ip;
        const uint8_t* candidate;
        uint32_t skip = initialSkip;
        do {
            ip = nextIp;
            const uint32_t h = nextHash;
            nextIp = ip + (skip++ >> 5);
            if (nextIp > inputLimit) goto remainder;
            nextHash = hashValue(load32(nextIp), shift);
            candidate = base + hashTable[h];
            hashTable[h] = static_cast<uint16_t>(ip - base);
        } while (load32(ip) != load32(candidate));

        next = putRunBeforeMatch(next, counts, nextLiteral, ip - nextLiteral);

        // Emit matches for as long as the position after one starts another.
        while (true) {
            const int64_t limit = std::min<int64_t>(maxMatch, end - ip);
            const int64_t length = 4 + matchLength(ip + 4, candidate + 4, limit - 4);
            next = putMatch(next, counts, length, ip - candidate);
            ip += length;
            nextLiteral = ip;
            if (ip >= inputLimit) goto remainder;
            // One load serves the hashes of ip - 1, ip and ip + 1.
            const uint64_t x = load64(ip - 1);
            hashTable[hashValue(static_cast<uint32_t>(x), shift)] = static_cast<uint16_t>(ip - 1 - base);
            const uint32_t h = hashValue(static_cast<uint32_t>(x >> 8), shift);
            candidate = base + hashTable[h];
            hashTable[h] = static_cast<uint16_t>(ip - base);
            if (static_cast<uint32_t>(x >> 8) != load32(candidate)) {
                nextIp = ip + 1;
                nextHash = hashValue(static_cast<uint32_t>(x >> 16), shift);
                break;
            }
        }
    }

remainder:
    next = putLiteralRun(next, counts, nextLiteral, end - nextLiteral);
    tokenCount += next - first;
}

}  // namespace

void encodeFragment(std::vector<uint16_t>& tokens, SymbolCounts& counts, const uint8_t* src,
                    int64_t& tokenCount, int64_t fragmentStart, int64_t fragmentLen,
                    uint16_t* hashTable) {
    // The smallest power of two not below the fragment length, within 256..16384.
    int64_t tableSize = minTableSize;
    int shift = minTableShift;
    while (tableSize < fragmentLen && tableSize < snappyMaxTableSize) {
        tableSize <<= 1;
        --shift;
    }
    std::memset(hashTable, 0, static_cast<size_t>(tableSize) * sizeof(uint16_t));

    if (fragmentLen <= literalOnlyMax) {
        appendLiteralRun(tokens, tokenCount, counts, src, fragmentStart, fragmentLen);
        return;
    }
    if (tableSize == snappyMaxTableSize)
        searchFragment<true>(tokens, counts, src, tokenCount, fragmentStart, fragmentLen, hashTable, shift);
    else
        searchFragment<false>(tokens, counts, src, tokenCount, fragmentStart, fragmentLen, hashTable, shift);
}

}  // namespace brovik
