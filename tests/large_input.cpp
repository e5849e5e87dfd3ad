// More than 4 GiB through gzip and zlib: ISIZE wraps modulo 2^32 and Adler-32
// runs past 4 GiB. Needs about 16 GiB of memory and must run alone; CTest
// labels it "huge" (skip it with `ctest -LE huge`).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "brovik.h"
#include "brovik/adler32.h"
#include "brovik/crc.h"
#include "test_util.h"

namespace brovik {
namespace {

constexpr int64_t blockSize = int64_t{1} << 20;
constexpr int64_t hugeSize = (int64_t{1} << 32) + 1000003;

// The input is a function of the position, so it can be checked again after
// it has been freed: text blocks, each stamped with its own index.
void fillBlock(char* out, int64_t index, int64_t n) {
    static const std::string text = testing::textLike(blockSize, 5);
    std::memcpy(out, text.data(), static_cast<size_t>(n));
    for (int64_t k = 0; k + 8 <= n; k += 65536) std::memcpy(out + k, &index, 8);
}

std::string hugeInput() {
    std::string input(static_cast<size_t>(hugeSize), '\0');
    for (int64_t at = 0; at < hugeSize; at += blockSize)
        fillBlock(input.data() + at, at / blockSize, std::min(blockSize, hugeSize - at));
    return input;
}

bool matchesHugeInput(const std::string& decoded) {
    if (static_cast<int64_t>(decoded.size()) != hugeSize) return false;
    std::string expected(static_cast<size_t>(blockSize), '\0');
    for (int64_t at = 0; at < hugeSize; at += blockSize) {
        const int64_t n = std::min(blockSize, hugeSize - at);
        fillBlock(expected.data(), at / blockSize, n);
        if (std::memcmp(decoded.data() + at, expected.data(), static_cast<size_t>(n)) != 0) return false;
    }
    return true;
}

uint32_t readLittleEndian32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

uint32_t readBigEndian32(const std::string& s, size_t at) { return __builtin_bswap32(readLittleEndian32(s, at)); }

void roundTrip(CompressedDataFormat format, int64_t level) {
    std::string input = hugeInput();
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    const uint32_t zlibCrc = static_cast<uint32_t>(crc32_z(0, data, input.size()));
    const uint32_t zlibAdler = static_cast<uint32_t>(adler32_z(1, data, input.size()));
    if (format == dfZlib) {
        ASSERT_EQ(adler32Running(1, data, hugeSize), zlibAdler);
        ASSERT_EQ(adler32Portable(data, hugeSize), zlibAdler);
    } else {
        ASSERT_EQ(crc32Running(0, data, hugeSize), zlibCrc);
    }

    std::string packed = compress(input, level, format);
    input = std::string();  // keep the peak below 16 GiB
    packed.shrink_to_fit();
    const size_t n = packed.size();
    if (format == dfGzip) {
        EXPECT_EQ(readLittleEndian32(packed, n - 8), zlibCrc);
        EXPECT_EQ(readLittleEndian32(packed, n - 4), static_cast<uint32_t>(hugeSize));
    } else {
        EXPECT_EQ(readBigEndian32(packed, n - 4), zlibAdler);
    }
    EXPECT_TRUE(matchesHugeInput(uncompress(packed, format)));
}

TEST(HugeInput, GzipStored) { roundTrip(dfGzip, levelStore); }
TEST(HugeInput, GzipDefaultLevel) { roundTrip(dfGzip, levelDefault); }
TEST(HugeInput, ZlibStored) { roundTrip(dfZlib, levelStore); }
TEST(HugeInput, ZlibDefaultLevel) { roundTrip(dfZlib, levelDefault); }

}  // namespace
}  // namespace brovik
