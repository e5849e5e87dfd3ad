/*
 * Tests the bit writer, whose position (bytePos, bitPos) lives apart from the string it fills.
 * addBits grows that string ahead of the position with zero bytes, so the tests check the
 * position, the written prefix and often the padding too. Hand-worked cases come first, then
 * random sequences are compared with a simple model.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "brovik/bitstreams.h"
#include "brovik/common.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::fromHex;

std::string written(const BitWriter& w, const std::string& dst) {
    // A partly filled last byte counts as written; the padding after it is cut off.
    return dst.substr(0, static_cast<size_t>(w.bytePos + (w.bitPos != 0)));
}

TEST(BitWriter, PacksLeastSignificantBitFirst) {
    std::string dst;
    BitWriter w;
    addBits(w, dst, 5, 3);
    addBits(w, dst, 0x3F, 6);
    // 5 fills bits 0 to 2 and six ones follow from bit 3: 5 + (0x3F << 3) = 0x1FD, low byte first.
    // Nine bits leave the position at byte 1, bit 1.
    EXPECT_EQ(written(w, dst), fromHex("FD 01"));
    EXPECT_EQ(w.bytePos, 1);
    EXPECT_EQ(w.bitPos, 1);
    EXPECT_EQ(dst.size(), 8u);
}

TEST(BitWriter, IgnoresValueBitsAboveCount) {
    std::string dst;
    BitWriter w;
    addBits(w, dst, 0xFF, 4);
    EXPECT_EQ(w.bytePos, 0);
    EXPECT_EQ(w.bitPos, 4);
    EXPECT_EQ(dst, std::string(1, '\x0F') + std::string(7, '\0'));
}

TEST(BitWriter, ZeroBitsKeepPositionAndBits) {
    std::string dst;
    BitWriter w;
    addBits(w, dst, 0x5, 3);
    const std::string before = dst;
    // A width of zero must drop even an all-ones value, or stray bits would mix with later ones.
    addBits(w, dst, 0xFFFFFFFF, 0);
    EXPECT_EQ(w.bytePos, 0);
    EXPECT_EQ(w.bitPos, 3);
    EXPECT_EQ(dst, before);
}

TEST(BitWriter, ThirtyTwoBitsAtBitSevenSpanFiveBytes) {
    std::string dst;
    BitWriter w;
    addBits(w, dst, 0, 7);
    // 7 + 32 = 39 bits, which end at byte 4, bit 7. The first byte gets just its top bit, the last
    // one its low seven.
    addBits(w, dst, 0xFFFFFFFF, 32);
    EXPECT_EQ(w.bytePos, 4);
    EXPECT_EQ(w.bitPos, 7);
    EXPECT_EQ(written(w, dst), fromHex("80 FF FF FF 7F"));
    EXPECT_EQ(dst.substr(5), std::string(dst.size() - 5, '\0'));
}

TEST(BitWriter, AppendsAfterExistingHeaderWithoutTouchingIt) {
    std::string dst = fromHex("78 9C");
    BitWriter w{2, 0};
    addBits(w, dst, 0xABCD, 16);
    // Doubling 2 gives only 4, too short for eight bytes at position 2, so the length becomes 2 +
    // 8 = 10.
    EXPECT_EQ(dst.size(), 10u);
    EXPECT_EQ(dst, fromHex("78 9C CD AB 00 00 00 00 00 00"));
}

TEST(BitWriter, GrowsByDoublingWhenEightBytesNoLongerFit) {
    std::string dst;
    BitWriter w;
    std::vector<size_t> sizes;
    for (int i = 0; i < 10; ++i) {
        addBits(w, dst, 0xA5, 8);
        // Each call writes one whole byte, so entry i is the length after a write at bytePos i.
        sizes.push_back(dst.size());
    }
    // Growth happens when bytePos + 7 reaches the length: at bytePos 0, 1 and 9.
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 16, 16, 16, 16, 16, 16, 16, 16, 32}));
    EXPECT_EQ(written(w, dst), std::string(10, '\xA5'));
}

TEST(BitWriter, AddBytesNeedsByteBoundaryAndLeavesStateOnFailure) {
    const std::string src = "hello";
    std::string dst;
    BitWriter w;
    addBits(w, dst, 0x7, 3);
    const std::string before = dst;
    try {
        addBytes(w, dst, testing::bytes(src), 0, 5);
        FAIL() << "expected BrovikError";
    } catch (const BrovikError& e) {
        EXPECT_STREQ(e.what(), "Must be at a byte boundary");
    }
    // The snapshot shows that the failed call neither grew nor changed the string.
    EXPECT_EQ(dst, before);
    EXPECT_EQ(w.bytePos, 0);
    EXPECT_EQ(w.bitPos, 3);
}

TEST(BitWriter, AddBytesExtendsExactlyAndBitsContinueAfterThem) {
    const std::string src = "xhello";
    std::string dst = "H";
    BitWriter w{1, 0};
    addBytes(w, dst, testing::bytes(src), 1, 5);
    // Offset 1 skips the x. Unlike addBits, addBytes leaves no padding behind its bytes, so the
    // whole string can be compared.
    EXPECT_EQ(dst, "Hhello");
    EXPECT_EQ(w.bytePos, 6);
    addBits(w, dst, 0x3, 2);
    EXPECT_EQ(written(w, dst), "Hhello\x03");
}

TEST(BitWriter, SkipToByteBoundary) {
    std::string dst;
    BitWriter w;
    // On a boundary the skip must not move, or it would insert an empty byte.
    skipRemainingBitsInCurrentByte(w);
    EXPECT_EQ(w.bytePos, 0);
    EXPECT_EQ(w.bitPos, 0);
    addBits(w, dst, 0x1F, 5);
    skipRemainingBitsInCurrentByte(w);
    EXPECT_EQ(w.bytePos, 1);
    EXPECT_EQ(w.bitPos, 0);
    addBits(w, dst, 0x1, 1);
    EXPECT_EQ(written(w, dst), fromHex("1F 01"));
}

// Random value/width sequences against a one-bit-at-a-time model.
TEST(BitWriter, MatchesBitByBitModel) {
    // The fixed seed makes a failing sequence repeatable.
    std::mt19937_64 rng(42);
    for (int round = 0; round < 20; ++round) {
        std::string dst;
        BitWriter w;
        std::vector<bool> model;
        const int calls = 1 + static_cast<int>(rng() % 500);
        for (int i = 0; i < calls; ++i) {
            // Widths run from 0 to 32 inclusive. The value is not cut to the width, so excess high
            // bits are exercised as well.
            const auto numBits = static_cast<int64_t>(rng() % 33);
            const auto value = static_cast<uint32_t>(rng());
            addBits(w, dst, value, numBits);
            for (int64_t b = 0; b < numBits; ++b) model.push_back((value >> b) & 1);
        }
        ASSERT_EQ(w.bytePos * 8 + w.bitPos, static_cast<int64_t>(model.size()));
        // Rounds up to whole bytes: 9 bits need (9 + 7) / 8 = 2.
        std::string expected((model.size() + 7) / 8, '\0');
        for (size_t b = 0; b < model.size(); ++b)
            if (model[b]) expected[b / 8] = static_cast<char>(expected[b / 8] | (1 << (b % 8)));
        ASSERT_EQ(written(w, dst), expected);
        // Nothing beyond the stream may be set: later appends OR into it.
        ASSERT_EQ(dst.substr(expected.size()), std::string(dst.size() - expected.size(), '\0'));
    }
}

}  // namespace
}  // namespace brovik
