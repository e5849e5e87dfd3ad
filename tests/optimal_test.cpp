// The near-optimal levels 10 to 12: every stream decodes back with zlib and
// with Brovik, the bytes do not depend on threads or on how the input
// arrives, and the binary trees find what a search of the whole window finds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brovik.h"
#include "brovik/bintree.h"
#include "brovik/cpu.h"
#include "brovik/optimal.h"
#include "brovik/optimal_simd.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::bytes;
using testing::messageOf;
using testing::randomBytes;
using testing::textLike;
using testing::zlibInflate;

// Text, random stretches and pieces copied from up to 40000 bytes back, so
// that matches reach across the whole window and beyond it.
std::string mixedInput(int64_t n, uint64_t seed) {
    const std::string noise = randomBytes(n, seed);
    const std::string text = textLike(n, seed + 1);
    std::mt19937_64 rng(seed);
    std::string out;
    while (static_cast<int64_t>(out.size()) < n) {
        const auto at = static_cast<int64_t>(out.size());
        const int64_t piece = 1 + static_cast<int64_t>(rng() % 900);
        const int64_t back = 1 + static_cast<int64_t>(rng() % 40000);
        switch (rng() % 4) {
            case 0: out.append(noise, static_cast<size_t>(at), static_cast<size_t>(piece)); break;
            case 1: out.append(text, static_cast<size_t>(at), static_cast<size_t>(piece)); break;
            case 2: out.append(static_cast<size_t>(piece), static_cast<char>(rng())); break;
            default:
                for (int64_t i = 0; i < piece; ++i)
                    out.push_back(back <= at + i ? out[static_cast<size_t>(at + i - back)] : 'x');
        }
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string byteValuesTwice() {
    std::string s;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

std::string optimal(const std::string& input, int64_t level, CompressedDataFormat format, int threads = 1) {
    return compress(input, levelBest, format, CompressOptions{.threads = threads, .optimalLevel = level});
}

int zlibWindowBits(CompressedDataFormat format) { return format == dfDeflate ? -15 : format == dfZlib ? 15 : 31; }

struct NamedInput {
    const char* name;
    std::string bytes;
};

TEST(OptimalLevels, EveryStreamDecodesBackWithZlibAndBrovik) {
    const std::vector<NamedInput> inputs = {
        {"empty", ""},
        {"one byte", "a"},
        {"three bytes", "abc"},
        {"a run of 300", std::string(300, 'a')},
        {"a run of 70000 zeros", std::string(70000, '\0')},
        {"the byte values twice", byteValuesTwice()},
        {"text", textLike(200000, 3)},
        {"random", randomBytes(70000, 4)},
        {"mixed", mixedInput(300000, 5)},
        {"text then random", textLike(100000, 6) + randomBytes(100000, 7)},
    };
    for (const NamedInput& input : inputs) {
        for (int64_t level = firstOptimalLevel; level <= lastOptimalLevel; ++level) {
            for (CompressedDataFormat format : {dfDeflate, dfZlib, dfGzip}) {
                SCOPED_TRACE(std::string(input.name) + " level " + std::to_string(level) + " format " +
                             std::to_string(format));
                const std::string stream = optimal(input.bytes, level, format);
                EXPECT_EQ(zlibInflate(stream, zlibWindowBits(format)), input.bytes);
                EXPECT_EQ(uncompress(stream, format), input.bytes);
                // Stored blocks take over where the parse would come out larger.
                EXPECT_LE(static_cast<int64_t>(stream.size()),
                          compressBound(static_cast<int64_t>(input.bytes.size()), levelBest, format));
            }
        }
    }
}

// More than one chunk: the blocks of each chunk join into one stream whose
// bytes are the same for every thread count, run after run, and for the
// streaming compressor fed in uneven pieces.
TEST(OptimalLevels, SameBytesForEveryThreadCountAndEveryCut) {
    const std::string input = mixedInput(4 * 1024 * 1024 + 300000, 8);
    const std::string one = optimal(input, firstOptimalLevel, dfGzip, 1);
    EXPECT_EQ(zlibInflate(one, 31), input);
    EXPECT_EQ(optimal(input, firstOptimalLevel, dfGzip, 3), one);
    EXPECT_EQ(optimal(input, firstOptimalLevel, dfGzip, 1), one);

    Compressor compressor(levelBest, dfGzip, CompressOptions{.threads = 2, .optimalLevel = firstOptimalLevel});
    std::string streamed;
    for (size_t at = 0; at < input.size();) {
        const size_t piece = std::min(input.size() - at, size_t{1234567});
        compressor.write(std::string_view(input).substr(at, piece), streamed);
        at += piece;
    }
    compressor.finish(streamed);
    EXPECT_EQ(streamed, one);
}

// The parse that prices every match beats the greedy matcher of level 9.
TEST(OptimalLevels, SmallerThanLevelNine) {
    for (const std::string& input : {textLike(300000, 9), mixedInput(300000, 10)}) {
        const size_t best = compress(input, levelBest, dfDeflate).size();
        for (int64_t level = firstOptimalLevel; level <= lastOptimalLevel; ++level)
            EXPECT_LT(optimal(input, level, dfDeflate).size(), best) << "level " << level;
    }
}

TEST(OptimalLevels, OnlyTheOptionsReachThem) {
    const std::string input = "some input";
    EXPECT_EQ(messageOf([&] { compress(input, 10, dfGzip); }), "Invalid compression level 10");
    EXPECT_EQ(messageOf([&] { compress(input, 10, dfGzip, CompressOptions{.optimalLevel = 12}); }),
              "Invalid compression level 10");
    for (int64_t wrong : {int64_t{-1}, int64_t{1}, int64_t{9}, int64_t{13}}) {
        const std::string expected = "Invalid compression level " + std::to_string(wrong);
        EXPECT_EQ(messageOf([&] { compress(input, levelBest, dfGzip, CompressOptions{.optimalLevel = wrong}); }),
                  expected);
        EXPECT_EQ(messageOf([&] { Compressor(levelBest, dfGzip, CompressOptions{.optimalLevel = wrong}); }),
                  expected);
    }
}

// Each match is real and within the window; with no depth limit the last
// match of a position is as long as the longest a search of the whole window
// finds.
TEST(BinaryTrees, FindTheLongestMatchInTheWindow) {
    const std::string input = mixedInput(80000, 11);
    const uint8_t* src = bytes(input);
    const auto len = static_cast<int64_t>(input.size());
    BinaryTrees trees = makeBinaryTrees();
    std::vector<MatchFound> found(258);
    int64_t positionsWithMatches = 0;
    for (int64_t pos = 0; pos < len; ++pos) {
        const int64_t n = findMatchesAndInsert(trees, src, pos, len, 258, 1 << 30, found.data());
        int64_t previous = 2;
        for (int64_t k = 0; k < n; ++k) {
            const MatchFound m = found[static_cast<size_t>(k)];
            ASSERT_GT(m.length, previous) << "at " << pos;
            ASSERT_GE(m.distance, 1);
            ASSERT_LE(m.distance, std::min<int64_t>(pos, 32767));
            ASSERT_LE(pos + m.length, len);
            ASSERT_EQ(input.compare(static_cast<size_t>(pos), m.length, input, static_cast<size_t>(pos - m.distance),
                                    m.length), 0)
                << "at " << pos;
            previous = m.length;
        }
        if (pos % 97 != 0) continue;
        int64_t longest = 0;
        for (int64_t d = 1; d <= std::min<int64_t>(pos, 32767); ++d) {
            int64_t l = 0;
            while (l < 258 && pos + l < len && src[pos + l] == src[pos - d + l]) ++l;
            longest = std::max(longest, l);
        }
        ASSERT_EQ(n > 0 ? found[static_cast<size_t>(n - 1)].length : 0, longest >= 3 ? longest : 0) << "at " << pos;
        positionsWithMatches += n > 0;
    }
    EXPECT_GT(positionsWithMatches, 100);
}

// The vector step keeps exactly the arrivals the portable one keeps, ties
// and unreached positions included, for every span of lengths.
TEST(OptimalParse, VectorAndPortableOffersAgree) {
    if (!processorFeatures().avx2) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(12);
    std::vector<uint32_t> prices(259);
    for (uint32_t& p : prices) p = static_cast<uint32_t>(rng() % 300);
    for (int trial = 0; trial < 2000; ++trial) {
        const int64_t first = 3 + static_cast<int64_t>(rng() % 256);
        const int64_t last = first - 1 + static_cast<int64_t>(rng() % (259 - first + 1));
        const auto base = static_cast<uint32_t>(rng() % 2000);
        const auto distance = static_cast<uint32_t>(1 + rng() % 32767);
        std::vector<Arrival> slots(259);
        for (Arrival& a : slots) {
            // Unreached, or a price near the offer's so that ties occur.
            a = rng() % 4 == 0 ? Arrival{INT64_MAX}
                               : arrivalOf(base + static_cast<uint32_t>(rng() % 300), static_cast<uint32_t>(rng() % 259),
                                           static_cast<uint32_t>(rng() % 32768));
        }
        std::vector<Arrival> portable = slots, vector = slots;
        offerMatchLengths(portable.data(), prices.data(), first, last, base, distance);
        offerMatchLengthsAvx2(vector.data(), prices.data(), first, last, base, distance);
        ASSERT_EQ(vector, portable) << "lengths " << first << " to " << last;
    }
}

// The AVX-512 parse reaches every position by the same arrival as the
// portable one, over matches of every span (cut ones at the stretch's end
// included), stretches shorter than its registers and prices that make ties
// common.
TEST(OptimalParse, VectorAndPortableParsesAgree) {
    if (!processorFeatures().avx512) GTEST_SKIP() << "no AVX-512";
    std::mt19937_64 rng(13);
    for (int trial = 0; trial < 40; ++trial) {
        const int64_t n = 1 + static_cast<int64_t>(rng() % (trial % 2 ? 3000 : 24));
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
        std::vector<uint32_t> first{0};
        std::vector<MatchFound> matches;
        std::vector<uint8_t> codes;
        for (int64_t i = 0; i < n; ++i) {
            int64_t length = 2;
            for (int64_t k = static_cast<int64_t>(rng() % 5); k > 0 && length < 258; --k) {
                length = std::min<int64_t>(258, length + 1 + static_cast<int64_t>(rng() % (rng() % 2 ? 4 : 60)));
                matches.push_back({static_cast<uint16_t>(length), static_cast<uint16_t>(1 + rng() % 32767)});
                codes.push_back(static_cast<uint8_t>(rng() % 30));
            }
            first.push_back(static_cast<uint32_t>(matches.size()));
        }
        std::vector<uint32_t> literal(256), length(259), distance(30);
        for (auto* prices : {&literal, &length, &distance})
            for (uint32_t& p : *prices) p = static_cast<uint32_t>(16 + rng() % 64);
        const ParseView view{bytes.data(), n, first.data(), matches.data(), codes.data(),
                             literal.data(), length.data(), distance.data()};
        std::vector<Arrival> portable(static_cast<size_t>(n) + 1, Arrival{INT64_MAX});
        portable[0] = 0;
        std::vector<Arrival> vector = portable;
        relaxArrivals(view, portable.data(), offerMatchLengths);
        relaxArrivalsAvx512(view, vector.data());
        ASSERT_EQ(vector, portable) << "trial " << trial;
    }
}

}  // namespace
}  // namespace brovik
