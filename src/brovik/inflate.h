// The DEFLATE decoder (RFC 1951).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "brovik/bitstreams.h"
#include "brovik/internal.h"

namespace brovik {

constexpr uint16_t invalidSymbol = 0xFFFF;
constexpr int fastBits = 9;

struct HuffmanTable {
    std::array<uint16_t, 16> firstCode;
    std::array<uint16_t, 16> firstSymbol;
    std::array<uint32_t, 16> codeLimit;
    std::array<uint16_t, 288> symbols;
    // (length << 9) | symbol for every 9-bit prefix that starts with a code of
    // at most 9 bits; 0 otherwise.
    std::array<uint16_t, 512> fastTable;
};

// Builds the table of `n` code lengths (0..15); over-subscribed lengths raise.
void initHuffman(const uint8_t* lengths, int64_t n, HuffmanTable& table);

// Codes of 10 to 15 bits: the next 16 bits, first bit most significant, are
// compared with the upper bound of each length.
inline uint16_t decodeSymbolSlow(BitReader& reader, const HuffmanTable& table) {
    const uint32_t v = reverseBits(static_cast<uint16_t>(reader.bitBuffer));
    if (v >= table.codeLimit[15]) return invalidSymbol;
    // The smallest length whose limit lies above v, counted without branches:
    // the limits grow with the length, so every limit not above v adds one.
    uint32_t length = fastBits + 1;
    for (uint32_t l = fastBits + 1; l < 15; ++l) length += v >= table.codeLimit[l];
    const auto index =
        static_cast<uint16_t>(table.firstSymbol[length] + (v >> (16 - length)) - table.firstCode[length]);
    consumeBits(reader, length);
    return table.symbols[index];
}

// The next symbol, or invalidSymbol (nothing consumed) for an unassigned code.
// Neither refills nor tests for the end of the input.
inline uint16_t decodeSymbol(BitReader& reader, const HuffmanTable& table) {
    const uint16_t entry = table.fastTable[reader.bitBuffer & 511];
    if (entry != 0) {
        consumeBits(reader, entry >> 9);
        return entry & 511;
    }
    return decodeSymbolSlow(reader, table);
}

// Room the decoder keeps beyond its output position while it works: three
// literals and the longest match with its copy's overshoot. A caller that
// reserves the expected size plus this spares the decoder a reallocation.
constexpr int64_t inflateWorkingRoom = 3 + 258 + 16;

void inflateBlock(std::string& dst, BitReader& reader, int64_t& outPos, bool fixed);

void inflateNoCompression(std::string& dst, BitReader& reader, int64_t& outPos);

// Decodes the raw DEFLATE stream that starts at byte `pos` into `dst`, which
// ends up holding exactly the decoded bytes. Returns the index of the first
// byte after the final block.
int64_t inflate(std::string& dst, const uint8_t* src, int64_t len, int64_t pos);

}  // namespace brovik
