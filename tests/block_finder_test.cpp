// The block finder finds every dynamic and stored block start that encoders
// write, at its exact bit offset, and refuses almost every other offset.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <set>
#include <string>
#include <vector>

#include "brovik.h"
#include "brovik/block_finder.h"
#include "brovik/block_finder_simd.h"
#include "brovik/cpu.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::bytes;

// The bit offset of every block's header, as zlib's inflate stops before
// each one.
std::vector<int64_t> blockStarts(const std::string& stream, size_t outputSize) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out(outputSize + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    std::vector<int64_t> starts = {0};
    for (;;) {
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END) break;
        EXPECT_EQ(rc, Z_OK);
        if (rc != Z_OK) break;
        if ((z.data_type & 128) && !(z.data_type & 64))
            starts.push_back(static_cast<int64_t>(z.total_in) * 8 - (z.data_type & 7));
    }
    inflateEnd(&z);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

// The block type at a bit offset, and whether it is the final block.
int blockType(const std::string& stream, int64_t bit) {
    const auto byte = static_cast<size_t>(bit / 8);
    const uint32_t word = static_cast<uint8_t>(stream[byte]) |
                          (byte + 1 < stream.size() ? static_cast<uint8_t>(stream[byte + 1]) << 8 : 0);
    return static_cast<int>(word >> (bit % 8) & 7);  // BFINAL in bit 0, BTYPE above
}

struct Stream {
    std::string name;
    std::string packed;
    size_t outputSize;
};

std::vector<Stream> streams() {
    const std::string text = testing::textLike(400000, 3);
    const std::string mixed = testing::textLike(100000, 4) + testing::randomBytes(150000, 5) + testing::textLike(90000, 6);
    std::vector<Stream> all;
    for (const std::string* data : {&text, &mixed}) {
        for (int level : {1, 6, 9})
            all.push_back({"zlib " + std::to_string(level), testing::zlibDeflate(*data, level, -15), data->size()});
        all.push_back({"zlib memLevel 1", testing::zlibDeflate(*data, 6, -15, Z_DEFAULT_STRATEGY, nullptr, 1), data->size()});
        all.push_back({"zlib huffman only", testing::zlibDeflate(*data, 6, -15, Z_HUFFMAN_ONLY, nullptr, 8), data->size()});
        all.push_back({"zlib stored", testing::zlibDeflate(*data, 0, -15, Z_DEFAULT_STRATEGY, nullptr, 8), data->size()});
        for (int64_t level : {-2, 1, 4, 6, 9})
            all.push_back({"brovik " + std::to_string(level), compress(*data, level, dfDeflate), data->size()});
    }
    return all;
}

TEST(BlockFinder, FindsEveryDynamicAndStoredBlockStart) {
    for (const Stream& s : streams()) {
        SCOPED_TRACE(s.name);
        const auto len = static_cast<int64_t>(s.packed.size());
        const std::vector<int64_t> found = findBlockCandidates(bytes(s.packed), len, 0, len * 8);
        const std::set<int64_t> candidates(found.begin(), found.end());
        int checked = 0;
        for (int64_t start : blockStarts(s.packed, s.outputSize)) {
            const int type = blockType(s.packed, start);
            if (type != 4 && type != 0) continue;  // final blocks and fixed codes are not sought
            EXPECT_TRUE(candidates.count(start)) << "block at bit " << start << " of type " << type;
            ++checked;
        }
        // Far fewer candidates than bits: the tests refuse nearly every offset.
        EXPECT_LT(found.size(), static_cast<size_t>(checked) * 4 + static_cast<size_t>(len) / 64);
    }
}

// The search looks at whole words of offsets at a time; it must give exactly
// the offsets that the one-offset tests accept, whatever the range's ends,
// on compressed data, on random bytes (where stored lengths match by chance
// when planted) and at the input's last bytes.
TEST(BlockFinder, SearchGivesExactlyTheOffsetsTheTestsAccept) {
    std::vector<std::string> inputs;
    for (const Stream& s : streams()) inputs.push_back(s.packed.substr(0, 60000));
    std::string planted = testing::randomBytes(20000, 9);
    for (size_t at = 100; at + 4 < planted.size(); at += 997) {
        planted[at + 2] = static_cast<char>(~planted[at]);
        planted[at + 3] = static_cast<char>(~planted[at + 1]);
        planted[at + 1] = 0;  // a LEN below 256 keeps the block inside the input
    }
    inputs.push_back(planted);
    inputs.push_back(testing::fromHex("00 05 00 FA FF") + std::string(5, 'x'));
    for (const std::string& input : inputs) {
        const auto len = static_cast<int64_t>(input.size());
        const uint8_t* src = bytes(input);
        std::vector<int64_t> expected;
        for (int64_t bit = 0; bit < len * 8; ++bit)
            if (dynamicBlockCandidate(src, len, bit) || storedBlockCandidate(src, len, bit)) expected.push_back(bit);
        EXPECT_EQ(findBlockCandidates(src, len, 0, len * 8), expected);
        for (const auto& [from, to] : {std::pair<int64_t, int64_t>{3, len * 8 - 5}, {len * 4 + 7, len * 8},
                                       {len * 8 - 300, len * 8 - 1}, {13, 13 + 61}}) {
            std::vector<int64_t> inRange;
            for (int64_t bit : expected)
                if (bit >= std::max<int64_t>(0, from) && bit < to) inRange.push_back(bit);
            EXPECT_EQ(findBlockCandidates(src, len, std::max<int64_t>(0, from), to), inRange)
                << "from " << from << " to " << to;
        }
    }
}

// The wide step must mark exactly the offsets the portable one does, on
// random bytes (where complete code-length codes with HCLEN up to 19 occur
// by chance) and on compressed streams.
TEST(BlockFinder, WideHeaderStepMarksTheSameOffsetsAsThePortableOne) {
    if (!processorFeatures().avx512vbmi) {
        GTEST_SKIP() << "no AVX-512 VBMI here";
    }
    std::vector<std::string> inputs = {testing::randomBytes(300000, 21)};
    for (const Stream& s : streams()) inputs.push_back(s.packed.substr(0, 100000));
    for (const std::string& input : inputs) {
        const uint8_t* src = bytes(input);
        int64_t marked = 0;
        for (size_t at = 0; at + headerStepReach <= input.size(); at += 8) {
            const uint64_t portable = dynamicHeaderOffsets(src + at);
            ASSERT_EQ(dynamicHeaderOffsetsAvx512(src + at), portable) << "64 offsets from byte " << at;
            marked += std::popcount(portable);
        }
        if (input.size() == 300000) {
            EXPECT_GT(marked, 0);  // the comparison saw offsets that pass
        }
    }
}

TEST(BlockFinder, RefusesHeadersTheDecoderWouldNotStart) {
    testing::TestBits final;
    final.put(1, 1);  // BFINAL
    final.put(2, 2);
    final.put(0, 14);
    testing::TestBits fixed;
    fixed.put(0, 1);
    fixed.put(1, 2);
    fixed.put(0, 14);
    testing::TestBits tooManyLiterals;
    tooManyLiterals.put(0, 1);
    tooManyLiterals.put(2, 2);
    tooManyLiterals.put(30, 5);
    tooManyLiterals.put(0, 12);
    testing::TestBits incompleteCodeLengths;  // four code-length codes of length 3 only
    incompleteCodeLengths.put(0, 1);
    incompleteCodeLengths.put(2, 2);
    incompleteCodeLengths.put(0, 5);
    incompleteCodeLengths.put(0, 5);
    incompleteCodeLengths.put(0, 4);
    for (int i = 0; i < 4; ++i) incompleteCodeLengths.put(3, 3);
    for (const testing::TestBits* header : {&final, &fixed, &tooManyLiterals, &incompleteCodeLengths}) {
        std::string padded = header->bytes + std::string(64, '\0');
        EXPECT_FALSE(dynamicBlockCandidate(bytes(padded), static_cast<int64_t>(padded.size()), 0));
    }
    const std::string storedBad = testing::fromHex("00 05 00 FA FE") + std::string(5, 'x');
    EXPECT_FALSE(storedBlockCandidate(bytes(storedBad), static_cast<int64_t>(storedBad.size()), 0));
    const std::string storedGood = testing::fromHex("00 05 00 FA FF") + std::string(5, 'x');
    EXPECT_TRUE(storedBlockCandidate(bytes(storedGood), static_cast<int64_t>(storedGood.size()), 0));
    // Its bytes must be in the input.
    EXPECT_FALSE(storedBlockCandidate(bytes(storedGood), static_cast<int64_t>(storedGood.size()) - 1, 0));
}

}  // namespace
}  // namespace brovik
