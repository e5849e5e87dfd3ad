// Constant DEFLATE tables (RFC 1951), the matcher's per-level tuning, the bit
// helpers shared by encoder and decoder.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace brovik {

inline constexpr std::array<uint16_t, 29> baseLengths = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};

inline constexpr std::array<uint8_t, 29> baseLengthsExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

inline constexpr std::array<uint16_t, 30> baseDistances = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

inline constexpr std::array<uint8_t, 30> baseDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The longest Huffman code DEFLATE allows, in bits.
inline constexpr int maxCodeLength = 15;

// Order in which a dynamic block header stores the code length code lengths.
inline constexpr std::array<uint8_t, 19> clclOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

inline constexpr std::array<uint8_t, 288> fixedLitLenCodeLengths = [] {
    std::array<uint8_t, 288> lengths{};
    for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return lengths;
}();

inline constexpr std::array<uint8_t, 30> fixedDistanceCodeLengths = [] {
    std::array<uint8_t, 30> lengths{};
    for (auto& length : lengths) length = 5;
    return lengths;
}();

// baseLengthIndices[length - 3]: the length code minus 257 of a match length.
inline constexpr std::array<uint8_t, 256> baseLengthIndices = [] {
    std::array<uint8_t, 256> indices{};
    for (int length = 3; length <= 258; ++length) {
        int code = 0;
        while (code + 1 < 29 && baseLengths[code + 1] <= length) ++code;
        indices[length - 3] = static_cast<uint8_t>(code);
    }
    return indices;
}();

// distanceCodes[i]: the distance code of distance i + 1; see distanceCodeIndex.
inline constexpr std::array<uint8_t, 256> distanceCodes = [] {
    std::array<uint8_t, 256> codes{};
    for (int i = 0; i < 256; ++i) {
        int code = 0;
        while (code + 1 < 30 && baseDistances[code + 1] <= i + 1) ++code;
        codes[i] = static_cast<uint8_t>(code);
    }
    return codes;
}();

// Tuning of the LZ77 matcher for one level: the match length after which
// the walk over candidates is cut to a quarter (good), the length that ends
// it (nice), and the most candidates it examines (chain). The matcher is
// greedy, so zlib's fourth column, the lazy-match length, has no place here.
struct LevelConfig {
    int64_t good;
    int64_t nice;
    int64_t chain;
};

inline constexpr std::array<LevelConfig, 10> configurationTable = {{
    {0, 0, 0},
    {4, 8, 4},
    {4, 16, 8},
    {4, 32, 32},
    {4, 16, 16},
    {8, 32, 32},
    {8, 128, 128},
    {8, 256, 256},
    {32, 258, 1024},
    {32, 258, 4096},
}};

constexpr uint16_t reverseBits(uint16_t value) {
    uint32_t v = value;
    v = ((v >> 1) & 0x5555) | ((v & 0x5555) << 1);
    v = ((v >> 2) & 0x3333) | ((v & 0x3333) << 2);
    v = ((v >> 4) & 0x0F0F) | ((v & 0x0F0F) << 4);
    v = ((v >> 8) & 0x00FF) | ((v & 0x00FF) << 8);
    return static_cast<uint16_t>(v);
}

// One 256-entry table serves all distances: above 256 the code of d is 14 more
// than the code of ((d - 1) >> 7) + 1.
constexpr uint8_t distanceCodeIndex(uint16_t distanceMinusOne) {
    return distanceMinusOne < 256 ? distanceCodes[distanceMinusOne]
                                  : static_cast<uint8_t>(distanceCodes[distanceMinusOne >> 7] + 14);
}

constexpr uint16_t repeatBits(uint8_t value) { return static_cast<uint16_t>(value | (value << 8)); }

// Unaligned little-endian loads and stores (x86-64 is little-endian).
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace brovik
