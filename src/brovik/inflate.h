// The DEFLATE decoder (RFC 1951).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "brovik/bitstreams.h"
#include "brovik/inflate_fast.h"
#include "brovik/internal.h"
#include "brovik/output.h"

namespace brovik {

// The code lengths of a dynamic block: `hlit` literal/length lengths, then
// `hdist` distance lengths.
struct DynamicLengths {
    std::array<uint8_t, 320> lengths;
    LengthCounts litLenCounts;  // of each length, as they are read
    LengthCounts distCounts;
    int64_t hlit = 0;
    int64_t hdist = 0;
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
    // While more input follows: bytes from the stopping point on that the
    // next step needs before it can go on.
    int64_t wanted = 0;
    DynamicLengths dynamic;
    HuffmanTable tables;  // the current dynamic block's
};

// Reads a Huffman block's code lengths, the block type read, and builds its
// tables (none for the fixed codes).
void startHuffmanBlock(InflateState& state, BitReader& reader, bool fixed);

// The tables of the state's current block.
inline const HuffmanTable& blockTables(const InflateState& state) {
    return state.fixed ? fixedHuffmanTable() : state.tables;
}

// Makes the state ready for a new stream.
void startInflate(InflateState& state, DecoderPath path);

// Decodes the rest of the current Huffman block's symbols with its tables:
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

// inflateSome that also stops, returning false, at the first block header
// that begins at or after bit `stopBit` (counted as bitsConsumed counts).
constexpr int64_t noStopBit = std::numeric_limits<int64_t>::max();
bool inflateUntil(InflateState& state, OutputTarget& out, BitReader& reader, int64_t stopBit);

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
