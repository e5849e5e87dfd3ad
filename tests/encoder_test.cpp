/*
 * Checks the DEFLATE encoder stage by stage, then as a whole. The matchers turn input into 16-bit
 * tokens and symbol counts, which are compared with written-out examples and replayed against the
 * input by expectValidTokens. Huffman codes built from counts are held against exact tables, an
 * optimal cost and a plain reference heap. The block writer then gets hand-made tokens and counts,
 * and the driver tests run deflate over its levels. Streams are compared byte for byte where the
 * exact form matters, and otherwise decoded by zlib through inflatesTo, which also refuses bytes
 * after the final block.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brovik/bitstreams.h"
#include "brovik/common.h"
#include "brovik/deflate.h"
#include "brovik/internal.h"
#include "brovik/lz77.h"
#include "brovik/snappy.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::bytes;
using testing::fromHex;
using testing::randomBytes;
using testing::textLike;

// The full accepted range; -3 and 10, one step past each end, are refused in a test below. -2
// codes literals with Huffman codes only and 0 stores.
constexpr int64_t allLevels[] = {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// deflate appends to its destination, so starting from an empty string makes the result the bare
// stream.
std::string deflated(const std::string& input, int64_t level) {
    std::string dst;
    deflate(dst, bytes(input), static_cast<int64_t>(input.size()), level);
    return dst;
}

// Raw inflate by zlib; fails unless the stream ends exactly at its last byte
// with the first final block.
::testing::AssertionResult inflatesTo(const std::string& stream, const std::string& expected) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return ::testing::AssertionFailure() << "inflateInit2";
    // One byte more than expected, so the output buffer is never of size zero and a stream that
    // decodes to one byte too many ends normally and fails the comparison below instead.
    std::string out(expected.size() + 1, '\0');
    // zlib's next_in is not a pointer to const by default, though inflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The whole input and enough room are given at once, so a valid stream finishes in this single
    // call and any other return code is a failure.
    const int rc = inflate(&z, Z_FINISH);
    // The counters are read before inflateEnd releases the state, and before out is shortened,
    // since produced is derived from its full size.
    const size_t produced = out.size() - z.avail_out;
    const uInt leftIn = z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return ::testing::AssertionFailure() << "zlib inflate returned " << rc << " after " << produced << " bytes";
    if (leftIn != 0) return ::testing::AssertionFailure() << leftIn << " bytes after the final block";
    out.resize(produced);
    if (out != expected)
        return ::testing::AssertionFailure() << "decoded " << produced << " bytes, expected " << expected.size()
                                             << (out.size() == expected.size() ? " (contents differ)" : "");
    return ::testing::AssertionSuccess();
}

// Looks at the first block only. Bit 0 of the first byte is the final flag and the next two bits
// are the type: 0 stored, 1 fixed codes, 2 dynamic codes. For example 0x4B shifted right is 0x25,
// whose low two bits give 1.
int blockType(const std::string& stream) { return (static_cast<uint8_t>(stream[0]) >> 1) & 3; }

// ---------------------------------------------------------------------------
// Token streams

struct Entry {
    bool match;
    int64_t length;  // run length or match length
    // Zero for a literal run, so that the defaulted comparison works for both kinds.
    int64_t distance;
    bool operator==(const Entry&) const = default;
};

Entry lit(int64_t n) { return {false, n, 0}; }
Entry copy(int64_t length, int64_t distance) { return {true, length, distance}; }

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return e.match ? os << "match(" << e.length << "," << e.distance << ")" : os << "lit(" << e.length << ")";
}

struct Produced {
    std::vector<uint16_t> tokens;  // only the first tokenCount elements
    SymbolCounts counts;
};

using Producer = std::function<void(std::vector<uint16_t>&, int64_t&, SymbolCounts&, const uint8_t*, int64_t,
                                    int64_t)>;

// The configuration is captured by value, so a temporary such as the one in the chain budget test
// may be passed.
Producer lz77With(LevelConfig config) {
    return [config](std::vector<uint16_t>& t, int64_t& n, SymbolCounts& c, const uint8_t* s, int64_t st,
                    int64_t len) { encodeLz77(t, n, config, c, s, st, len); };
}
const Producer snappy = encodeSnappy;

Produced produce(const Producer& producer, const std::string& input, int64_t start = 0, int64_t len = -1) {
    // A negative length stands for everything from start to the end of the input.
    if (len < 0) len = static_cast<int64_t>(input.size()) - start;
    Produced p;
    int64_t tokenCount = 0;
    producer(p.tokens, tokenCount, p.counts, bytes(input), start, len);
    EXPECT_LE(tokenCount, static_cast<int64_t>(p.tokens.size()));
    // The matcher reports how many elements are valid and may leave the vector longer. Cutting it
    // here lets the tests compare token vectors directly.
    p.tokens.resize(static_cast<size_t>(tokenCount));
    return p;
}

std::vector<Entry> entries(const std::vector<uint16_t>& tokens) {
    std::vector<Entry> out;
    for (size_t i = 0; i < tokens.size();) {
        if (tokens[i] & matchFlag) {
            // A match takes three elements: the packed head, the distance and the length, in that
            // order. The head's own code fields are dropped here; expectValidTokens checks them.
            out.push_back(copy(tokens[i + 2], tokens[i + 1]));
            i += 3;
        } else {
            out.push_back(lit(tokens[i]));
            i += 1;
        }
    }
    return out;
}

// Checks every rule of the token contract and that the counts describe the
// tokens; `window` is the span no match may reach back across (the chunk or
// the fast matcher's fragment).
void expectValidTokens(const Produced& p, const std::string& input, int64_t start, int64_t len,
                       int64_t minLength, int64_t window) {
    SymbolCounts expected;
    // Matchers count the end-of-block symbol once per chunk, even for an empty one, so the tally
    // starts with it.
    expected.litLenCounts[256] = 1;
    int64_t pos = start;
    size_t i = 0;
    while (i < p.tokens.size()) {
        const uint16_t head = p.tokens[i];
        // A zero would be an empty literal run, which would not move pos forward. The ASSERTs here
        // leave only this helper; the calling test goes on.
        ASSERT_NE(head, 0) << "at element " << i;
        if ((head & matchFlag) == 0) {
            ASSERT_LE(pos + head, start + len);
            // The cast matters where char is signed: a byte of 0x80 or more would otherwise give a
            // negative index.
            for (int64_t k = 0; k < head; ++k) ++expected.litLenCounts[static_cast<uint8_t>(input[pos + k])];
            expected.literalCount += head;
            pos += head;
            i += 1;
            continue;
        }
        // The head promises two more elements, so this must hold before they are read.
        ASSERT_LE(i + 3, p.tokens.size());
        const int64_t distance = p.tokens[i + 1], length = p.tokens[i + 2];
        ASSERT_GE(length, minLength);
        ASSERT_LE(length, 258);
        ASSERT_GE(distance, 1);
        ASSERT_LE(distance, 32767);
        ASSERT_LE(pos + length, start + len);
        // The bound is the start of the window-sized span that holds pos, counted from the chunk's
        // start. With a window of 32768 and pos 40000 bytes into the chunk, the match may reach
        // back to offset 32768 and no further. A window of 1 << 30 leaves only the chunk's start
        // as the bound.
        ASSERT_GE(pos - distance, start + (pos - start) / window * window) << "match reaches outside its window";
        const int64_t lengthIndex = baseLengthIndices[length - 3];
        const int64_t distanceCode = distanceCodeIndex(static_cast<uint16_t>(distance - 1));
        // The head packs the flag, the length index above bit 8 and the distance code below it.
        // Length 7 at distance 4 has index 4 and code 3, which gives 0x8403.
        ASSERT_EQ(head, matchFlag | lengthIndex << 8 | distanceCode);
        // The source may overlap the match itself, as with distance 1. Comparing within the input
        // still works, since the earlier bytes are already there.
        for (int64_t k = 0; k < length; ++k) ASSERT_EQ(input[pos + k], input[pos - distance + k]);
        ++expected.litLenCounts[257 + lengthIndex];
        ++expected.distCounts[distanceCode];
        pos += length;
        i += 3;
    }
    // Together with the bounds above this shows that the tokens cover the chunk without a gap or
    // an overrun.
    EXPECT_EQ(pos, start + len);
    EXPECT_EQ(p.counts.litLenCounts, expected.litLenCounts);
    EXPECT_EQ(p.counts.distCounts, expected.distCounts);
    EXPECT_EQ(p.counts.literalCount, expected.literalCount);
}

TEST(Lz77, EmptyChunkGivesOnlyTheEndOfBlockCount) {
    for (const Producer& producer : {lz77With(configurationTable[6]), snappy}) {
        const Produced p = produce(producer, "");
        EXPECT_TRUE(p.tokens.empty());
        SymbolCounts expected;
        expected.litLenCounts[256] = 1;
        EXPECT_EQ(p.counts.litLenCounts, expected.litLenCounts);
        EXPECT_EQ(p.counts.distCounts, expected.distCounts);
        EXPECT_EQ(p.counts.literalCount, 0);
    }
}

// The small and the marked hash-head tables give exactly the direct table's tokens and
// counts, on every input they may serve, at every level's tuning.
TEST(Lz77, SmallAndMarkedHashHeadsMatchTheDirectTable) {
    const std::string text = testing::textLike(smallHashHeadsLimit, 3);
    const std::string noise = testing::randomBytes(smallHashHeadsLimit, 4);
    std::string runsBuilt;
    // Runs of 1 to 9 equal bytes cycle through five letters. The two cycles have no common factor,
    // so the pattern of run and letter repeats only after 45 runs.
    for (int i = 0; runsBuilt.size() < static_cast<size_t>(smallHashHeadsLimit); ++i) runsBuilt += std::string(i % 9 + 1, static_cast<char>('a' + i % 5));
    const std::string runs = runsBuilt;
    for (const std::string* source : {&text, &noise, &runs}) {
        // The lengths sit on both sides of each table's maximum, so the comparison also covers the
        // step where the choice of table could change.
        for (int64_t len : {int64_t{5}, int64_t{6}, int64_t{64}, int64_t{300}, smallHashHeadsMaximum,
                            smallHashHeadsMaximum + 1, markedHashHeadsMaximum, markedHashHeadsMaximum + 1,
                            int64_t{5000}, smallHashHeadsLimit}) {
            for (int level = 2; level <= 9; ++level) {
                const uint8_t* src = bytes(*source);
                std::vector<uint16_t> directTokens;
                int64_t directCount = 0;
                SymbolCounts direct;
                encodeLz77(directTokens, directCount, configurationTable[level], direct, src, 0, len, HashHeads::direct);
                // The first byte has nothing before it to match, so a count of zero would mean
                // that the reference produced nothing and the comparisons below were empty.
                ASSERT_GT(direct.literalCount, 0);
                for (HashHeads kind : {HashHeads::small, HashHeads::marked}) {
                    SCOPED_TRACE("length " + std::to_string(len) + " level " + std::to_string(level) +
                                 (kind == HashHeads::small ? " small" : " marked"));
                    std::vector<uint16_t> tokens;
                    int64_t count = 0;
                    SymbolCounts counts;
                    encodeLz77(tokens, count, configurationTable[level], counts, src, 0, len, kind);
                    ASSERT_EQ(count, directCount);
                    // Only the first count elements are tokens; what lies behind them in either
                    // vector has no meaning.
                    ASSERT_TRUE(std::equal(tokens.begin(), tokens.begin() + count, directTokens.begin()));
                    ASSERT_EQ(counts.litLenCounts, direct.litLenCounts);
                    ASSERT_EQ(counts.distCounts, direct.distCounts);
                }
            }
        }
    }
}

// Pieces copied from 1 to 40000 bytes back, so that chains run through
// slots that newer positions have reused, between random and text-like
// stretches.
std::string windowWrappingInput(int64_t n, uint64_t seed) {
    const std::string noise = randomBytes(n, seed);
    const std::string text = textLike(n, seed + 1);
    std::mt19937_64 rng(seed);
    std::string out;
    // at stays below n inside the loop and append clips at the source's end, so each round adds at
    // least one byte and the loop ends.
    while (static_cast<int64_t>(out.size()) < n) {
        const int64_t piece = 1 + static_cast<int64_t>(rng() % 600);
        const int64_t back = 1 + static_cast<int64_t>(rng() % 40000);
        const auto at = static_cast<int64_t>(out.size());
        switch (rng() % 3) {
            case 0: out.append(noise, static_cast<size_t>(at), static_cast<size_t>(piece)); break;
            case 1: out.append(text, static_cast<size_t>(at), static_cast<size_t>(piece)); break;
            default:
                // Copies byte by byte from the string being built, so a distance shorter than the
                // piece repeats: back 3 and piece 8 write the last three bytes over and over.
                // Where back reaches before the start, an x fills in.
                for (int64_t i = 0; i < piece; ++i) out.push_back(back <= at + i ? out[static_cast<size_t>(at + i - back)] : 'x');
        }
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

// The walks that follow two or four links at a time find exactly the
// candidates of the walk that follows one, also where the window wraps and
// slots are reused.
TEST(Lz77, MultiLinkChainWalksMatchTheSingleWalk) {
    // Skips the first two rows, leaving the tuning of levels 2 to 9.
    std::vector<LevelConfig> configs(configurationTable.begin() + 2, configurationTable.end());
    // A budget that is never quartered and no early stop: the longest walks.
    configs.push_back({259, 259, 4096});
    // Budgets that end inside a step of two or four links.
    for (int64_t chain : {1, 2, 3, 5, 6, 7}) configs.push_back({4, 258, chain});
    // Also random bytes repeated with a period just beyond the window: every
    // chain's next link lies too far back and its slot has been reused.
    std::string periodic;
    // The random part uses the same seed each time and the text part a new one, so the period is
    // 32900 bytes, a little more than the 32768 a DEFLATE distance can span.
    for (int i = 0; i < 5; ++i) periodic += randomBytes(32800, 9) + textLike(100, static_cast<uint64_t>(i));
    const std::string inputs[] = {windowWrappingInput(300000, 1), windowWrappingInput(300000, 2), periodic};
    for (const std::string& input : inputs) {
        for (const LevelConfig& config : configs) {
            // Offsets keep a chunk's start off the window's grid as the
            // streaming writer's chunks may be.
            for (int64_t start : {int64_t{0}, int64_t{12345}}) {
                std::vector<uint16_t> singleTokens;
                int64_t singleCount = 0;
                SymbolCounts single;
                const int64_t len = static_cast<int64_t>(input.size()) - start;
                // The walk that follows one link at a time is the reference for both others, on
                // the same direct table, so a difference can come only from the walk.
                encodeLz77(singleTokens, singleCount, config, single, bytes(input), start, len, HashHeads::direct,
                           ChainWalk::single);
                for (ChainWalk walk : {ChainWalk::paired, ChainWalk::quad}) {
                    // input refers into the array, so subtracting its start gives the index of the
                    // failing input.
                    SCOPED_TRACE("input " + std::to_string(&input - inputs) + " chain " +
                                 std::to_string(config.chain) + " nice " + std::to_string(config.nice) + " start " +
                                 std::to_string(start) + (walk == ChainWalk::paired ? " paired" : " quad"));
                    std::vector<uint16_t> tokens;
                    int64_t count = 0;
                    SymbolCounts counts;
                    encodeLz77(tokens, count, config, counts, bytes(input), start, len, HashHeads::direct, walk);
                    ASSERT_EQ(count, singleCount);
                    ASSERT_TRUE(std::equal(singleTokens.begin(), singleTokens.begin() + singleCount, tokens.begin()));
                    ASSERT_EQ(counts.litLenCounts, single.litLenCounts);
                    ASSERT_EQ(counts.distCounts, single.distCounts);
                    ASSERT_EQ(counts.literalCount, single.literalCount);
                }
            }
        }
    }
}

struct TokenCase {
    const char* name;
    std::string input;
    std::vector<Entry> expected;
};

TEST(Lz77, TokenExamples) {
    // In "abcdabcdabcd" the match starts at 5 and copies from 1, although offset 4 already repeats
    // offset 0. The run of ten likewise has two literals before its match. Six equal bytes stay
    // literal, as only four remain at offset 2 and a match needs five. For 1000 bytes, 2 + 3 * 258
    // + 224 adds up.
    const std::vector<TokenCase> cases = {
        {"1 byte", "a", {lit(1)}},
        {"4 bytes", "aaaa", {lit(4)}},
        {"5 bytes", "aaaaa", {lit(5)}},
        {"6 bytes", "aaaaaa", {lit(6)}},
        {"ten a", std::string(10, 'a'), {lit(2), copy(8, 1)}},
        {"abcd x3", "abcdabcdabcd", {lit(5), copy(7, 4)}},
        {"4-byte repeat stays literal", "Zabcd1abcd2345", {lit(14)}},
        {"1000 a", std::string(1000, 'a'), {lit(2), copy(258, 1), copy(258, 1), copy(258, 1), copy(224, 1)}},
        {"match ending at the chunk end", "xyzabcdefgabcdefg", {lit(10), copy(7, 7)}},
    };
    for (const auto& c : cases) {
        const Produced p = produce(lz77With(configurationTable[6]), c.input);
        EXPECT_EQ(entries(p.tokens), c.expected) << c.name;
        expectValidTokens(p, c.input, 0, static_cast<int64_t>(c.input.size()), 5, 1 << 30);
    }
    // The packed first element of the two documented examples.
    EXPECT_EQ(produce(lz77With(configurationTable[6]), "abcdabcdabcd").tokens,
              (std::vector<uint16_t>{5, 0x8403, 4, 7}));
    // Length 8 has index 5 and distance 1 has code 0, so the head is 0x8000 + 0x0500.
    EXPECT_EQ(produce(lz77With(configurationTable[6]), std::string(10, 'a')).tokens,
              (std::vector<uint16_t>{2, 0x8500, 1, 8}));
}

TEST(Lz77, NoChainBudgetAndLongLiteralRunsSplitFrontFirst) {
    const std::string input = randomBytes(70000, 3);
    // A budget of zero or below must mean that no candidate is examined. All 70000 bytes then
    // become literals, and since the top bit marks a match, one element holds at most 32767: 2 *
    // 32767 + 4466 = 70000.
    for (int64_t chain : {0, -5}) {
        const Produced p = produce(lz77With({8, 128, chain}), input);
        EXPECT_EQ(entries(p.tokens), (std::vector<Entry>{lit(32767), lit(32767), lit(4466)})) << chain;
        expectValidTokens(p, input, 0, 70000, 5, 1 << 30);
    }
}

TEST(Lz77, ChunkOffsetAndTuningRows) {
    // Text with long repeats, a run, and random stretches, coded as a chunk
    // that starts 4 MiB into the input and is longer than one window.
    std::string body = textLike(60000, 11) + std::string(5000, 'z') + randomBytes(3000, 5) + textLike(40000, 11);
    // The bytes before the chunk and the "tail" after it are not part of it. A matcher that
    // reached back past start or read on past the length would break the checks in
    // expectValidTokens.
    const std::string input = std::string(static_cast<size_t>(chunkSize), 'q') + body + "tail";
    for (int level = 2; level <= 9; ++level) {
        const Produced p = produce(lz77With(configurationTable[level]), input, chunkSize,
                                   static_cast<int64_t>(body.size()));
        expectValidTokens(p, input, chunkSize, static_cast<int64_t>(body.size()), 5, 1 << 30);
        // The token rules alone would also accept a chunk of nothing but literals; this bound
        // makes each level find matches for most of the body.
        EXPECT_LT(p.counts.literalCount, static_cast<int64_t>(body.size()) / 4) << "level " << level;
    }
}

TEST(Snappy, TokenExamples) {
    std::string allBytes;
    for (int i = 0; i < 512; ++i) allBytes.push_back(static_cast<char>(i & 0xFF));
    std::string ab;
    for (int i = 0; i < 20; ++i) ab += "ab";
    // Inputs of up to 16 bytes stay literal and 17 is the first length that gives a match. Unlike
    // the chain matcher, this one may copy from offset 0, so a run needs one literal only: 1 + 258
    // + 41 = 300. Here 4 is the shortest match allowed.
    const std::vector<TokenCase> cases = {
        {"1 byte", "a", {lit(1)}},
        {"14 bytes", std::string(14, 'a'), {lit(14)}},
        {"15 bytes", std::string(15, 'a'), {lit(15)}},
        {"16 bytes", std::string(16, 'a'), {lit(16)}},
        {"17 a", std::string(17, 'a'), {lit(1), copy(16, 1)}},
        {"ab x20", ab, {lit(2), copy(38, 2)}},
        {"300 a", std::string(300, 'a'), {lit(1), copy(258, 1), copy(41, 1)}},
        {"0..255 twice", allBytes, {lit(257), copy(255, 256)}},
    };
    for (const auto& c : cases) {
        const Produced p = produce(snappy, c.input);
        EXPECT_EQ(entries(p.tokens), c.expected) << c.name;
        expectValidTokens(p, c.input, 0, static_cast<int64_t>(c.input.size()), 4, 32768);
    }
    EXPECT_EQ(produce(snappy, std::string(17, 'a')).tokens, (std::vector<uint16_t>{1, 0x8A00, 1, 16}));
    // Distance 256 has code 15 and length 255 has index 27, so the head is 0x8000 + 0x1B00 + 0x0F.
    EXPECT_EQ(produce(snappy, allBytes).tokens, (std::vector<uint16_t>{257, 0x9B0F, 256, 255}));
}

TEST(Snappy, FragmentsNeverShareMatches) {
    // 32768 = 1 + 127 * 258 + 1: the first fragment ends in a literal, and
    // the second fragment's single byte is not matched against it.
    const std::string input(32769, 'a');
    const Produced p = produce(snappy, input);
    std::vector<Entry> expected = {lit(1)};
    expected.insert(expected.end(), 127, copy(258, 1));
    expected.insert(expected.end(), {lit(1), lit(1)});
    EXPECT_EQ(entries(p.tokens), expected);
    // The window argument of 32768 makes the checker apply the fragment rule to each match as
    // well.
    expectValidTokens(p, input, 0, 32769, 4, 32768);
}

TEST(Snappy, VariedChunksKeepTheTokenContract) {
    const std::string body = textLike(50000, 2) + randomBytes(40000, 9) + std::string(1000, '\0') + textLike(30000, 4);
    // The chunk starts at chunkSize, so offsets that are wrongly taken from the start of the input
    // and not of the chunk would show.
    const std::string input = std::string(static_cast<size_t>(chunkSize), 'q') + body;
    const Produced p = produce(snappy, input, chunkSize);
    expectValidTokens(p, input, chunkSize, static_cast<int64_t>(body.size()), 4, 32768);
    // Random bytes longer than one literal entry stay literals, split at 32767.
    const std::string noise = randomBytes(32768 * 2, 8);
    expectValidTokens(produce(snappy, noise), noise, 0, 65536, 4, 32768);
}

// ---------------------------------------------------------------------------
// Huffman code builder

struct CodeCase {
    const char* name;
    std::vector<uint32_t> frequencies;
    // The result has one entry for each symbol up to this index or up to the highest used symbol,
    // whichever is larger. With 2 and no used symbol there are three entries.
    int64_t minCodes;
    int64_t limit;
    std::vector<uint8_t> lengths;
    // Stored with their bits reversed, ready for a writer that fills bytes from the low bit. For
    // counts 1 1 2 the canonical codes are 10, 11 and 0, kept as 1, 3 and 0.
    std::vector<uint16_t> codes;
};

TEST(HuffmanCodes, Examples) {
    // Nine such counts without a limit would give a tree eight levels deep, one more than the
    // limit of 7 used below.
    std::vector<uint32_t> fibonacci = {1, 1, 2, 3, 5, 8, 13, 21, 34};
    fibonacci.resize(19, 0);
    const std::vector<CodeCase> cases = {
        {"no symbol", std::vector<uint32_t>(30, 0), 2, 15, {1, 1, 0}, {0, 1, 0}},
        {"only symbol 5", {0, 0, 0, 0, 0, 7}, 2, 15, {1, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 1}},
        {"only symbol 0", {9, 0, 0}, 2, 15, {1, 1, 0}, {0, 1, 0}},
        {"1 1 2", {1, 1, 2}, 2, 15, {2, 2, 1}, {1, 3, 0}},
        {"four equal", {4, 4, 4, 4}, 2, 15, {2, 2, 2, 2}, {0, 2, 1, 3}},
        // Equal counts everywhere: the right child rising on a tie in pop
        // pairs symbol 0 with 2 and 3 with 4.
        {"five equal", {1, 1, 1, 1, 1}, 2, 15, {3, 2, 3, 2, 2}, {3, 0, 7, 2, 1}},
        // Depths 3 2 5 3 5 4 2 3 limited to 4: the three depth-3 leaves share
        // two lengths of 3 and one of 4, decided by the unstable sort
        // (order 6 1 0 7 3 5 2 4).
        {"limited ties", {7, 14, 1, 8, 1, 1, 10, 8}, 7, 4, {3, 2, 4, 4, 4, 4, 2, 3}, {1, 0, 3, 11, 7, 15, 2, 5}},
        {"fibonacci limited to 7",
         fibonacci,
         19,
         7,
         {7, 7, 7, 7, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {31, 95, 63, 127, 15, 7, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const HuffmanCode code = huffmanCodes(c.frequencies.data(), static_cast<int64_t>(c.frequencies.size()),
                                              c.minCodes, c.limit);
        EXPECT_EQ(code.codeLengths, c.lengths) << c.name;
        EXPECT_EQ(code.codes, c.codes) << c.name;
    }
}

// Cost of an optimal (unlimited) Huffman code, by the textbook merge.
uint64_t optimalCost(const std::vector<uint32_t>& frequencies) {
    // Each merge puts all symbols below it one bit deeper, so the sum of the merged weights is the
    // total cost. Counts 1 1 2 merge to 2 and then 4, and the cost 6 equals 1 * 2 + 1 * 2 + 2 * 1.
    // With fewer than two used symbols the result is 0, so the caller makes sure of two.
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
    for (uint32_t f : frequencies)
        if (f) q.push(f);
    uint64_t cost = 0;
    while (q.size() > 1) {
        const uint64_t a = q.top();
        q.pop();
        const uint64_t b = q.top();
        q.pop();
        cost += a + b;
        q.push(a + b);
    }
    return cost;
}

// Checks that `code` is a complete canonical prefix code over the used
// symbols, within the limit; returns its cost in bits.
uint64_t expectCompleteCanonicalCode(const HuffmanCode& code, const std::vector<uint32_t>& f, int64_t limit) {
    // The Kraft sum in units of 1/32768: a code of length len adds 2^(15 - len). A complete code
    // adds up to exactly 32768; less leaves bit patterns unused and more cannot be a prefix code.
    uint64_t kraft = 0, cost = 0;
    std::vector<std::pair<uint32_t, int>> leftAligned;  // MSB-first code over 15 bits, length
    for (size_t s = 0; s < f.size(); ++s) {
        const uint8_t len = code.codeLengths[s];
        EXPECT_EQ(len == 0, f[s] == 0) << "symbol " << s;
        if (len == 0) continue;
        EXPECT_LE(len, limit);
        kraft += uint64_t{1} << (15 - len);
        cost += uint64_t{f[s]} * len;
        // The stored code is turned back to its reading order and moved to the top of 15 bits. A
        // stored 1 of length 2 becomes binary 10 and then 16384, which is where the range of a
        // single one-bit code 0 ends.
        leftAligned.push_back({static_cast<uint32_t>(reverseBits(code.codes[s]) >> (16 - len)) << (15 - len), len});
    }
    EXPECT_EQ(kraft, uint64_t{1} << 15);
    // Canonical order: shorter codes first, equal lengths in symbol order,
    // each code right after the previous one.
    for (size_t i = 0; i + 1 < leftAligned.size(); ++i) {
        const auto [a, lenA] = leftAligned[i];
        const auto [b, lenB] = leftAligned[i + 1];
        // The list is still in symbol order here, so neighbours of equal length must have
        // consecutive codes. Pairs of different length are left to the sorted pass below.
        if (lenA == lenB) {
            EXPECT_EQ(a + (1u << (15 - lenA)), b);
        }
    }
    // Sorted by code value, each code's range must start where the one before it ends, and lengths
    // may only grow. This pass has to follow the loop above, which needs symbol order.
    std::sort(leftAligned.begin(), leftAligned.end());
    for (size_t i = 0; i + 1 < leftAligned.size(); ++i) {
        EXPECT_LE(leftAligned[i].second, leftAligned[i + 1].second);
        EXPECT_EQ(leftAligned[i].first + (1u << (15 - leftAligned[i].second)), leftAligned[i + 1].first);
    }
    return cost;
}

TEST(HuffmanCodes, RandomFrequenciesGiveCompleteCanonicalCodes) {
    std::mt19937_64 rng(7);
    int shortened = 0;
    for (int round = 0; round < 300; ++round) {
        // Even rounds use the code-length alphabet of 19 symbols limited to 7 bits, odd rounds the
        // literal and length alphabet of 286 limited to 15.
        const bool header = round % 2 == 0;
        const bool skewed = round % 3 != 0;
        const size_t alphabet = header ? 19 : 286;
        const int64_t limit = header ? 7 : 15;
        std::vector<uint32_t> f(alphabet, 0);
        // Repeats until at least two symbols are used, because optimalCost and the completeness
        // check need a real tree.
        while (std::count(f.begin(), f.end(), 0u) > static_cast<long>(alphabet) - 2) {
            for (auto& x : f) {
                if (rng() % 3 == 0) continue;
                // Counts spanning many powers of two push the tree past the
                // limit; flat counts keep it well within.
                x = skewed ? static_cast<uint32_t>(1 + rng() % (uint64_t{1} << (rng() % 28)))
                           : static_cast<uint32_t>(header ? 1 + rng() % 4 : 100 + rng() % 900);
            }
        }
        const HuffmanCode code = huffmanCodes(f.data(), static_cast<int64_t>(alphabet), header ? 19 : 257, limit);
        // Index of the highest used symbol, found by searching from the end; the distance to rend
        // is one more than that index.
        const auto highest = static_cast<int64_t>(f.rend() - std::find_if(f.rbegin(), f.rend(), [](uint32_t x) { return x; })) - 1;
        ASSERT_EQ(static_cast<int64_t>(code.codeLengths.size()), std::max<int64_t>(header ? 19 : 257, highest) + 1);
        // Fits the counts to the result: an unused tail is cut off, and the header alphabet grows
        // from 19 to 20 entries with a zero.
        f.resize(code.codeLengths.size(), 0);
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t cost = expectCompleteCanonicalCode(code, f, limit);
        const uint64_t optimum = optimalCost(f);
        // With skewed counts the limit may cost bits, so only a lower bound holds, and the rounds
        // that paid are counted. Flat counts stay within the limit and must reach the optimum
        // exactly.
        if (skewed) {
            EXPECT_GE(cost, optimum);
            shortened += cost > optimum;
        } else {
            EXPECT_EQ(cost, optimum);
        }
    }
    EXPECT_GT(shortened, 20) << "the skewed counts should exercise length limiting";
}

// Tree depths by the heap rules written out plainly (node pool, recursive
// walk), as a reference for the builder's tie-breaking; only trees within
// the limit, so that the lengths are the depths.
std::vector<uint8_t> referenceDepths(const std::vector<uint32_t>& f) {
    struct RefNode { int64_t freq; int left, right; };
    // Leaves come first, in symbol order, so a leaf's index in the pool is also its index in
    // leafSymbol. Inner nodes follow, and a negative left child marks a leaf.
    std::vector<RefNode> nodes;
    std::vector<int> leafSymbol;
    for (size_t s = 0; s < f.size(); ++s)
        if (f[s]) { nodes.push_back({f[s], -1, -1}); leafSymbol.push_back(static_cast<int>(s)); }
    std::vector<int> h;
    // Compares frequencies only. Equal ones are told apart by nothing but their place in the heap,
    // which is why each move below must be done in exactly this way.
    auto less = [&](int a, int b) { return nodes[a].freq < nodes[b].freq; };
    auto siftup = [&](size_t p, int x) {
        // The strict comparison stops below a parent of equal frequency.
        while (p > 0 && less(x, h[(p - 1) / 2])) { h[p] = h[(p - 1) / 2]; p = (p - 1) / 2; }
        h[p] = x;
    };
    auto push = [&](int x) { h.push_back(x); siftup(h.size() - 1, x); };
    auto pop = [&] {
        const int last = h.back();
        h.pop_back();
        if (h.empty()) return last;
        const int top = h[0];
        size_t p = 0;
        // The hole left by the root sinks to the bottom, always taking the smaller child and the
        // right one on a tie. Only then does the former last element go in and rise. Stopping the
        // descent early, as other heaps do, would order ties differently.
        while (2 * p + 1 < h.size()) {
            size_t c = 2 * p + 1;
            if (c + 1 < h.size() && !less(h[c], h[c + 1])) ++c;
            h[p] = h[c];
            p = c;
        }
        siftup(p, last);
        return top;
    };
    for (size_t i = 0; i < leafSymbol.size(); ++i) push(static_cast<int>(i));
    while (h.size() >= 2) {
        // The two declarators are evaluated in order, so the first node popped becomes the left
        // child and the second the right one.
        const int a = pop(), b = pop();
        nodes.push_back({nodes[a].freq + nodes[b].freq, a, b});
        push(static_cast<int>(nodes.size()) - 1);
    }
    std::vector<uint8_t> depth(f.size(), 0);
    std::function<void(int, uint8_t)> visit = [&](int n, uint8_t d) {
        if (nodes[n].left < 0) { depth[leafSymbol[n]] = d; return; }
        visit(nodes[n].left, d + 1);
        visit(nodes[n].right, d + 1);
    };
    // One node is left in the heap, the root. At least one count must be nonzero, or there is no
    // h[0] to read.
    visit(h[0], 0);
    return depth;
}

TEST(HuffmanCodes, TiesFollowTheHeapRules) {
    // Few distinct counts make many ties, which only the exact heap moves decide.
    std::mt19937_64 rng(11);
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint32_t> f(286, 0);
        // Between one and five different counts, while about a quarter of the symbols stay unused.
        // The factor of 1 or 1000 applied below keeps their order.
        const uint64_t distinct = 1 + round % 5;
        for (auto& x : f)
            if (rng() % 4 != 0) x = static_cast<uint32_t>(1 + rng() % distinct) * (round % 2 ? 1 : 1000);
        std::vector<uint8_t> depth = referenceDepths(f);
        // Beyond 15 bits the builder has to shorten codes, and the lengths are no longer the plain
        // tree depths.
        if (*std::max_element(depth.begin(), depth.end()) > 15) continue;
        const HuffmanCode code = huffmanCodes(f.data(), 286, 257, 15);
        // The result stops at the highest used symbol (or 257).
        depth.resize(code.codeLengths.size(), 0);
        ASSERT_EQ(code.codeLengths, depth) << round;
        ++compared;
    }
    // Makes sure that the skip above did not remove most of the 400 rounds.
    EXPECT_GT(compared, 300);
}

TEST(HuffmanCodes, FixedCodeTablesHoldTheReversedRfcCodes) {
    for (int s = 0; s < 288; ++s) {
        const int len = fixedLitLenCodeLengths[s];
        // The four ranges of DEFLATE's fixed code, most significant bit first, with 8, 9, 7 and 8
        // bits. Symbol 0 is 00110000, which reversed is 00001100, the 12 expected below. Symbol
        // 144 is 110010000 and becomes 19.
        const int msbFirst = s < 144 ? 0x30 + s : s < 256 ? 0x190 + s - 144 : s < 280 ? s - 256 : 0xC0 + s - 280;
        EXPECT_EQ(fixedLitLenCodes[s], reverseBits(static_cast<uint16_t>(msbFirst)) >> (16 - len)) << s;
    }
    // Fixed distance codes have five bits, so the reversed 16-bit value moves down by 11; distance
    // code 1 becomes 16.
    for (int d = 0; d < 30; ++d) EXPECT_EQ(fixedDistanceCodes[d], reverseBits(static_cast<uint16_t>(d)) >> 11) << d;
    EXPECT_EQ(fixedLitLenCodes[0], 12);
    EXPECT_EQ(fixedLitLenCodes[144], 19);
    EXPECT_EQ(fixedLitLenCodes[256], 0);
    EXPECT_EQ(fixedLitLenCodes[280], 3);
    EXPECT_EQ(fixedDistanceCodes[1], 16);
}

// ---------------------------------------------------------------------------
// Block writer

TEST(BlockWriter, RunLengthCodeOfCodeLengths) {
    struct Case {
        // The items are a flat list in which 16, 17 and 18 are followed by their extra value. 16
        // repeats the previous length 3 to 6 times, 17 stands for 3 to 10 zeros and 18 for 11 to
        // 138. So 150 zeros are 18 127 for 138 and 18 1 for 12, while nine eights are 8, then 16 3
        // for six more, then two plain eights.
        std::vector<uint8_t> lengths, items;
    };
    auto repeat = [](int n, uint8_t v) { return std::vector<uint8_t>(static_cast<size_t>(n), v); };
    const std::vector<Case> cases = {
        {repeat(8, 0), {17, 5}},
        {repeat(150, 0), {18, 127, 18, 1}},
        {repeat(140, 0), {18, 127, 0, 0}},
        {repeat(2, 0), {0, 0}},
        {repeat(3, 0), {17, 0}},
        {repeat(11, 0), {18, 0}},
        {repeat(3, 5), {5, 5, 5}},
        {repeat(4, 5), {5, 16, 0}},
        {repeat(7, 5), {5, 16, 3}},
        {repeat(9, 8), {8, 16, 3, 8, 8}},
        {repeat(10, 8), {8, 16, 3, 16, 0}},
        {repeat(13, 8), {8, 16, 3, 16, 3}},
        {{1, 1, 0, 0, 0, 2, 2, 2, 2, 2, 0}, {1, 1, 17, 0, 2, 16, 1, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runLengthCodeLengths(c.lengths.data(), static_cast<int64_t>(c.lengths.size())), c.items)
            << "input of " << c.lengths.size() << " lengths starting " << int(c.lengths[0]);
}

// A match whose four fields need more than 32 bits: the rarest length code
// and the rarest distance code under 15-bit codes, distance 32767.
TEST(BlockWriter, MatchWiderThanThirtyTwoBitsRoundTrips) {
    const std::string head = randomBytes(32767, 21);
    // The end repeats the start, so its 258 bytes are one match at distance 32767.
    const std::string input = head + head.substr(0, 258);
    SymbolCounts counts;
    for (unsigned char b : head) ++counts.litLenCounts[b];
    counts.literalCount = 32767;
    counts.litLenCounts[256] = 1;
    counts.litLenCounts[285] = 1;
    // Fibonacci-like distance counts force a 15-bit code onto code 29.
    uint32_t a = 1, b = 1;
    // Runs downwards so that code 29, the one the match uses, gets the smallest count and with it
    // the longest code.
    for (int d = 29; d >= 0; --d) {
        counts.distCounts[d] = a;
        const uint32_t next = a + b;
        a = b;
        b = next;
    }
    const HuffmanCode litLen = huffmanCodes(counts.litLenCounts.data(), 286, 257, 15);
    const HuffmanCode dist = huffmanCodes(counts.distCounts.data(), 30, 2, 15);
    // Adds the bits of the match's four fields: length code, no extra bits for length 258,
    // distance code and 13 extra distance bits. Without more than 32 the test would not reach the
    // case it is for.
    ASSERT_GT(litLen.codeLengths[285] + 0 + dist.codeLengths[29] + 13, 32);

    std::vector<uint16_t> tokens = {32767, static_cast<uint16_t>(matchFlag | 28 << 8 | 29), 32767, 258};
    std::string dst;
    BitWriter w;
    addHuffmanBlock(w, dst, bytes(input), 0, tokens, 4, counts, true, false);
    // The last partial byte must be completed before bytePos gives the stream's length, to which
    // dst is then cut.
    skipRemainingBitsInCurrentByte(w);
    dst.resize(static_cast<size_t>(w.bytePos));
    EXPECT_TRUE(inflatesTo(dst, input));
}

// Literal runs of every length from 1 to 13, each before a match and one
// last at the very end of the input, under literal codes whose longest
// length picks each number of literals the writer packs per store: a run's
// last literals, and the places past its end, must add exactly its bits.
TEST(BlockWriter, LiteralRunsOfEveryShortLengthRoundTrip) {
    const std::string letters = randomBytes(400, 31);
    std::string input = "abcd";
    std::vector<uint16_t> tokens;
    int64_t tokenCount = 0;
    SymbolCounts counts;
    appendLiteralRun(tokens, tokenCount, counts, bytes(input), 0, 4);
    for (int64_t n = 1; n <= 13; ++n) {
        // Masking to 16 values keeps the literals between a and p. The input stays below 150
        // bytes, so the index into the 400 letters is in range.
        for (int64_t k = 0; k < n; ++k) input += static_cast<char>('a' + (letters[input.size()] & 15));
        appendLiteralRun(tokens, tokenCount, counts, bytes(input), static_cast<int64_t>(input.size()) - n, n);
        // Repeats the last four bytes, which makes the match of length 4 at distance 4 recorded
        // next correct.
        input += input.substr(input.size() - 4, 4);
        appendMatch(tokens, tokenCount, counts, 4, 4);
    }
    for (int64_t n = 1; n <= 13; ++n) {
        const std::string last = input.substr(0, static_cast<size_t>(n));
        counts.litLenCounts[256] = 1;
        // Unused symbols weighted like Fibonacci numbers deepen the tree:
        // `deep` of them push the longest literal code to about that length.
        std::set<int> longestLengths;
        for (int deep : {0, 12, 20, 24}) {
            // The counts, and the tokens below, are copied for each depth, since the added weights
            // and the last run must not carry over to the next one.
            SymbolCounts c = counts;
            uint32_t a = 1, b = 1;
            for (int s = 0; s < deep; ++s) {
                // Symbols from 200 up do not occur in the input, so their counts shape the code
                // without standing for any token.
                c.litLenCounts[200 + s] += a;
                const uint32_t next = a + b;
                a = b;
                b = next;
            }
            std::vector<uint16_t> t = tokens;
            int64_t count = tokenCount;
            const std::string whole = input + last;
            appendLiteralRun(t, count, c, bytes(whole), static_cast<int64_t>(input.size()), n);
            const HuffmanCode code = huffmanCodes(c.litLenCounts.data(), 286, 257, 15);
            // Only the 256 literals are considered; a longer code for a length symbol or the end
            // of block does not count here.
            longestLengths.insert(*std::max_element(code.codeLengths.begin(), code.codeLengths.begin() + 256));
            for (bool fixed : {false, true}) {
                std::string dst;
                BitWriter w;
                addHuffmanBlock(w, dst, bytes(whole), 0, t, count, c, true, fixed);
                skipRemainingBitsInCurrentByte(w);
                dst.resize(static_cast<size_t>(w.bytePos));
                EXPECT_TRUE(inflatesTo(dst, whole)) << "last run " << n << ", deep " << deep << ", fixed " << fixed;
            }
        }
        if (n == 1) {
            // The longest literal code reaches each of the writer's bands.
            EXPECT_TRUE(std::any_of(longestLengths.begin(), longestLengths.end(), [](int l) { return l <= 9; }));
            EXPECT_TRUE(longestLengths.count(10) + longestLengths.count(11) > 0);
            EXPECT_TRUE(std::any_of(longestLengths.begin(), longestLengths.end(), [](int l) { return l >= 12 && l <= 14; }));
            EXPECT_TRUE(longestLengths.count(15) > 0);
        }
    }
}

TEST(BlockWriter, RejectsBrokenTokenStreams) {
    const std::string input(300, 'a');
    SymbolCounts counts;
    counts.litLenCounts['a'] = 1;
    counts.litLenCounts[256] = 1;
    counts.litLenCounts[257 + 28] = 1;
    counts.distCounts[0] = 1;
    // One literal and a match of length 258 at distance 1, valid as it stands. Passing 3 as the
    // count below hides the match's last element.
    const std::vector<uint16_t> tokens = {1, 0x9C00, 1, 258};
    for (bool fixed : {true, false}) {
        std::string dst;
        BitWriter w;
        // A match cut by tokenCount must be rejected.
        EXPECT_EQ(testing::messageOf([&] { addHuffmanBlock(w, dst, bytes(input), 0, tokens, 3, counts, true, fixed); }),
                  "Invalid buffer, unable to uncompress");
        // Not a fault of the input: the text is the decoder's, the code is not.
        EXPECT_EQ(testing::codeOf([&] { addHuffmanBlock(w, dst, bytes(input), 0, tokens, 3, counts, true, fixed); }),
                  ErrorCode::internal);
    }
    // The dynamic code is built from these counts, so a zero leaves symbol 256 without a code to
    // end the block with.
    SymbolCounts noEnd = counts;
    noEnd.litLenCounts[256] = 0;
    std::string dst;
    BitWriter w;
    // A block without an end-of-block code must be rejected.
    EXPECT_EQ(testing::messageOf([&] { addHuffmanBlock(w, dst, bytes(input), 0, tokens, 4, noEnd, true, false); }),
              "Unexpected error while compressing");
    EXPECT_EQ(testing::codeOf([&] { addHuffmanBlock(w, dst, bytes(input), 0, tokens, 4, noEnd, true, false); }),
              ErrorCode::internal);
}

// ---------------------------------------------------------------------------
// Driver: exact streams

TEST(Deflate, EmptyInput) {
    // Huffman-only writes an empty block with fixed codes. The other levels write an empty final
    // stored block: length 0 and its complement FF FF.
    for (int64_t level : allLevels)
        EXPECT_EQ(deflated("", level), level == -2 ? fromHex("03 00") : fromHex("01 00 00 FF FF")) << level;
}

TEST(Deflate, SingleByte) {
    // A stored byte takes six bytes: the block header, length 1, its complement FE FF and the
    // byte. Only Huffman-only keeps the shorter fixed block.
    for (int64_t level : allLevels)
        EXPECT_EQ(deflated("a", level), level == -2 ? fromHex("4B 04 00") : fromHex("01 01 00 FE FF 61")) << level;
}

TEST(Deflate, HuffmanOnlyDynamicBlockIsExact) {
    // The letter a gets one bit, b and the end of block two bits each. The 1500 a's take 187.5
    // bytes and the 1000 b's 250, after a short code description.
    const std::string input = std::string(1500, 'a') + std::string(1000, 'b');
    const std::string expected = fromHex("0D C2 01 09 00 00 00 80 A0 AD F6 7F 44 28") + std::string(187, '\0') +
                                 "\x50" + std::string(249, '\x55') + "\x35";
    ASSERT_EQ(expected.size(), 452u);
    const std::string stream = deflated(input, levelHuffmanOnly);
    EXPECT_EQ(stream, expected);
    EXPECT_TRUE(inflatesTo(stream, input));
}

TEST(Deflate, StoredBlocksAtLevelZero) {
    // One byte more than a stored block can hold, as its length field has 16 bits: a full block of
    // 65535 and a final block of 1.
    const std::string input = randomBytes(65536, 4);
    const std::string stream = deflated(input, levelStore);
    const std::string expected =
        fromHex("00 FF FF 00 00") + input.substr(0, 65535) + fromHex("01 01 00 FE FF") + input.substr(65535);
    EXPECT_EQ(stream, expected);
    EXPECT_TRUE(inflatesTo(deflated(std::string(65535, 'x'), levelStore), std::string(65535, 'x')));
}

TEST(Deflate, FixedCodesOnlyForShortLastChunksBelowLevelSeven) {
    for (int64_t size : {2048, 2049}) {
        const std::string input = textLike(size, 5);
        for (int64_t level : allLevels) {
            if (level == levelStore) continue;
            const std::string stream = deflated(input, level);
            // 2048 is the last size that gets fixed codes, and only up to level 6, Huffman-only
            // included. One byte more, or a level from 7 up, gives dynamic codes.
            const int expected = size == 2048 && level <= 6 ? 1 : 2;
            EXPECT_EQ(blockType(stream), expected) << "size " << size << " level " << level;
            EXPECT_TRUE(inflatesTo(stream, input)) << "size " << size << " level " << level;
        }
    }
}

TEST(Deflate, IncompressibleInputIsStoredExceptHuffmanOnly) {
    const std::string input = randomBytes(150000, 12);
    for (int64_t level : allLevels) {
        const std::string stream = deflated(input, level);
        if (level == levelHuffmanOnly) {
            EXPECT_EQ(blockType(stream), 2);
        } else {
            EXPECT_EQ(blockType(stream), 0) << level;
            // 150000 bytes need blocks of 65535, 65535 and 18930, each with five bytes of header.
            EXPECT_EQ(stream.size(), input.size() + 5 * 3) << level;  // three stored blocks
        }
        EXPECT_TRUE(inflatesTo(stream, input)) << level;
    }
}

TEST(Deflate, StoreTestUsesTheMatcherResult) {
    // 50 distinct bytes cannot fall below t = 49 literals; 51 with one
    // 5-byte repeat can (46 literals, t = 49).
    std::string distinct;
    for (int i = 0; i < 50; ++i) distinct.push_back(static_cast<char>(i));
    EXPECT_EQ(blockType(deflated(distinct, 6)), 0);
    // 46 distinct bytes followed by a copy of bytes 1 to 5, 51 bytes in all. The copy is just long
    // enough for the chain matcher's shortest match.
    const std::string repeat = distinct.substr(0, 46) + distinct.substr(1, 5);
    for (int64_t level : {-1, 2, 6, 9}) {
        const std::string stream = deflated(repeat, level);
        EXPECT_EQ(blockType(stream), level == 9 ? 2 : 1) << level;
        EXPECT_TRUE(inflatesTo(stream, repeat)) << level;
    }
}

TEST(Deflate, RejectsInvalidLevelsWithoutWriting) {
    for (int64_t level : {10, -3}) {
        // Starts with content, so the check below shows that the level is refused before the
        // destination is changed.
        std::string dst = "keep";
        EXPECT_EQ(testing::messageOf([&] { deflate(dst, bytes("abc"), 3, level); }),
                  "Invalid compression level " + std::to_string(level))
            << "level " << level;
        EXPECT_EQ(dst, "keep");
    }
}

TEST(Deflate, AppendsAfterContainerHeaderAndTrimsSlack) {
    const std::string header = fromHex("1F 8B 08 00 00 00 00 00 00 FF");
    const std::string input = textLike(10000, 3);
    for (int64_t level : allLevels) {
        std::string dst = header;
        deflate(dst, bytes(input), static_cast<int64_t>(input.size()), level);
        EXPECT_EQ(dst.substr(0, 10), header);
        // The stream must be the same as one written to an empty string, so neither the header's
        // length nor spare room at the end may show in it.
        EXPECT_EQ(dst.substr(10), deflated(input, level)) << level;
        EXPECT_TRUE(inflatesTo(dst.substr(10), input)) << level;
    }
}

// ---------------------------------------------------------------------------
// Driver: zlib decodes every level

TEST(Deflate, RoundTripsThroughZlibAtEveryLevel) {
    std::string structured;  // little-endian integers with small deltas
    // The step runs ++i first, so the value grows by the new i modulo 7, from 0 to 6, and 20000
    // integers make 80000 bytes.
    for (uint32_t i = 0, v = 0; i < 20000; ++i, v += i % 7) structured.append(reinterpret_cast<char*>(&v), 4);
    std::string mixed = textLike(40000, 8) + randomBytes(40000, 8) + std::string(700, 'r') + textLike(40000, 9);
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"empty", ""},
        {"one byte", "\xFF"},
        {"six bytes", "abcabc"},
        {"run of 300", std::string(300, 'a')},
        {"run of 100000", std::string(100000, '\0')},
        {"text", textLike(200000, 1)},
        {"random", randomBytes(100000, 2)},
        {"structured", structured},
        {"mixed", mixed},
    };
    for (const auto& [name, input] : inputs)
        for (int64_t level : allLevels) EXPECT_TRUE(inflatesTo(deflated(input, level), input)) << name << " " << level;
}

TEST(Deflate, ChunksOfFourMebibytes) {
    // Exactly one chunk; the added byte in plusOne is enough to open a second one.
    const std::string exact = textLike(chunkSize, 6);
    std::string plusOne = exact + "!";
    for (int64_t level : allLevels) {
        EXPECT_TRUE(inflatesTo(deflated(exact, level), exact)) << "4 MiB, level " << level;
        const std::string stream = deflated(plusOne, level);
        EXPECT_TRUE(inflatesTo(stream, plusOne)) << "4 MiB + 1, level " << level;
        if (level == levelStore || level == levelHuffmanOnly) continue;
        // The second chunk: a final stored block of the one byte, after a
        // compressed first chunk.
        EXPECT_LT(stream.size(), exact.size() / 2) << level;
        // The three header bits of the last block may share a byte with the end of the first
        // chunk. The comparison therefore starts at the aligned length: 1, its complement and the
        // exclamation mark.
        EXPECT_EQ(stream.substr(stream.size() - 5), fromHex("01 00 FE FF 21")) << level;
    }
}

TEST(Deflate, RandomFourMebibytesPlusOne) {
    // Incompressible data over the same chunk boundary, which the text above does not cover, at
    // one level for each matcher and for Huffman-only.
    const std::string input = randomBytes(chunkSize + 1, 13);
    for (int64_t level : {-2, 1, 6}) EXPECT_TRUE(inflatesTo(deflated(input, level), input)) << level;
}

}  // namespace
}  // namespace brovik
