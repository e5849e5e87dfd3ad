// The DEFLATE decoder (RFC 1951).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "brovik/bitstreams.h"
#include "brovik/internal.h"
#include "brovik/output.h"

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

// Which loops decode Huffman blocks: the fast loop with the careful one for
// what it hands over, or the careful loop alone, which the differential
// tests hold the fast one against.
enum class DecoderPath : uint8_t { fast, carefulOnly };

void inflateBlock(OutputTarget& out, BitReader& reader, bool fixed, DecoderPath path);

void inflateNoCompression(OutputTarget& out, BitReader& reader);

// Decodes the raw DEFLATE stream that starts at byte `pos` into `out`, from
// its write position on, with [out.start, out.pos) as the history matches may
// reach. Returns the index of the first byte after the final block.
int64_t inflate(OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos,
                DecoderPath path = DecoderPath::fast);

// The same into `dst`, which ends up holding exactly the decoded bytes; the
// length it comes with is room the decoder may use.
int64_t inflate(std::string& dst, const uint8_t* src, int64_t len, int64_t pos,
                DecoderPath path = DecoderPath::fast);

}  // namespace brovik
