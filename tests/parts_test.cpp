// Parts of one input compressed apart, in any order, and placed at their bit
// offsets give exactly the bytes of compress of the whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::messageOf;
using testing::randomBytes;
using testing::repetitiveText;
using testing::textLike;

constexpr int64_t mib = 1 << 20;

// Six chunks: text and incompressible (stored) ones in turn, so that stored
// blocks land at every bit position, and a short last one.
const std::string& mixedInput() {
    static const std::string input = repetitiveText(4 * mib, 1) + randomBytes(4 * mib, 2) +
                                     repetitiveText(4 * mib, 3) + randomBytes(4 * mib, 4) +
                                     repetitiveText(4 * mib, 5) + textLike(1500, 6);
    return input;
}

// Chunks per part, summing to the input's six: 1 to 7 parts, of unequal
// sizes, some empty.
const std::vector<std::vector<int64_t>> splits = {
    {6}, {2, 4}, {1, 0, 5}, {2, 1, 2, 1}, {1, 1, 0, 1, 3}, {0, 1, 2, 1, 1, 1}, {1, 1, 0, 1, 1, 1, 1},
};

// Compresses the parts in a shuffled order, places them in another and ORs
// the seam bytes, as separate processes would.
std::string joinedParts(const std::string& input, const std::vector<int64_t>& chunksPerPart, int64_t level,
                        CompressedDataFormat format, const CompressOptions& options, uint32_t seed) {
    const int64_t chunk = options.optimalLevel != 0 ? partChunkSize : partChunkSizeOf(level);
    const auto total = static_cast<int64_t>(input.size());
    std::vector<int64_t> starts;
    int64_t start = 0;
    for (int64_t chunks : chunksPerPart) {
        starts.push_back(std::min(start, total));
        start += chunks * chunk;
    }
    const size_t n = chunksPerPart.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<CompressedPart> parts(n);
    for (size_t i : order) {
        const int64_t end = i + 1 < n ? starts[i + 1] : total;
        parts[i] = compressPart(testing::bytes(input) + starts[i], end - starts[i], level, format, i + 1 == n, options);
    }
    // The exclusive prefix of the bit runs, and the whole.
    std::vector<PartBits> before(n);
    PartBits run;
    for (size_t i = 0; i < n; ++i) {
        before[i] = run;
        run = joinPartBits(run, partBits(parts[i]));
    }
    std::string blocks(static_cast<size_t>((run.bits[0] + 7) / 8), '\0');
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
        const PlacedPart placed = placePart(parts[i], before[i].bits[0]);
        for (size_t b = 0; b < placed.bytes.size(); ++b) blocks[static_cast<size_t>(placed.offset) + b] |= placed.bytes[b];
    }
    uint32_t checksum = parts[0].checksum;
    int64_t length = parts[0].length;
    for (size_t i = 1; i < n; ++i) {
        checksum = combinePartChecksums(format, checksum, parts[i].checksum, parts[i].length);
        length += parts[i].length;
    }
    return containerHeader(format) + blocks + containerTrailer(format, checksum, length);
}

constexpr CompressedDataFormat formats[] = {dfDeflate, dfZlib, dfGzip};

TEST(CompressParts, AnySplitInAnyOrderGivesTheBytesOfCompressAtEveryLevelAndFormat) {
    const std::string& input = mixedInput();
    const CompressOptions options{.threads = 4};
    size_t turn = 0;
    for (int64_t level = levelHuffmanOnly; level <= levelBest; ++level) {
        for (CompressedDataFormat format : formats) {
            const std::string whole =
                compress(testing::bytes(input), static_cast<int64_t>(input.size()), level, format, options);
            // Every split in turn, so that each meets many levels and formats.
            for (int k = 0; k < 2; ++k, ++turn) {
                const std::vector<int64_t>& split = splits[turn % splits.size()];
                SCOPED_TRACE("level " + std::to_string(level) + " format " + std::to_string(format) + " parts " +
                             std::to_string(split.size()));
                EXPECT_TRUE(joinedParts(input, split, level, format, options, static_cast<uint32_t>(turn)) == whole);
            }
        }
    }
}

TEST(CompressParts, NearOptimalLevel) {
    const std::string input = mixedInput().substr(0, 2 * partChunkSize + 700);
    const CompressOptions options{.threads = 3, .optimalLevel = 10};
    const std::string whole = compress(testing::bytes(input), static_cast<int64_t>(input.size()), levelBest, dfGzip,
                                       options);
    EXPECT_TRUE(joinedParts(input, {1, 0, 2}, levelBest, dfGzip, options, 5) == whole);
}

// Inputs at the chunk boundaries, the whole in the last part after empty
// ones, and the empty input, whose one part is its final block.
TEST(CompressParts, InputsAtChunkBoundaries) {
    const std::string text = repetitiveText(4 * mib + 1, 8);
    const std::vector<std::string> inputs = {"", "a", text.substr(0, 4 * mib - 1), text.substr(0, 4 * mib), text};
    const std::vector<std::vector<int64_t>> cuts = {{1}, {0, 0, 2}, {1, 1}};
    for (const std::string& input : inputs) {
        for (int64_t level : {levelStore, levelFastest, levelDefault, levelBest}) {
            const std::string whole = compress(testing::bytes(input), static_cast<int64_t>(input.size()), level, dfGzip);
            for (const auto& cut : cuts) {
                const int64_t chunk = partChunkSizeOf(level);
                // A split whose last part would be empty is not one: the
                // input's end must be in the last part.
                const int64_t beforeLast = std::accumulate(cut.begin(), cut.end() - 1, int64_t{0}) * chunk;
                if (beforeLast >= static_cast<int64_t>(input.size()) && !input.empty()) continue;
                SCOPED_TRACE("size " + std::to_string(input.size()) + " level " + std::to_string(level));
                EXPECT_TRUE(joinedParts(input, cut, level, dfGzip, {}, 3) == whole);
            }
        }
    }
}

TEST(CompressParts, PlacementStatesTheSeamBytes) {
    const std::string input = textLike(5000, 9);
    const CompressedPart part = compressPart(testing::bytes(input), 5000, 6, dfDeflate, true);
    ASSERT_GT(part.bitLength, 16);
    for (int64_t start : {0, 3, 8, 13, 64 + 7}) {
        const PlacedPart placed = placePart(part, start);
        SCOPED_TRACE(start);
        EXPECT_EQ(placed.offset, start / 8);
        EXPECT_EQ(placed.sharesFirstByte, start % 8 != 0);
        EXPECT_EQ(placed.sharesLastByte, (start + part.bitLength) % 8 != 0);
        EXPECT_EQ(static_cast<int64_t>(placed.bytes.size()), (start % 8 + part.bitLength + 7) / 8);
        // The neighbours' bits in the seam bytes are left clear.
        EXPECT_EQ(static_cast<uint8_t>(placed.bytes.front()) & ((1 << (start % 8)) - 1), 0);
    }
    const CompressedPart empty = compressPart(testing::bytes(input), 0, 6, dfDeflate, false);
    EXPECT_EQ(empty.bitLength, 0);
    EXPECT_TRUE(placePart(empty, 11).bytes.empty());
}

TEST(CompressParts, BadArgumentsRaise) {
    const std::string input(partChunkSize + 10, 'x');
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"a part that is not whole chunks, not last",
         [&] { compressPart(testing::bytes(input), partChunkSize + 10, 6, dfGzip, false); }, "Invalid part length"},
        {"level 0 parts are whole stored chunks",
         [&] { compressPart(testing::bytes(input), partChunkSize, levelStore, dfGzip, false); }, "Invalid part length"},
        {"a bad level", [&] { compressPart(testing::bytes(input), 10, 10, dfGzip, true); },
         "Invalid compression level 10"},
        {"dfDetect", [&] { compressPart(testing::bytes(input), 10, 6, dfDetect, true); },
         "Invalid data format dfDetect"},
        {"a bad thread count", [&] { compressPart(testing::bytes(input), 10, 6, dfGzip, true, {.threads = -1}); },
         "Invalid thread count"},
        {"a negative start", [&] { placePart(CompressedPart{}, -1); }, "Invalid buffer length"},
        {"header for dfDetect", [&] { containerHeader(dfDetect); }, "Invalid data format dfDetect"},
        {"a negative length", [&] { combinePartChecksums(dfGzip, 0, 0, -1); }, "Invalid buffer length"},
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf(c.call), c.message) << c.what;
}

}  // namespace
}  // namespace brovik
