// The encoder: Huffman code builder, block writer and compression driver.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "brovik/bitstreams.h"
#include "brovik/internal.h"
#include "brovik/levels.h"
#include "brovik/tokens.h"

namespace brovik {

// One bit-reversed canonical code and one length per symbol.
struct HuffmanCode {
    std::vector<uint16_t> codes;
    std::vector<uint8_t> codeLengths;
};

// Length-limited canonical Huffman code of `count` (at most 286) frequencies. The result has
// max(minCodes, highest used symbol) + 1 entries.
HuffmanCode huffmanCodes(const uint32_t* frequencies, int64_t count, int64_t minCodes,
                         int64_t codeLengthLimit);

// Run-length code of a dynamic header's code length sequence: code-length
// symbols 0..18, each 16, 17 and 18 followed by one byte of its extra value.
std::vector<uint8_t> runLengthCodeLengths(const uint8_t* lengths, int64_t count);

extern const std::array<uint16_t, 288> fixedLitLenCodes;
extern const std::array<uint16_t, 30> fixedDistanceCodes;

void addHuffmanBlock(BitWriter& writer, std::string& dst, const uint8_t* src, int64_t start,
                     const std::vector<uint16_t>& tokens, int64_t tokenCount,
                     const SymbolCounts& counts, bool finalBlock, bool fixedCodes);

// The one stored-block writer: the `len` bytes at src + start as stored
// blocks of at most maxStoredBlock bytes, BFINAL on the last when
// `finalBlock`; a `len` of 0 is one empty block.
void addNoCompressionBlock(BitTail& tail, std::string& out, const uint8_t* src, int64_t start, int64_t len,
                           bool finalBlock);

void encodeAllLiterals(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                       const uint8_t* src, int64_t start, int64_t len);

// Literal count at or above which a chunk of `chunkLen` bytes is stored.
int64_t storeThreshold(int64_t chunkLen);

// Resets the token buffer and counts and fills them with the level's tokens
// for the `len` bytes at src + start; returns whether the chunk is to be
// written as stored blocks instead of one Huffman block (always at level 0,
// which makes no tokens).
bool produceChunkTokens(int64_t level, std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                        const uint8_t* src, int64_t start, int64_t len);

// Whether a Huffman chunk with `remaining` input bytes from its start to the
// end of the input takes the fixed codes.
bool usesFixedCodes(int64_t level, int64_t remaining);

// Appends the raw DEFLATE stream of `len` bytes at `level` (-2 to 9) to `dst`:
// the chunk writer that compress runs on its threads, on this one.
void deflate(std::string& dst, const uint8_t* src, int64_t len, int64_t level);

}  // namespace brovik
