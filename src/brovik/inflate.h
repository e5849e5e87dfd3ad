// The DEFLATE decoder (RFC 1951).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "brovik/bitstreams.h"
#include "brovik/inflate_fast.h"
#include "brovik/internal.h"
#include "brovik/output.h"

namespace brovik {

// What decodeSymbol returns for bits that begin no code.
constexpr uint16_t noSymbol = 0xFFFF;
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
    if (v >= table.codeLimit[15]) return noSymbol;
    // The smallest length whose limit lies above v, counted without branches:
    // the limits grow with the length, so every limit not above v adds one.
    uint32_t length = fastBits + 1;
    for (uint32_t l = fastBits + 1; l < 15; ++l) length += v >= table.codeLimit[l];
    const auto index =
        static_cast<uint16_t>(table.firstSymbol[length] + (v >> (16 - length)) - table.firstCode[length]);
    consumeBits(reader, length);
    return table.symbols[index];
}

// The next symbol, or noSymbol (nothing consumed) for an unassigned code.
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

// The code lengths of a dynamic block: `hlit` literal/length lengths, then
// `hdist` distance lengths.
struct DynamicLengths {
    std::array<uint8_t, 320> lengths;
    int64_t hlit = 0;
    int64_t hdist = 0;
};

// The careful loop's tables.
struct BlockTables {
    HuffmanTable litLen;
    HuffmanTable dist;
};

// What the decoding of one DEFLATE stream keeps from block to block and from
// one piece of input to the next: where it stands and the current block's
// tables, so that no block builds them on the stack and a caller that
// decodes many streams reuses them.
struct InflateState {
    enum class Phase : uint8_t { blockHeader, blockSymbols, done };
    Phase phase = Phase::blockHeader;
    DecoderPath path = DecoderPath::fast;
    bool finalBlock = false;
    bool fixed = false;
    bool carefulBuilt = false;  // the careful tables of the current dynamic block
    // While more input follows: bytes from the stopping point on that the
    // next step needs before it can go on.
    int64_t wanted = 0;
    DynamicLengths dynamic;
    FastTables fast;
    BlockTables careful;
};

// Makes the state ready for a new stream.
void startInflate(InflateState& state, DecoderPath path);

// Decodes the rest of the current Huffman block's symbols, its tables built:
// true at its end, false when it stops for more input.
bool inflateBlock(InflateState& state, OutputTarget& out, BitReader& reader);

void inflateNoCompression(OutputTarget& out, BitReader& reader);

// Decodes from the reader's position into `out` until the final block ends
// (true) or, while `reader.more`, until it stops short of the end of the
// input (false) at a block or symbol boundary with every byte from
// `bitsConsumed(reader) / 8` on still to be read, state.wanted of them at
// least. Errors are those of the whole stream: where it stops, it holds every
// bit its next step needs.
bool inflateSome(InflateState& state, OutputTarget& out, BitReader& reader);

// Decodes the raw DEFLATE stream that starts at byte `pos` into `out`, from
// its write position on, with [out.start, out.pos) as the history matches may
// reach. Returns the index of the first byte after the final block.
int64_t inflate(InflateState& state, OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos);
int64_t inflate(OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos,
                DecoderPath path = DecoderPath::fast);

// The same into `dst`, which ends up holding exactly the decoded bytes; the
// length it comes with is room the decoder may use.
int64_t inflate(std::string& dst, const uint8_t* src, int64_t len, int64_t pos,
                DecoderPath path = DecoderPath::fast);

}  // namespace brovik
