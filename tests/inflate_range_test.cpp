// Decoding a raw DEFLATE stream range by range, each starting with the
// window the one before it left, gives the whole stream's bytes and stops
// exactly where zlib sees the blocks begin.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brovik/errors.h"
#include "brovik/inflate_range.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::bytes;
using testing::messageOf;
using testing::textLike;

// Where each block of the raw stream `raw` begins, in bits: the first at 0,
// the others where zlib stops with Z_BLOCK.
std::vector<int64_t> zlibBlockBoundaries(const std::string& raw, int64_t outputSize) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    std::string out(static_cast<size_t>(outputSize) + 1, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    s.avail_in = static_cast<uInt>(raw.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    std::vector<int64_t> boundaries{0};
    int status;
    do {
        status = inflate(&s, Z_BLOCK);
        const int64_t bit = static_cast<int64_t>(s.total_in) * 8 - (s.data_type & 7);
        if ((s.data_type & 128) != 0 && (boundaries.empty() || boundaries.back() != bit)) boundaries.push_back(bit);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&s);
    return boundaries;
}

struct RangeCase {
    const char* name;
    int level;
    int strategy;
    int64_t rangeBits;  // the distance between stop bits
};

class InflateRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(InflateRangeTest, RangesChainToTheWholeStreamAndStopAtTheFirstBlockAtOrAfterTheStopBit) {
    const RangeCase& c = GetParam();
    const std::string data = textLike(3 << 20, 11) + std::string(70000, 'z') + textLike(1 << 20, 12);
    const std::string raw = testing::zlibDeflate(data, c.level, -15, c.strategy);
    const std::vector<int64_t> boundaries = zlibBlockBoundaries(raw, static_cast<int64_t>(data.size()));
    ASSERT_GT(boundaries.size(), 4u);

    std::string decoded;
    std::string window;
    int64_t bit = 0;
    bool finished = false;
    for (int64_t stop = c.rangeBits; !finished; stop += c.rangeBits) {
        const DecodedRange range = inflateRange(bytes(raw), static_cast<int64_t>(raw.size()), bit, stop, window);
        decoded += range.output;
        const std::string history = window + range.output;
        EXPECT_EQ(range.window, history.substr(history.size() - std::min<size_t>(history.size(), 32768)));
        // The first block header at or after both the stop bit and the
        // start, or else the end of the final block (which zlib may report
        // as a boundary too), in the stream's last byte.
        const auto next = std::find_if(boundaries.begin(), boundaries.end(),
                                       [&](int64_t b) { return b >= std::max(bit, stop); });
        finished = range.finalBlock;
        if (finished) {
            EXPECT_TRUE(next == boundaries.end() || *next == range.endBit);
            ASSERT_EQ((range.endBit + 7) / 8, static_cast<int64_t>(raw.size()));
        } else {
            ASSERT_TRUE(next != boundaries.end());
            ASSERT_EQ(range.endBit, *next) << "range from " << bit << " stopping at " << stop;
        }
        bit = range.endBit;
        window = range.window;
    }
    EXPECT_EQ(decoded, data);
}

INSTANTIATE_TEST_SUITE_P(Streams, InflateRangeTest,
                         ::testing::Values(RangeCase{"Level1", 1, Z_DEFAULT_STRATEGY, 1 << 20},
                                           RangeCase{"Level6", 6, Z_DEFAULT_STRATEGY, 3 << 19},
                                           RangeCase{"Level9SmallRanges", 9, Z_DEFAULT_STRATEGY, 40000},
                                           RangeCase{"FixedCodes", 6, Z_FIXED, 1 << 21},
                                           RangeCase{"Stored", 0, Z_DEFAULT_STRATEGY, 1 << 22},
                                           RangeCase{"Huffman", 6, Z_HUFFMAN_ONLY, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sample whose blocks all reach back into the output before them.
struct Sample {
    std::string data = textLike(1 << 20, 5);
    std::string raw = testing::zlibDeflate(data, 6, -15);
    std::vector<int64_t> boundaries = zlibBlockBoundaries(raw, static_cast<int64_t>(data.size()));
    int64_t len() const { return static_cast<int64_t>(raw.size()); }
};

TEST(InflateRange, AStartWithoutTheWindowFailsAsTheWholeStreamWould) {
    const Sample s;
    ASSERT_GT(s.boundaries.size(), 3u);
    const int64_t second = s.boundaries[1];
    EXPECT_EQ(messageOf([&] { inflateRange(bytes(s.raw), s.len(), second, noStopBit, {}); }),
              std::string(errors::invalidData.text));
    // With the first range's window the same start decodes the rest.
    const DecodedRange first = inflateRange(bytes(s.raw), s.len(), 0, 1, {});
    ASSERT_EQ(first.endBit, second);
    const DecodedRange rest = inflateRange(bytes(s.raw), s.len(), second, noStopBit, first.window);
    EXPECT_TRUE(rest.finalBlock);
    EXPECT_EQ(first.output + rest.output, s.data);
}

TEST(InflateRange, OutputPastTheLimitRaisesAndACutStreamFailsAtItsEnd) {
    const Sample s;
    EXPECT_EQ(messageOf([&] { inflateRange(bytes(s.raw), s.len(), 0, noStopBit, {}, 1000); }),
              std::string(errors::sizeLimitExceeded.text));
    EXPECT_EQ(inflateRange(bytes(s.raw), s.len(), 0, noStopBit, {}, static_cast<int64_t>(s.data.size())).output,
              s.data);
    EXPECT_EQ(messageOf([&] { inflateRange(bytes(s.raw), s.len() / 2, 0, noStopBit, {}); }),
              std::string(errors::endOfBuffer.text));
}

}  // namespace
}  // namespace brovik
