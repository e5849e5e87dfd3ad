// compressBound is a true bound: no input, at any level and in any format,
// compresses to more. The inputs are the ones that push each block shape to
// its worst: incompressible data (stored), literals of 9-bit fixed codes just
// under the stored threshold, small inputs whose dynamic header outweighs
// them, and counts skewed enough for the code length limit to act.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

constexpr CompressedDataFormat formats[] = {dfDeflate, dfZlib, dfGzip};

void expectWithinBound(const std::string& input, const char* what) {
    const auto len = static_cast<int64_t>(input.size());
    for (int64_t level = levelHuffmanOnly; level <= levelBest; ++level) {
        for (CompressedDataFormat format : formats) {
            const auto size = static_cast<int64_t>(compress(input, level, format).size());
            ASSERT_LE(size, compressBound(len, level, format))
                << what << ", " << len << " bytes, level " << level << ", format " << int{format};
        }
    }
}

// Bytes 0x90 to 0xFF (9-bit fixed literal codes) in random order, with a
// repeat of `matchLen` bytes from `distance` back every `gap` bytes: just
// enough matched bytes to escape storing, so that nearly every byte costs 9
// bits (the levels' matchers find repeats of 5 and of 8 bytes).
std::string dearLiteralsWithSparseMatches(size_t len, size_t matchLen, size_t gap, size_t distance) {
    std::mt19937 engine(7);
    std::string s;
    while (s.size() < len) {
        if (s.size() >= distance + 16 && s.size() % gap == 0) {
            s += s.substr(s.size() - distance, matchLen);
            continue;
        }
        s.push_back(static_cast<char>(0x90 + engine() % 112));
    }
    s.resize(len);
    return s;
}

// Distinct byte values and one short match: the dynamic header, with a code
// length for each value, outweighs the data.
std::string distinctBytesAndOneMatch(size_t values) {
    std::string s;
    for (size_t i = 0; i < values; ++i) s.push_back(static_cast<char>(i * 37 + 11));
    return s + s.substr(0, 4);
}

// Byte value i occurs about Fibonacci(i) times, shuffled: a Huffman tree far
// deeper than 15 levels.
std::string fibonacciSkewed(uint32_t seed) {
    std::string s;
    uint64_t a = 1, b = 1;
    for (int value = 0; value < 26; ++value) {
        s.append(a, static_cast<char>(value * 9 + 1));
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::shuffle(s.begin(), s.end(), std::mt19937(seed));
    return s;
}

// Byte values of near equal counts, a few of them with counts of a Fibonacci
// tail: the literals cost nearly 8 bits each, and the tail makes the tree
// deeper than 15 levels, so the length limit moves codes while the code stays
// at its most expensive.
std::string uniformWithFibonacciTail(size_t len, uint32_t seed) {
    std::string s;
    uint64_t a = 1, b = 1;
    for (int value = 0; value < 12; ++value) {
        s.append(a, static_cast<char>(244 + value));
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::mt19937 engine(seed);
    while (s.size() < len) s.push_back(static_cast<char>(engine() % 244));
    std::shuffle(s.begin(), s.end(), engine);
    return s;
}

TEST(CompressBound, HoldsForTinyInputs) {
    std::mt19937 engine(1);
    for (size_t len = 0; len <= 64; ++len) {
        std::string random(len, '\0');
        for (char& c : random) c = static_cast<char>(engine());
        expectWithinBound(random, "random");
        expectWithinBound(std::string(len, '\xFF'), "one byte value");
    }
    for (size_t values : {3, 10, 50, 200, 250}) expectWithinBound(distinctBytesAndOneMatch(values), "distinct bytes");
}

TEST(CompressBound, HoldsForIncompressibleAndAdversarialInputs) {
    for (int64_t len : {100, 2047, 2048, 2049, 65535, 65536, 200000}) {
        expectWithinBound(testing::randomBytes(len, static_cast<uint64_t>(len)), "random");
    }
    for (size_t len : {1000, 2048, 2049, 60000})
        for (size_t matchLen : {5, 8})
            for (size_t gap : {60, 150})
                expectWithinBound(dearLiteralsWithSparseMatches(len, matchLen, gap, len < 40000 ? 280 : 32000),
                                  "dear literals");
    const std::string skewed = fibonacciSkewed(3);
    ASSERT_GT(skewed.size(), 200000u);
    expectWithinBound(skewed, "Fibonacci-skewed");
    for (size_t len : {3000, 70000, 300000}) expectWithinBound(uniformWithFibonacciTail(len, 4), "Fibonacci tail");
}

// Past the 4 MiB chunk: incompressible data in two chunks, at the levels
// whose matchers differ.
TEST(CompressBound, HoldsAcrossChunks) {
    const std::string random = testing::randomBytes((4 << 20) + 1000, 9);
    // A Huffman chunk ending inside a byte, then stored chunks that start there.
    const std::string textThenRandom = testing::textLike(4 << 20, 9) + random;
    for (const std::string* input : {&random, &textThenRandom}) {
        for (int64_t level : {levelHuffmanOnly, levelStore, levelFastest, levelDefault, levelBest}) {
            const auto size = static_cast<int64_t>(compress(*input, level, dfGzip).size());
            EXPECT_LE(size, compressBound(static_cast<int64_t>(input->size()), level, dfGzip))
                << input->size() << " bytes, level " << level;
        }
    }
}

// From 64 KiB on the bound is within 0.5% of the input and a constant: room
// for the output is not room for an eighth more.
TEST(CompressBound, IsTightFromSixtyFourKibibytesOn) {
    for (int64_t len : {int64_t{65536}, int64_t{1} << 20, int64_t{4} << 20, (int64_t{4} << 20) + 1,
                        (int64_t{10} << 20) + 7, int64_t{1} << 40}) {
        for (int64_t level = levelHuffmanOnly; level <= levelBest; ++level) {
            for (CompressedDataFormat format : formats) {
                EXPECT_LE(compressBound(len, level, format), len + len / 200 + 1024)
                    << len << " bytes, level " << level << ", format " << int{format};
            }
        }
    }
}

// Stored output is exactly what the bound counts for it.
TEST(CompressBound, StoredOutputMeetsItExactly) {
    for (int64_t len : {0, 1, 65535, 65536, 300000}) {
        const std::string data = testing::randomBytes(len, 5);
        for (CompressedDataFormat format : formats)
            EXPECT_EQ(static_cast<int64_t>(compress(data, levelStore, format).size()),
                      compressBound(len, levelStore, format))
                << len << " bytes, format " << int{format};
    }
}

TEST(CompressBound, RejectsWhatCompressRejects) {
    EXPECT_EQ(testing::messageOf([] { compressBound(10, 10, dfGzip); }), "Invalid compression level 10");
    EXPECT_EQ(testing::messageOf([] { compressBound(10, 6, dfDetect); }), "Invalid data format dfDetect");
    EXPECT_EQ(testing::messageOf([] { compressBound(-1, 6, dfZlib); }), "Invalid buffer length");
    EXPECT_EQ(testing::codeOf([] { compressBound(INT64_MAX, 6, dfGzip); }), ErrorCode::invalidArgument);
    // The largest lengths whose bound fits still get one, and it exceeds them.
    EXPECT_GT(compressBound(int64_t{1} << 60, 6, dfGzip), int64_t{1} << 60);
}

}  // namespace
}  // namespace brovik
