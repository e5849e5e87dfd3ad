#include "brovik/deflate.h"

#include <algorithm>
#include <string>

#include "brovik/chunk.h"
#include "brovik/cpu.h"
#include "brovik/errors.h"
#include "brovik/lz77.h"
#include "brovik/snappy.h"

namespace brovik {

// ---------------------------------------------------------------------------
// Huffman code builder

namespace {

// A leaf for the length limiter: its symbol and, in freq, its depth.
struct Node {
    int64_t symbol;
    int64_t freq;
};

// The largest alphabet, the literal/length one.
constexpr int64_t maxSymbols = 286;

// Min-heap of nodes ordered by frequency with less-than only; the exact moves
// below decide every tie, so they are not interchangeable with
// std::push_heap and friends. An entry packs the frequency above the node's
// index, so that it moves as one word and compares without a load; the
// comparison looks at the frequency alone.
constexpr int nodeIndexBits = 10;
static_assert(2 * maxSymbols - 1 < int64_t{1} << nodeIndexBits);
// A frequency is a sum of at most 286 32-bit counts: it fits above the index.
static_assert(32 + 9 + nodeIndexBits <= 64);

inline uint64_t heapEntry(uint64_t freq, int64_t node) { return freq << nodeIndexBits | static_cast<uint64_t>(node); }
inline uint64_t entryFreq(uint64_t e) { return e >> nodeIndexBits; }
inline int64_t entryNode(uint64_t e) { return static_cast<int64_t>(e & ((uint64_t{1} << nodeIndexBits) - 1)); }

struct Heap {
    uint64_t h[maxSymbols];
    int64_t size = 0;

    static bool less(uint64_t a, uint64_t b) { return entryFreq(a) < entryFreq(b); }
};

// Moves x up from position p, never above a parent of equal frequency, and
// places it.
inline void siftup(Heap& heap, int64_t p, uint64_t x) {
    while (p > 0) {
        const int64_t q = (p - 1) / 2;
        if (!Heap::less(x, heap.h[q])) break;
        heap.h[p] = heap.h[q];
        p = q;
    }
    heap.h[p] = x;
}

inline void push(Heap& heap, uint64_t x) { siftup(heap, heap.size++, x); }

// Removes the top: the last entry fills the gap, which first moves down to a
// leaf, the smaller child (the right one on a tie) rising each time.
inline uint64_t pop(Heap& heap) {
    const uint64_t last = heap.h[--heap.size];
    const int64_t size = heap.size;
    if (size == 0) return last;
    const uint64_t top = heap.h[0];
    int64_t p = 0;
    while (2 * p + 2 < size) {
        const int64_t c = 2 * p + 1 + !Heap::less(heap.h[2 * p + 1], heap.h[2 * p + 2]);
        heap.h[p] = heap.h[c];
        p = c;
    }
    if (2 * p + 1 < size) {
        heap.h[p] = heap.h[2 * p + 1];
        p = 2 * p + 1;
    }
    siftup(heap, p, last);
    return top;
}

// Builds the Huffman tree over the used symbols of `frequencies`, the
// leaves, numbered 0..k-1 in ascending symbol order; writes each leaf's
// symbol and depth and returns whether one is deeper than the limit. Inner
// nodes are numbered k, k+1, ... in the order they are made, so a parent
// always comes after its children and the last node is the root: one
// backward pass gives every depth.
bool buildTree(const uint32_t* frequencies, int64_t count, int64_t codeLengthLimit, int64_t* symbols,
               uint8_t* depth) {
    Heap heap;
    for (int64_t s = 0; s < count; ++s) {
        if (frequencies[s] == 0) continue;
        symbols[heap.size] = s;
        push(heap, heapEntry(frequencies[s], heap.size));
    }
    const int64_t k = heap.size;
    // The caller codes one or no used symbol itself; there is no tree then.
    if (k < 2) return false;
    int16_t parent[2 * maxSymbols];
    int64_t next = k;
    while (heap.size >= 2) {
        const uint64_t left = pop(heap);
        const uint64_t right = pop(heap);
        parent[entryNode(left)] = static_cast<int16_t>(next);
        parent[entryNode(right)] = static_cast<int16_t>(next);
        push(heap, heapEntry(entryFreq(left) + entryFreq(right), next));
        ++next;
    }
    const int64_t root = next - 1;
    uint8_t nodeDepth[2 * maxSymbols];
    nodeDepth[root] = 0;
    bool tooDeep = false;
    for (int64_t i = root - 1; i >= 0; --i) {
        // Depths stay far below 256: a leaf d deep needs a total frequency of
        // at least the d-th Fibonacci number, and the total is below 2^41.
        nodeDepth[i] = static_cast<uint8_t>(nodeDepth[parent[i]] + 1);
        if (i < k) tooDeep |= nodeDepth[i] > codeLengthLimit;
    }
    std::copy(nodeDepth, nodeDepth + k, depth);
    return tooDeep;
}

// Sorts a[lo..hi] by freq, ascending. Not stable: the pivot choice and the
// partition moves decide the order of equal keys.
void quickSort(std::vector<Node>& a, int64_t lo, int64_t hi) {
    while (hi - lo + 1 > 1) {
        const int64_t pivot = a[lo + (3 * (hi - lo + 1)) / 4].freq;
        int64_t l = lo, r = hi;
        while (l <= r) {
            if (a[l].freq < pivot) {
                ++l;
            } else if (a[r].freq > pivot) {
                --r;
            } else {
                std::swap(a[l], a[r]);
                ++l;
                --r;
            }
        }
        quickSort(a, lo, r);
        lo = l;
    }
}

// Brings the leaf depths (in freq) under the limit by the Adjust_BITS method
// of JPEG (ITU T.81, K.3) and writes the new lengths.
void limitCodeLengths(std::vector<Node>& leaves, int64_t codeLengthLimit, uint8_t* codeLengths) {
    int64_t maxLen = 0;
    for (const Node& leaf : leaves) maxLen = std::max(maxLen, leaf.freq);
    std::vector<int64_t> count(static_cast<size_t>(maxLen) + 1, 0);
    for (const Node& leaf : leaves) ++count[leaf.freq];

    while (maxLen > codeLengthLimit) {
        if (count[maxLen] == 0) {
            --maxLen;
            continue;
        }
        int64_t j = maxLen - 2;
        while (j > 1 && count[j] == 0) --j;
        count[maxLen] -= 2;
        count[maxLen - 1] += 1;
        count[j + 1] += 2;
        count[j] -= 1;
    }

    quickSort(leaves, 0, static_cast<int64_t>(leaves.size()) - 1);
    size_t next = 0;
    for (int64_t length = 1; length <= codeLengthLimit; ++length)
        for (int64_t i = 0; i < count[length]; ++i)
            codeLengths[leaves[next++].symbol] = static_cast<uint8_t>(length);
}

// RFC 1951 canonical codes, bit-reversed for the LSB-first writer.
constexpr void assignCanonicalCodes(const uint8_t* codeLengths, uint16_t* codes, int64_t n) {
    uint16_t lengthCounts[maxCodeLength + 1] = {};
    for (int64_t s = 0; s < n; ++s) ++lengthCounts[codeLengths[s]];
    lengthCounts[0] = 0;
    uint16_t nextCode[maxCodeLength + 1] = {};
    for (int64_t b = 2; b <= maxCodeLength; ++b)
        nextCode[b] = static_cast<uint16_t>((nextCode[b - 1] + lengthCounts[b - 1]) * 2);
    for (int64_t s = 0; s < n; ++s) {
        const uint8_t length = codeLengths[s];
        if (length == 0) continue;
        codes[s] = static_cast<uint16_t>(reverseBits(nextCode[length]++) >> (16 - length));
    }
}

template <size_t N>
constexpr std::array<uint16_t, N> canonicalCodes(const std::array<uint8_t, N>& lengths) {
    std::array<uint16_t, N> codes{};
    assignCanonicalCodes(lengths.data(), codes.data(), static_cast<int64_t>(N));
    return codes;
}

}  // namespace

HuffmanCode huffmanCodes(const uint32_t* frequencies, int64_t count, int64_t minCodes,
                         int64_t codeLengthLimit) {
    int64_t used = 0, highest = 0;
    for (int64_t s = 0; s < count; ++s) {
        if (frequencies[s] == 0) continue;
        ++used;
        highest = s;
    }
    const int64_t n = std::max(minCodes, highest) + 1;
    HuffmanCode result{std::vector<uint16_t>(static_cast<size_t>(n), 0),
                       std::vector<uint8_t>(static_cast<size_t>(n), 0)};
    uint8_t* codeLengths = result.codeLengths.data();

    if (used == 0) {
        codeLengths[0] = 1;
        codeLengths[1] = 1;
    } else if (used == 1) {
        // A lone symbol still gets a complete code of two one-bit codes.
        codeLengths[highest] = 1;
        codeLengths[highest == 0 ? 1 : 0] = 1;
    } else {
        int64_t symbols[maxSymbols];
        uint8_t depth[maxSymbols];
        const int64_t k = used;
        if (!buildTree(frequencies, count, codeLengthLimit, symbols, depth)) {
            for (int64_t i = 0; i < k; ++i) codeLengths[symbols[i]] = depth[i];
        } else {
            std::vector<Node> leaves(static_cast<size_t>(k));
            for (int64_t i = 0; i < k; ++i) leaves[i] = Node{symbols[i], depth[i]};
            limitCodeLengths(leaves, codeLengthLimit, codeLengths);
        }
    }
    assignCanonicalCodes(codeLengths, result.codes.data(), n);
    return result;
}

// ---------------------------------------------------------------------------
// Huffman block writer

constinit const std::array<uint16_t, 288> fixedLitLenCodes = canonicalCodes(fixedLitLenCodeLengths);
constinit const std::array<uint16_t, 30> fixedDistanceCodes = canonicalCodes(fixedDistanceCodeLengths);

std::vector<uint8_t> runLengthCodeLengths(const uint8_t* lengths, int64_t count) {
    std::vector<uint8_t> out;
    // At most one symbol and one extra byte per length: one allocation.
    out.reserve(static_cast<size_t>(2 * count));
    int64_t i = 0;
    while (i < count) {
        const uint8_t v = lengths[i];
        int64_t run = 1;
        while (i + run < count && lengths[i + run] == v) ++run;
        if (v == 0) {
            if (run < 3) {
                out.push_back(0);
                i += 1;
            } else if (run <= 10) {
                out.insert(out.end(), {17, static_cast<uint8_t>(run - 3)});
                i += run;
            } else {
                const int64_t r = std::min<int64_t>(run, 138);
                out.insert(out.end(), {18, static_cast<uint8_t>(r - 11)});
                i += r;
            }
        } else if (run < 4) {
            out.push_back(v);
            i += 1;
        } else {
            const int64_t reps = run - 1;
            out.push_back(v);
            for (int64_t k = 0; k < reps / 6; ++k) out.insert(out.end(), {16, 3});
            i += 1 + 6 * (reps / 6);
            if (reps % 6 >= 3) {
                out.insert(out.end(), {16, static_cast<uint8_t>(reps % 6 - 3)});
                i += reps % 6;
            }
        }
    }
    return out;
}

namespace {

constexpr int64_t codeLengthSymbols = 19;

// Code tables of one block, borrowed from fixed constants or from built codes.
// Passed by value into the token loop so that the pointers stay in registers
// across the byte stores.
struct BlockCodes {
    const uint16_t* litLenCodes;
    const uint8_t* litLenLengths;
    const uint16_t* distanceCodes;
    const uint8_t* distanceLengths;
    int64_t litLenCount;    // entries of the two literal/length tables
    int64_t distanceCount;  // entries of the two distance tables
};

int64_t extraBitsOf(uint8_t symbol) { return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0; }

// Writes BFINAL, BTYPE 2 and the run-length-coded code lengths.
void writeDynamicHeader(BitWriter& writer, std::string& dst, const HuffmanCode& litLen,
                        const HuffmanCode& distance, bool finalBlock) {
    const auto nLitLen = static_cast<int64_t>(litLen.codeLengths.size());
    const auto nDist = static_cast<int64_t>(distance.codeLengths.size());
    uint8_t sequence[286 + 30];
    std::copy(litLen.codeLengths.begin(), litLen.codeLengths.end(), sequence);
    std::copy(distance.codeLengths.begin(), distance.codeLengths.end(), sequence + nLitLen);
    const std::vector<uint8_t> items = runLengthCodeLengths(sequence, nLitLen + nDist);

    uint32_t symbolCounts[codeLengthSymbols] = {};
    for (size_t i = 0; i < items.size(); i += 1 + (extraBitsOf(items[i]) > 0)) ++symbolCounts[items[i]];
    const HuffmanCode lengthCode = huffmanCodes(symbolCounts, codeLengthSymbols, codeLengthSymbols, 7);

    uint8_t ordered[codeLengthSymbols];
    int64_t m = 0;
    for (int64_t k = 0; k < codeLengthSymbols; ++k) {
        ordered[k] = lengthCode.codeLengths[clclOrder[k]];
        if (ordered[k] != 0) m = k + 1;
    }

    addBits(writer, dst, (finalBlock ? 1u : 0u) | (2u << 1), 3);
    addBits(writer, dst, static_cast<uint32_t>(nLitLen - 257) | static_cast<uint32_t>(nDist - 1) << 5 |
                             static_cast<uint32_t>(m - 4) << 10, 14);
    for (int64_t k = 0; k < m; ++k) addBits(writer, dst, ordered[k], 3);
    for (size_t i = 0; i < items.size(); ++i) {
        const uint8_t symbol = items[i];
        addBits(writer, dst, lengthCode.codes[symbol], lengthCode.codeLengths[symbol]);
        if (const int64_t extra = extraBitsOf(symbol)) addBits(writer, dst, items[++i], extra);
    }
}

// The token walk keeps its bit position in registers: bits gather in a 64-bit
// accumulator that is stored eight bytes at a time and advanced by whole
// bytes. The bytes are those that addBits would write; only the bookkeeping
// differs.
struct FastBits {
    uint8_t* out;     // dst.data()
    int64_t size;     // dst.size()
    int64_t bytePos;  // byte holding the first pending bit
    uint64_t bits;    // pending bits, including the partial byte at bytePos
    int64_t count;    // number of pending bits
};

inline FastBits startFastBits(const BitWriter& writer, std::string& dst) {
    auto* out = reinterpret_cast<uint8_t*>(dst.data());
    return {out, static_cast<int64_t>(dst.size()), writer.bytePos,
            writer.bitPos ? out[writer.bytePos] : uint64_t{0}, writer.bitPos};
}

// Grows dst to exactly `needed` bytes. The string's capacity still grows
// geometrically; only the zero-filled length stays tight, so no page is
// touched that the block will not write.
inline void growTo(FastBits& f, std::string& dst, int64_t needed) {
    f.size = needed;
    dst.resize(static_cast<size_t>(f.size));
    f.out = reinterpret_cast<uint8_t*>(dst.data());
}

// Bits of the block's tokens and end code under `codes`, from the counts.
// Symbols past the end of the tables (the built code stops at the highest
// used one) add nothing.
int64_t tokenBits(BlockCodes codes, const SymbolCounts& counts) {
    int64_t bits = 0;
    for (int64_t s = 0; s <= 256; ++s) bits += int64_t{counts.litLenCounts[s]} * codes.litLenLengths[s];
    for (int64_t li = 0; li < 29 && 257 + li < codes.litLenCount; ++li)
        bits += int64_t{counts.litLenCounts[257 + li]} * (codes.litLenLengths[257 + li] + baseLengthsExtraBits[li]);
    for (int64_t dc = 0; dc < 30 && dc < codes.distanceCount; ++dc)
        bits += int64_t{counts.distCounts[dc]} * (codes.distanceLengths[dc] + baseDistanceExtraBits[dc]);
    return bits;
}

inline void finishFastBits(const FastBits& f, BitWriter& writer) {
    writer.bytePos = f.bytePos;
    writer.bitPos = f.count;
}

// The block's codes laid out for the token walk: the literal codes and
// lengths side by side on the stack, per match length its code with the
// extra bits already in place, and per distance symbol its code, code
// length, code plus extra length, and its code less its base value shifted
// past the code, so that a match costs two table loads and its distance's
// bits one shift and one addition: code | (distance - base) << codeBits is
// offset + (distance << codeBits), computed modulo 2^64.
struct SymbolCode {
    uint64_t offset;
    uint8_t codeBits;
    uint8_t totalBits;
};

// A match length's entry: its bits (at most 15 of code and 5 extra) below,
// their number in the top byte.
constexpr int matchLengthBitsShift = 24;

// Symbol by symbol, each filling the lengths it codes: a small message pays
// for this table on every call.
constexpr void fillMatchLengths(const uint16_t* litLenCodes, const uint8_t* litLenLengths, int64_t litLenCount,
                                uint32_t* matchLengths) {
    for (size_t li = 0; li < 29; ++li) {
        const bool coded = static_cast<int64_t>(257 + li) < litLenCount;
        const uint32_t bits = coded ? litLenLengths[257 + li] : 0;
        const uint32_t code = coded ? litLenCodes[257 + li] : 0;
        const uint32_t head = code | (bits + baseLengthsExtraBits[li]) << matchLengthBitsShift;
        const size_t first = baseLengths[li] - 3u;
        const size_t last = li + 1 < 29 ? baseLengths[li + 1] - 3u : 256;
        for (size_t n = first; n < last; ++n) matchLengths[n] = head | static_cast<uint32_t>(n - first) << bits;
    }
}

constexpr std::array<uint32_t, 256> fixedMatchLengths = [] {
    const std::array<uint16_t, 288> codes = canonicalCodes(fixedLitLenCodeLengths);
    std::array<uint32_t, 256> table{};
    fillMatchLengths(codes.data(), fixedLitLenCodeLengths.data(), 288, table.data());
    return table;
}();

struct PackedCodes {
    uint16_t literalCodes[256];
    uint8_t literalLengths[256];
    uint32_t matchLengths[256];  // by length - 3
    SymbolCode distances[30];
    int64_t longestLiteral;
};

void packCodes(const BlockCodes codes, PackedCodes& packed) {
    packed.longestLiteral = 0;
    for (int64_t b = 0; b < 256; ++b) {
        packed.literalCodes[b] = codes.litLenCodes[b];
        packed.literalLengths[b] = codes.litLenLengths[b];
        packed.longestLiteral = std::max<int64_t>(packed.longestLiteral, codes.litLenLengths[b]);
    }
    // Symbols past the end of the tables have no code; only a broken token
    // stream would name them. The fixed codes' table is made once.
    if (codes.litLenCodes == fixedLitLenCodes.data())
        std::copy(fixedMatchLengths.begin(), fixedMatchLengths.end(), packed.matchLengths);
    else
        fillMatchLengths(codes.litLenCodes, codes.litLenLengths, codes.litLenCount, packed.matchLengths);
    for (int64_t dc = 0; dc < 30; ++dc) {
        const bool coded = dc < codes.distanceCount;
        const uint8_t bits = coded ? codes.distanceLengths[dc] : 0;
        const uint64_t code = coded ? codes.distanceCodes[dc] : 0;
        packed.distances[dc] = {code - (uint64_t{baseDistances[dc]} << bits), bits,
                                static_cast<uint8_t>(bits + baseDistanceExtraBits[dc])};
    }
}

// Grows dst so that `needed` bytes fit; out of line, since the block's size
// is reserved up front and only a token stream whose counts undersell it
// gets here.
[[gnu::noinline]] void growForBits(FastBits& f, std::string& dst, int64_t needed) {
    growTo(f, dst, std::max(f.size * 2, needed));
}

// The walk over the tokens, with the writer's state in locals so that it
// stays in registers across the byte stores (which may alias anything).
template <int perFlush>
[[gnu::always_inline]] inline int64_t writeTokenRange(FastBits& f, std::string& dst, const PackedCodes& codes,
                                                      const uint8_t* p, const uint16_t* t, int64_t tokenCount) {
    uint8_t* out = f.out;
    int64_t size = f.size, bytePos = f.bytePos, count = f.count;
    uint64_t bits = f.bits;
    auto put = [&](uint64_t value, int64_t n) {
        bits |= value << count;
        count += n;
    };
    auto putLiteral = [&](uint8_t byte) {
        put(codes.literalCodes[byte], codes.literalLengths[byte]);
    };
    auto flush = [&] {
        store64(out + bytePos, bits);
        bytePos += count >> 3;
        bits >>= count & ~int64_t{7};
        count &= 7;
    };
    // Room for `moreBits` bits plus an eight-byte store.
    auto reserve = [&](int64_t moreBits) {
        const int64_t needed = bytePos + (count + moreBits) / 8 + 16;
        if (needed > size) [[unlikely]] {
            growForBits(f, dst, needed);
            out = f.out;
            size = f.size;
        }
    };
    int64_t i = 0;
    while (i < tokenCount) {
        const uint16_t head = t[i];
        if ((head & matchFlag) == 0) {
            reserve(int64_t{head} * maxCodeLength);
            int64_t k = 0;
            for (; k + perFlush < head; k += perFlush) {
                for (int j = 0; j < perFlush; ++j) putLiteral(p[k + j]);
                flush();
            }
            // The last one to perFlush literals without a loop whose exit
            // depends on the run's length: the places past the run's end
            // add no bits, and read the run's first byte, which exists.
            for (int j = 0; j < perFlush; ++j) {
                const bool inRun = k + j < head;
                const uint8_t byte = p[inRun ? k + j : 0];
                const uint64_t keep = uint64_t{0} - inRun;
                put(codes.literalCodes[byte] & keep, codes.literalLengths[byte] & keep);
            }
            flush();
            p += head;
            i += 1;
        } else {
            if (i + 3 > tokenCount) [[unlikely]] break;
            // 48 bits and the 7 pending fill at most 7 bytes: the exact test only
            // near the end of the room.
            if (bytePos + 7 + 16 > size) [[unlikely]] reserve(48);
            // Length code, length extra bits, distance code and distance
            // extra bits: at most 48 bits, written at once.
            const uint16_t distance = t[i + 1], length = t[i + 2];
            // The mask only keeps a broken stream's length within the table.
            const uint32_t l = codes.matchLengths[(length - 3) & 0xFF];
            const uint32_t lengthTotal = l >> matchLengthBitsShift;
            const SymbolCode& d = codes.distances[head & 0xFF];
            const uint64_t distanceBits = d.offset + (uint64_t{distance} << d.codeBits);
            put((l & ((1u << matchLengthBitsShift) - 1)) | distanceBits << lengthTotal, lengthTotal + d.totalBits);
            flush();
            p += length;
            i += 3;
        }
    }
    f.out = out;
    f.size = size;
    f.bytePos = bytePos;
    f.bits = bits;
    f.count = count;
    return i;
}

// As many literals per store as fit in 64 bits after 7 pending ones.
[[gnu::always_inline]] inline int64_t writeTokensBy(FastBits& f, std::string& dst, const PackedCodes& codes,
                                                    const uint8_t* p, const uint16_t* t, int64_t tokenCount) {
    const int64_t longest = codes.longestLiteral;
    return longest <= 9    ? writeTokenRange<6>(f, dst, codes, p, t, tokenCount)
           : longest <= 11 ? writeTokenRange<5>(f, dst, codes, p, t, tokenCount)
           : longest <= 14 ? writeTokenRange<4>(f, dst, codes, p, t, tokenCount)
                           : writeTokenRange<3>(f, dst, codes, p, t, tokenCount);
}

int64_t writeTokensPortable(FastBits& f, std::string& dst, const PackedCodes& codes, const uint8_t* p,
                            const uint16_t* t, int64_t tokenCount) {
    return writeTokensBy(f, dst, codes, p, t, tokenCount);
}

// The same walk with BMI2's shifts, which take their count from any register
// and leave the flags alone: every code is placed by a variable shift.
[[gnu::target("bmi2")]] int64_t writeTokensBmi2(FastBits& f, std::string& dst, const PackedCodes& codes,
                                                const uint8_t* p, const uint16_t* t, int64_t tokenCount) {
    return writeTokensBy(f, dst, codes, p, t, tokenCount);
}

void writeTokens(BitWriter& writer, std::string& dst, const BlockCodes codes, const uint8_t* src,
                 int64_t start, const std::vector<uint16_t>& tokens, int64_t tokenCount,
                 const SymbolCounts& counts) {
    PackedCodes packed;
    packCodes(codes, packed);
    const uint8_t* p = src + start;
    const uint16_t* t = tokens.data();
    FastBits f = startFastBits(writer, dst);
    // The block's exact size, and the most that the reserve before a literal
    // run (at the longest code length) asks beyond it: with true counts the
    // buffer never grows during the walk. No run is longer than the block's
    // literals, so a small block zero-fills only a little slack.
    const int64_t longestRun = std::min(maxLiteralRun, counts.literalCount);
    const int64_t blockEnd =
        f.bytePos + (f.count + tokenBits(codes, counts)) / 8 + longestRun * maxCodeLength / 8 + 16;
    if (blockEnd > f.size) growTo(f, dst, blockEnd);
    // The variant is chosen once, on the first call.
    static const auto variant = cpuFeatures().bmi2 ? writeTokensBmi2 : writeTokensPortable;
    const int64_t i = variant(f, dst, packed, p, t, tokenCount);
    finishFastBits(f, writer);
    if (i != tokenCount) raise(errors::tokenContract);
}

}  // namespace

void addHuffmanBlock(BitWriter& writer, std::string& dst, const uint8_t* src, int64_t start,
                     const std::vector<uint16_t>& tokens, int64_t tokenCount,
                     const SymbolCounts& counts, bool finalBlock, bool fixedCodes) {
    HuffmanCode litLen, distance;
    BlockCodes codes;
    if (fixedCodes) {
        addBits(writer, dst, (finalBlock ? 1u : 0u) | (1u << 1), 3);
        codes = {fixedLitLenCodes.data(), fixedLitLenCodeLengths.data(), fixedDistanceCodes.data(),
                 fixedDistanceCodeLengths.data(), static_cast<int64_t>(fixedLitLenCodes.size()),
                 static_cast<int64_t>(fixedDistanceCodes.size())};
    } else {
        litLen = huffmanCodes(counts.litLenCounts.data(), 286, 257, maxCodeLength);
        distance = huffmanCodes(counts.distCounts.data(), 30, 2, maxCodeLength);
        writeDynamicHeader(writer, dst, litLen, distance, finalBlock);
        codes = {litLen.codes.data(), litLen.codeLengths.data(), distance.codes.data(),
                 distance.codeLengths.data(), static_cast<int64_t>(litLen.codes.size()),
                 static_cast<int64_t>(distance.codes.size())};
    }
    writeTokens(writer, dst, codes, src, start, tokens, tokenCount, counts);
    if (codes.litLenLengths[256] == 0) raise(errors::noEndOfBlockCode);
    addBits(writer, dst, codes.litLenCodes[256], codes.litLenLengths[256]);
}

// ---------------------------------------------------------------------------
// Stored blocks, the Huffman-only producer and the driver

void addNoCompressionBlock(BitTail& tail, std::string& out, const uint8_t* src, int64_t start, int64_t len,
                           bool finalBlock) {
    const int64_t blocks = len == 0 ? 1 : (len + maxStoredBlock - 1) / maxStoredBlock;
    for (int64_t k = 0; k < blocks; ++k) {
        const int64_t n = std::min(len - maxStoredBlock * k, maxStoredBlock);
        appendBits(out, tail, finalBlock && k == blocks - 1 ? 1 : 0, 3);
        finishBits(out, tail);
        appendBits(out, tail, static_cast<uint64_t>(n) | static_cast<uint64_t>(n ^ 0xFFFF) << 16, 32);
        out.append(reinterpret_cast<const char*>(src) + start + maxStoredBlock * k, static_cast<size_t>(n));
    }
}

void encodeAllLiterals(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                       const uint8_t* src, int64_t start, int64_t len) {
    // Exactly the room the run needs, so that appending it never doubles.
    const int64_t needed = tokenCount + len / maxLiteralRun + (len % maxLiteralRun > 0);
    if (static_cast<int64_t>(tokens.size()) < needed) tokens.resize(static_cast<size_t>(needed));
    appendLiteralRun(tokens, tokenCount, counts, src, start, len);
    counts.litLenCounts[256] = 1;
    counts.literalCount = len;
}

// Literal count at or above which a chunk is stored instead: 0.98 of its
// length, rounded down (for every chunk length this equals 49 * len / 50).
int64_t storeThreshold(int64_t chunkLen) {
    return static_cast<int64_t>(static_cast<double>(static_cast<float>(chunkLen)) * 0.98);
}

bool produceChunkTokens(int64_t level, std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                        const uint8_t* src, int64_t start, int64_t len) {
    const LevelPolicy& policy = levelPolicy(level);
    tokenCount = 0;
    counts = SymbolCounts{};
    switch (policy.producer) {
        case TokenProducer::none: return true;
        case TokenProducer::allLiterals: encodeAllLiterals(tokens, tokenCount, counts, src, start, len); break;
        case TokenProducer::fastMatcher: encodeSnappy(tokens, tokenCount, counts, src, start, len); break;
        case TokenProducer::lz77: encodeLz77(tokens, tokenCount, *policy.tuning, counts, src, start, len); break;
    }
    return policy.storeTest && counts.literalCount >= storeThreshold(len);
}

bool usesFixedCodes(int64_t level, int64_t remaining) { return remaining <= levelPolicy(level).fixedCodeLimit; }

void deflate(std::string& dst, const uint8_t* src, int64_t len, int64_t level) {
    compressChunksInto(dst, src, len, level, dfDeflate, 1);
}

}  // namespace brovik
