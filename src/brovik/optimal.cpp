#include "brovik/optimal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <vector>

#include "brovik/bintree.h"
#include "brovik/cpu.h"
#include "brovik/deflate.h"
#include "brovik/internal.h"
#include "brovik/lz77.h"
#include "brovik/optimal_simd.h"

namespace brovik {

namespace {

// How hard each level works: the trees' walk depth, the match length that
// is taken without looking further, and how often a stretch is parsed again
// under the code of its previous parse, first per segment and then per block.
struct OptimalEffort {
    int64_t depth;
    int64_t nice;
    int64_t segmentPasses;
    int64_t blockPasses;
};

constexpr std::array<OptimalEffort, lastOptimalLevel - firstOptimalLevel + 1> optimalEfforts = {{
    {16, 96, 1, 2},
    {24, 160, 1, 4},
    {100, 258, 1, 8},
}};

// The matches of a segment are found once and kept for all its parses; the
// segment bounds that memory. Blocks never cross a segment's end.
constexpr int64_t segmentSize = int64_t{1} << 20;
// The block splitter weighs cuts between pieces of about this many bytes.
constexpr int64_t pieceSize = 4096;
// A cut must save this many bits to be made.
constexpr int64_t minimumCutGain = 64;
constexpr int64_t minMatch = 3;

// One step of a parse: a literal (length 1, distance 0) or a match.
struct Step {
    uint16_t length;
    uint16_t distance;
};

// Prices are in sixteenths of a bit.
constexpr uint32_t priceScale = 16;

// Prices per literal, per match length (code and extra bits) and per
// distance code (code and extra bits).
struct Prices {
    std::array<uint32_t, 256> literal;
    std::array<uint32_t, 259> length;
    std::array<uint32_t, 30> distance;
};

// From a price per literal/length and per distance symbol.
Prices pricesOf(const uint32_t* litLenPrices, const uint32_t* distancePrices) {
    Prices prices{};
    for (int64_t b = 0; b < 256; ++b) prices.literal[b] = litLenPrices[b];
    for (int64_t length = minMatch; length <= 258; ++length) {
        const uint8_t li = baseLengthIndices[length - 3];
        prices.length[length] = litLenPrices[257 + li] + priceScale * baseLengthsExtraBits[li];
    }
    for (int64_t dc = 0; dc < 30; ++dc) prices.distance[dc] = distancePrices[dc] + priceScale * baseDistanceExtraBits[dc];
    return prices;
}

// The first parse prices symbols by the fixed code.
Prices fixedCodePrices() {
    uint32_t litLen[288], distance[30];
    for (size_t s = 0; s < 288; ++s) litLen[s] = priceScale * fixedLitLenCodeLengths[s];
    for (size_t s = 0; s < 30; ++s) distance[s] = priceScale * fixedDistanceCodeLengths[s];
    return pricesOf(litLen, distance);
}

// log2(x) for x >= 1 in fixed point with 12 fractional bits, by integers
// alone so that the prices, and so the output, are the same everywhere.
constexpr int log2FractionBits = 12;

int64_t fixedLog2(uint64_t x) {
    const int whole = 63 - std::countl_zero(x);
    // The mantissa in [1, 2) with 63 fractional bits; squaring it doubles the
    // logarithm, whose next bit is whether the square reaches 2.
    uint64_t m = x << (63 - whole);
    int64_t result = whole;
    for (int bit = 0; bit < log2FractionBits; ++bit) {
        const unsigned __int128 square = static_cast<unsigned __int128>(m) * m;
        uint64_t next = static_cast<uint64_t>(square >> 63);
        result <<= 1;
        if ((square >> 127) != 0) {
            next = static_cast<uint64_t>(square >> 64);
            result |= 1;
        }
        m = next;
    }
    return result;
}

// The price of each symbol is its information content under the counts,
// -log2(count / total), which follows the counts more finely than code
// lengths do and so lets the passes converge further; a symbol the counts
// lack gets a price near the longest code.
void informationPrices(const uint32_t* counts, int64_t n, uint32_t* prices) {
    uint64_t total = 0;
    for (int64_t s = 0; s < n; ++s) total += counts[s];
    constexpr uint32_t unusedPrice = priceScale * 14;
    const int64_t logTotal = total > 0 ? fixedLog2(total) : 0;
    for (int64_t s = 0; s < n; ++s) {
        if (counts[s] == 0) {
            prices[s] = unusedPrice;
            continue;
        }
        const int64_t bits = (logTotal - fixedLog2(counts[s])) * priceScale;
        const int64_t rounded = (bits + (int64_t{1} << (log2FractionBits - 1))) >> log2FractionBits;
        prices[s] = static_cast<uint32_t>(std::min<int64_t>(rounded, priceScale * maxCodeLength));
    }
}

Prices pricesFrom(const SymbolCounts& counts) {
    uint32_t litLen[286], distance[30];
    informationPrices(counts.litLenCounts.data(), 286, litLen);
    informationPrices(counts.distCounts.data(), 30, distance);
    return pricesOf(litLen, distance);
}

// The matches found at each position of a segment.
struct SegmentMatches {
    int64_t start = 0;
    std::vector<uint32_t> first;  // per position, its first match; one more entry at the end
    std::vector<MatchFound> matches;
    std::vector<uint8_t> distanceCodes;  // per match, found once for every parse
};

void findSegmentMatches(BinaryTrees& trees, const uint8_t* src, int64_t start, int64_t end, int64_t len,
                        const OptimalEffort& effort, SegmentMatches& out) {
    out.start = start;
    out.first.assign(1, 0);
    out.matches.clear();
    out.distanceCodes.clear();
    std::vector<MatchFound> found(static_cast<size_t>(effort.nice));
    // Inside a match of `nice` bytes or more the positions are only entered:
    // a parse takes such a match whole.
    int64_t enterOnlyUntil = start;
    for (int64_t pos = start; pos < end; ++pos) {
        if (pos < enterOnlyUntil) {
            findMatchesAndInsert(trees, src, pos, len, effort.nice, effort.depth, nullptr);
        } else {
            const int64_t n = findMatchesAndInsert(trees, src, pos, len, effort.nice, effort.depth, found.data());
            // A match whose distance code the next longer one shares costs
            // the same at every length it has: the longer one serves them.
            for (int64_t k = 0; k < n; ++k) {
                const uint8_t code = matchDistanceCode(found[k].distance);
                if (k + 1 < n && code == matchDistanceCode(found[k + 1].distance)) continue;
                out.matches.push_back(found[k]);
                out.distanceCodes.push_back(code);
            }
            if (n > 0 && found[n - 1].length >= effort.nice) enterOnlyUntil = pos + found[n - 1].length;
        }
        out.first.push_back(static_cast<uint32_t>(out.matches.size()));
    }
}

inline uint32_t priceOf(Arrival a) { return static_cast<uint32_t>(a >> 32); }
inline Step stepOf(Arrival a) { return {static_cast<uint16_t>(a), static_cast<uint16_t>(a >> 16)}; }
// Above every arrival.
constexpr Arrival unreached = std::numeric_limits<int64_t>::max();

// The cheapest steps under `prices` over the bytes from `from` to `to`, all
// inside the segment of `matches`; a match is cut where the stretch ends.
// `arrivals` is working room kept from one parse to the next.
void cheapestParse(const uint8_t* src, const SegmentMatches& matches, int64_t from, int64_t to, const Prices& prices,
                   std::vector<Arrival>& arrivals, std::vector<Step>& steps) {
    const int64_t n = to - from;
    const bool avx2 = cpuFeatures().avx2;
    arrivals.assign(static_cast<size_t>(n) + 1, unreached);
    Arrival* arrival = arrivals.data();
    arrival[0] = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t here = priceOf(arrival[i]);
        keepCheaper(arrival[i + 1], arrivalOf(here + prices.literal[src[from + i]], 1, 0));
        const int64_t at = from + i - matches.start;
        int64_t shorter = minMatch - 1;
        for (uint32_t k = matches.first[at]; k < matches.first[at + 1]; ++k) {
            const MatchFound m = matches.matches[k];
            const int64_t longest = std::min<int64_t>(m.length, n - i);
            const uint32_t base = here + prices.distance[matches.distanceCodes[k]];
            // A call pays only for a few vectors of lengths.
            if (avx2 && longest - shorter >= 12)
                offerMatchLengthsAvx2(arrival + i, prices.length.data(), shorter + 1, longest, base, m.distance);
            else
                offerMatchLengths(arrival + i, prices.length.data(), shorter + 1, longest, base, m.distance);
            shorter = m.length;
            if (longest < m.length) break;
        }
    }
    steps.clear();
    for (int64_t j = n; j > 0; j -= steps.back().length) steps.push_back(stepOf(arrival[j]));
    std::reverse(steps.begin(), steps.end());
}

// Adds the symbols of the steps, which begin at src + pos, to `counts`.
void countSteps(const uint8_t* src, int64_t pos, const Step* steps, int64_t count, SymbolCounts& counts) {
    for (int64_t i = 0; i < count; ++i) {
        const Step s = steps[i];
        if (s.length == 1) {
            ++counts.litLenCounts[src[pos]];
            ++counts.literalCount;
        } else {
            ++counts.litLenCounts[257 + baseLengthIndices[s.length - 3]];
            ++counts.distCounts[matchDistanceCode(s.distance)];
        }
        pos += s.length;
    }
}

SymbolCounts countsOf(const uint8_t* src, int64_t pos, const std::vector<Step>& steps) {
    SymbolCounts counts;
    counts.litLenCounts[256] = 1;
    countSteps(src, pos, steps.data(), static_cast<int64_t>(steps.size()), counts);
    return counts;
}

// About what a dynamic header with these code lengths costs: its fixed
// fields and code length code, a few bits per used length and one repeat
// code per run of unused ones. Only cuts are weighed with it.
int64_t headerBitsEstimate(const HuffmanCode& litLen, const HuffmanCode& distance) {
    int64_t bits = 14 + 19 * 3;
    for (const HuffmanCode* code : {&litLen, &distance}) {
        bool inZeroRun = false;
        for (const uint8_t length : code->codeLengths) {
            if (length != 0) bits += 4;
            else if (!inZeroRun) bits += 7;
            inZeroRun = length == 0;
        }
    }
    return bits;
}

// What a block with these counts costs under its own code.
int64_t blockBits(const SymbolCounts& counts) {
    const HuffmanCode litLen = huffmanCodes(counts.litLenCounts.data(), 286, 257, maxCodeLength);
    const HuffmanCode distance = huffmanCodes(counts.distCounts.data(), 30, 2, maxCodeLength);
    int64_t bits = headerBitsEstimate(litLen, distance);
    for (size_t s = 0; s < litLen.codeLengths.size(); ++s) {
        const int64_t extra = s >= 257 ? baseLengthsExtraBits[s - 257] : 0;
        bits += int64_t{counts.litLenCounts[s]} * (litLen.codeLengths[s] + extra);
    }
    for (size_t dc = 0; dc < distance.codeLengths.size(); ++dc)
        bits += int64_t{counts.distCounts[dc]} * (distance.codeLengths[dc] + baseDistanceExtraBits[dc]);
    return bits;
}

// The counts of the pieces first..last, from the counts before each piece.
SymbolCounts sumOf(const std::vector<SymbolCounts>& countsBefore, size_t first, size_t last) {
    SymbolCounts sum;
    const SymbolCounts& from = countsBefore[first];
    const SymbolCounts& to = countsBefore[last];
    for (size_t s = 0; s < 286; ++s) sum.litLenCounts[s] = to.litLenCounts[s] - from.litLenCounts[s];
    for (size_t s = 0; s < 30; ++s) sum.distCounts[s] = to.distCounts[s] - from.distCounts[s];
    sum.litLenCounts[256] = 1;
    return sum;
}

// Cuts the pieces first..last into blocks: the cut that saves the most bits
// is made when it saves enough, and both halves are weighed again. Appends
// the piece index after each block but the last to `cuts`. `countsBefore`
// holds, per piece and after the last, the counts of all the pieces before.
void cutPieces(const std::vector<SymbolCounts>& countsBefore, size_t first, size_t last, std::vector<size_t>& cuts) {
    if (last - first < 2) return;
    const int64_t whole = blockBits(sumOf(countsBefore, first, last));
    int64_t bestBits = whole - minimumCutGain;
    size_t bestCut = 0;
    for (size_t cut = first + 1; cut < last; ++cut) {
        const int64_t bits = blockBits(sumOf(countsBefore, first, cut)) + blockBits(sumOf(countsBefore, cut, last));
        if (bits < bestBits) {
            bestBits = bits;
            bestCut = cut;
        }
    }
    if (bestCut == 0) return;
    cutPieces(countsBefore, first, bestCut, cuts);
    cuts.push_back(bestCut);
    cutPieces(countsBefore, bestCut, last, cuts);
}

struct Block {
    int64_t start;
    int64_t end;
    std::vector<Step> steps;
};

// Splits the parse of the bytes from `start` on into `blocks` where the
// statistics change; the blocks' step buffers are reused.
void splitIntoBlocks(const uint8_t* src, int64_t start, const std::vector<Step>& steps,
                     std::vector<SymbolCounts>& countsBefore, std::vector<Block>& blocks) {
    // Pieces of whole steps, each ending at the first step end past pieceSize
    // bytes, kept as running counts so that any run of pieces sums in one step.
    countsBefore.assign(1, SymbolCounts{});
    std::vector<size_t> pieceFirstStep{0};
    std::vector<int64_t> pieceStart{start};
    int64_t pos = start, pieceBegin = start;
    size_t stepBegin = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        pos += steps[i].length;
        if (pos - pieceBegin >= pieceSize || i + 1 == steps.size()) {
            SymbolCounts counts = countsBefore.back();
            countSteps(src, pieceBegin, steps.data() + stepBegin, static_cast<int64_t>(i + 1 - stepBegin), counts);
            countsBefore.push_back(counts);
            pieceFirstStep.push_back(i + 1);
            pieceStart.push_back(pos);
            pieceBegin = pos;
            stepBegin = i + 1;
        }
    }
    std::vector<size_t> cuts;
    const size_t pieces = countsBefore.size() - 1;
    cutPieces(countsBefore, 0, pieces, cuts);
    cuts.push_back(pieces);
    blocks.resize(cuts.size());
    size_t from = 0;
    for (size_t b = 0; b < cuts.size(); ++b) {
        const size_t to = cuts[b];
        blocks[b].start = pieceStart[from];
        blocks[b].end = pieceStart[to];
        blocks[b].steps.assign(steps.begin() + static_cast<std::ptrdiff_t>(pieceFirstStep[from]),
                               steps.begin() + static_cast<std::ptrdiff_t>(pieceFirstStep[to]));
        from = to;
    }
}

// The block's steps as tokens and counts, for the block writer.
void tokensOf(const uint8_t* src, const Block& block, std::vector<uint16_t>& tokens, int64_t& tokenCount,
              SymbolCounts& counts) {
    counts = SymbolCounts{};
    counts.litLenCounts[256] = 1;
    // A step is at most three elements.
    if (tokens.size() < 3 * block.steps.size()) tokens.resize(3 * block.steps.size());
    uint16_t* t = tokens.data();
    int64_t pos = block.start, runStart = block.start;
    for (const Step s : block.steps) {
        if (s.length > 1) {
            t = putLiteralRun(t, counts, src + runStart, pos - runStart);
            t = putMatch(t, counts, s.length, s.distance);
            runStart = pos + s.length;
        }
        pos += s.length;
    }
    t = putLiteralRun(t, counts, src + runStart, pos - runStart);
    tokenCount = t - tokens.data();
}

// Parses the block again under the code of its own last parse, up to
// `passes` times while a pass still saves 1/8192 of the bits, and keeps the
// parse whose block costs least.
// `steps` is working room.
void reparseBlock(const uint8_t* src, const SegmentMatches& matches, int64_t passes, std::vector<Arrival>& arrivals,
                  std::vector<Step>& steps, Block& block) {
    SymbolCounts counts = countsOf(src, block.start, block.steps);
    int64_t bestBits = blockBits(counts);
    for (int64_t pass = 0; pass < passes; ++pass) {
        cheapestParse(src, matches, block.start, block.end, pricesFrom(counts), arrivals, steps);
        counts = countsOf(src, block.start, steps);
        const int64_t bits = blockBits(counts);
        const bool worthAnother = bits < bestBits - bestBits / 8192;
        if (bits < bestBits) {
            bestBits = bits;
            block.steps.swap(steps);
        }
        if (!worthAnother) break;
    }
}

}  // namespace

struct OptimalWork {
    BinaryTrees trees = makeBinaryTrees();
    SegmentMatches matches;
    std::vector<Arrival> arrivals;
    std::vector<Step> steps;
    std::vector<Step> reparsed;
    std::vector<SymbolCounts> countsBefore;
    std::vector<Block> blocks;
    std::vector<uint16_t> tokens;
};

void OptimalWorkDeleter::operator()(OptimalWork* work) const noexcept { delete work; }

int64_t addOptimalBlocks(OptimalScratch& scratch, BitWriter& writer, std::string& dst, const uint8_t* src,
                         int64_t len, int64_t level) {
    const OptimalEffort& effort = optimalEfforts[static_cast<size_t>(level - firstOptimalLevel)];
    if (scratch.work) clearBinaryTrees(scratch.work->trees);
    else scratch.work.reset(new OptimalWork);
    OptimalWork& work = *scratch.work;
    BinaryTrees& trees = work.trees;
    SegmentMatches& matches = work.matches;
    std::vector<Arrival>& arrivals = work.arrivals;
    std::vector<Step>& steps = work.steps;
    std::vector<uint16_t>& tokens = work.tokens;
    SymbolCounts counts;
    int64_t lastBlockBit = writer.bytePos * 8 + writer.bitPos;
    // An empty chunk is one block of only its end code.
    for (int64_t start = 0; start < len || start == 0; start += segmentSize) {
        const int64_t end = std::min(len, start + segmentSize);
        findSegmentMatches(trees, src, start, end, len, effort, matches);
        Prices prices = fixedCodePrices();
        for (int64_t pass = 0; pass < effort.segmentPasses; ++pass) {
            cheapestParse(src, matches, start, end, prices, arrivals, steps);
            prices = pricesFrom(countsOf(src, start, steps));
        }
        splitIntoBlocks(src, start, steps, work.countsBefore, work.blocks);
        for (Block& block : work.blocks) {
            reparseBlock(src, matches, effort.blockPasses, arrivals, work.reparsed, block);
            int64_t tokenCount = 0;
            tokensOf(src, block, tokens, tokenCount, counts);
            lastBlockBit = writer.bytePos * 8 + writer.bitPos;
            addHuffmanBlock(writer, dst, src, block.start, tokens, tokenCount, counts, false, false);
        }
        if (len == 0) break;
    }
    return lastBlockBit;
}

}  // namespace brovik
