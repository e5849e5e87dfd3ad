// One raw DEFLATE stream decoded in slices, each from where the one before
// ended with the window it handed on, gives the bytes of the whole; Brovik's
// chunks decode without a window.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::messageOf;
using testing::randomBytes;
using testing::textLike;

// Text, an incompressible chunk (stored blocks) and text again.
const std::string& mixedInput() {
    static const std::string input =
        textLike(partChunkSize, 1) + randomBytes(partChunkSize, 2) + textLike(partChunkSize / 2, 3);
    return input;
}

// zlib's raw DEFLATE at level 6: every block reaches back into the one before.
std::string zlibDeflate(const std::string& input) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The stream cut into `slices` equal spans of bits, decoded in turn.
std::string decodedInSlices(const std::string& stream, int slices) {
    const auto* src = testing::bytes(stream);
    const auto len = static_cast<int64_t>(stream.size());
    std::string output;
    std::string window;
    int64_t start = 0;
    for (int k = 0; k < slices; ++k) {
        const int64_t stop = k + 1 == slices ? toFinalBlock : len * 8 * (k + 1) / slices;
        DecodedSlice slice = uncompressSlice(src, len, start, stop, window);
        output += slice.output;
        window = slice.window;
        start = slice.endBit;
        EXPECT_EQ(slice.finalBlock, k + 1 == slices);
        if (slice.finalBlock) break;
    }
    return output;
}

TEST(DecodeSlices, SlicesWithTheWindowHandedOnGiveTheWhole) {
    const std::string& input = mixedInput();
    const std::string streams[] = {compress(input, 6, dfDeflate), zlibDeflate(input)};
    for (const std::string& stream : streams)
        for (int slices : {1, 2, 5}) EXPECT_TRUE(decodedInSlices(stream, slices) == input) << slices << " slices";
}

TEST(DecodeSlices, BrovikChunksDecodeWithoutAWindow) {
    const std::string& input = mixedInput();
    const std::string stream = compress(input, 6, dfDeflate);
    const auto* src = testing::bytes(stream);
    const auto len = static_cast<int64_t>(stream.size());
    // The second chunk starts where the first one's blocks end.
    const int64_t second = compressPart(testing::bytes(input), partChunkSize, 6, dfDeflate, false).bitLength;
    const std::vector<int64_t> candidates = blockStartCandidates(src, len, second - 100, second + 100);
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), second), candidates.end());
    const DecodedSlice rest = uncompressSlice(src, len, second, toFinalBlock);
    EXPECT_TRUE(rest.finalBlock);
    EXPECT_TRUE(rest.output == input.substr(partChunkSize));
    // zlib's blocks reach back: without the window the same kind of start fails.
    const std::string dependent = zlibDeflate(textLike(1 << 20, 4));
    const DecodedSlice first = uncompressSlice(testing::bytes(dependent), static_cast<int64_t>(dependent.size()), 0,
                                               static_cast<int64_t>(dependent.size()) * 4);
    ASSERT_FALSE(first.finalBlock);
    EXPECT_NE(messageOf([&] {
                  uncompressSlice(testing::bytes(dependent), static_cast<int64_t>(dependent.size()), first.endBit,
                                  toFinalBlock);
              }),
              "no error");
}

TEST(DecodeSlices, BadRangesRaise) {
    const std::string stream = compress(std::string("abc"), 6, dfDeflate);
    const auto* src = testing::bytes(stream);
    EXPECT_EQ(messageOf([&] { uncompressSlice(src, 3, -1, toFinalBlock); }), "Invalid buffer length");
    EXPECT_EQ(messageOf([&] { uncompressSlice(src, 3, 25, toFinalBlock); }), "Invalid buffer length");
    EXPECT_EQ(messageOf([&] { blockStartCandidates(src, -1, 0, 8); }), "Invalid buffer length");
}

}  // namespace
}  // namespace brovik
