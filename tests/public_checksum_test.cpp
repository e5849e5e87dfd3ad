// The public checksums against zlib's crc32_z and adler32_z: whole buffers
// from 0 bytes to several MiB, and the same buffers in pieces with the
// running value passed on.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

// Draws buffers from fixed seeds, takes the expected values from one zlib call over the whole
// buffer, and compares them with the library called once or in pieces. CRC-32 starts from 0 and
// Adler-32 from 1, and each further piece is given the result of the piece before it, in buffer
// order. The last test states its expected values as constants and covers empty input, a single
// byte and negative lengths.
std::vector<uint8_t> randomData(size_t n, uint32_t seed) {
    std::mt19937 engine(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(engine());
    return bytes;
}

uint32_t zlibCrc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(::crc32_z(0, p, n)); }
uint32_t zlibAdler(const uint8_t* p, size_t n) { return static_cast<uint32_t>(::adler32_z(1, p, n)); }

TEST(PublicChecksums, MatchZlibFromEmptyToSeveralMebibytes) {
    // The longest length is 5 MiB + 7 and the largest offset 7, so reads end at 5 MiB + 14, inside
    // the 64 spare bytes.
    const std::vector<uint8_t> data = randomData((5 << 20) + 64, 11);
    std::vector<int64_t> lengths;
    for (int64_t len = 0; len <= 300; ++len) lengths.push_back(len);
    // 5552 is the most bytes Adler-32 can add up in 32 bits before it must reduce modulo 65521, so
    // its neighbours are tested too.
    for (int64_t len : {4095, 4096, 4097, 5551, 5552, 5553, 65535, 65536, 65537, (1 << 20) + 13, (5 << 20) + 7})
        lengths.push_back(len);
    for (int64_t offset : {0, 1, 7}) {
        const uint8_t* p = data.data() + offset;
        for (int64_t len : lengths) {
            const auto n = static_cast<size_t>(len);
            ASSERT_EQ(crc32(0, p, len), zlibCrc(p, n)) << "offset " << offset << " length " << len;
            ASSERT_EQ(adler32(1, p, len), zlibAdler(p, n)) << "offset " << offset << " length " << len;
        }
    }
    // Long runs of 0xFF push Adler-32's unreduced sums to their highest.
    const std::vector<uint8_t> ones((3 << 20) + 5, 0xFF);
    EXPECT_EQ(adler32(1, ones.data(), static_cast<int64_t>(ones.size())), zlibAdler(ones.data(), ones.size()));
    EXPECT_EQ(crc32(0, ones.data(), static_cast<int64_t>(ones.size())), zlibCrc(ones.data(), ones.size()));
}

// Split at every kind of point, and in many pieces of random sizes: the
// running value carries the checksum across calls on every path.
TEST(PublicChecksums, RunningValuesAcrossSplitCalls) {
    const std::vector<uint8_t> data = randomData((2 << 20) + 333, 12);
    const auto len = static_cast<int64_t>(data.size());
    const uint32_t wholeCrc = zlibCrc(data.data(), data.size());
    const uint32_t wholeAdler = zlibAdler(data.data(), data.size());
    for (int64_t split : {int64_t{0}, int64_t{1}, int64_t{15}, int64_t{64}, int64_t{127}, int64_t{5552},
                          int64_t{65536}, len - 1, len}) {
        SCOPED_TRACE(split);
        const uint8_t* p = data.data();
        // Splits at 0 and at len make one of the two calls empty; that call must hand the running
        // value through untouched.
        EXPECT_EQ(crc32(crc32(0, p, split), p + split, len - split), wholeCrc);
        EXPECT_EQ(adler32(adler32(1, p, split), p + split, len - split), wholeAdler);
    }
    std::mt19937 engine(13);
    for (int64_t largest : {int64_t{40}, int64_t{300}, int64_t{9000}, int64_t{200000}}) {
        SCOPED_TRACE(largest);
        uint32_t crc = 0, adler = 1;
        for (int64_t pos = 0; pos < len;) {
            // The remainder runs from 0 to largest, so empty pieces occur too; they leave pos
            // where it is, and min trims the last piece to the buffer's end.
            const int64_t n = std::min<int64_t>(len - pos, static_cast<int64_t>(engine() % (largest + 1)));
            crc = crc32(crc, data.data() + pos, n);
            adler = adler32(adler, data.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(crc, wholeCrc);
        EXPECT_EQ(adler, wholeAdler);
    }
}

TEST(PublicChecksums, StartValuesAndBadLengths) {
    const uint8_t byte = 'a';
    EXPECT_EQ(crc32(0, nullptr, 0), 0u);
    EXPECT_EQ(adler32(1, nullptr, 0), 1u);
    EXPECT_EQ(crc32(0x12345678, &byte, 0), 0x12345678u);
    EXPECT_EQ(adler32(0x00620062, &byte, 0), 0x00620062u);
    // The letter a is 97: the low sum is 1 + 97 = 98 and the high sum 0 + 98 = 98, which is 0x62
    // in both halves.
    EXPECT_EQ(adler32(1, &byte, 1), 0x00620062u);
    EXPECT_EQ(crc32(0, &byte, 1), 0xE8B7BE43u);
    for (int64_t len : {int64_t{-1}, INT64_MIN}) {
        // Converted to size_t unchecked, -1 would become the largest possible size, so a negative
        // length must raise before the buffer is read.
        EXPECT_EQ(testing::messageOf([&] { crc32(0, &byte, len); }), "Invalid buffer length");
        EXPECT_EQ(testing::codeOf([&] { adler32(1, &byte, len); }), ErrorCode::invalidArgument);
    }
}

}  // namespace
}  // namespace brovik
