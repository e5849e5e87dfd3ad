#include "brovik/bound.h"

#include <algorithm>
#include <string>

#include "brovik/deflate.h"
#include "brovik/errors.h"

// The encoder writes each chunk of chunkSize bytes as one of three shapes and
// never compares their sizes, so the bound of a chunk is the largest shape
// the driver may pick for it:
//
// - Stored blocks of at most maxStoredBlock bytes: each costs its bytes plus
//   5 (3 header bits and the padding to a byte boundary, then LEN and NLEN).
// - A fixed-code block: a literal takes at most 9 bits; a match of length 3
//   to 10 takes a 7-bit length code, a 5-bit distance code and at most 13
//   extra bits, 25 bits for at least 3 bytes, and longer lengths cost less
//   per byte; so at most 9 bits per input byte, plus the 3-bit block header
//   and a 7-bit end-of-block code.
// - A dynamic block: the Huffman code built from the block's counts costs no
//   more than any other prefix code for them, among them the code that gives
//   every literal/length symbol 9 bits and every distance symbol 5; under
//   that code too a literal is 9 bits and a 3-byte match 9 + 5 + 13 bits, so
//   again at most 9 bits per input byte. The length limit of 15 bits only
//   comes into play for counts so skewed (some symbol rarer than one in 987)
//   that the code is far below 9 bits a byte. The header adds at most
//   5 + 5 + 4 bits, 19 code length code lengths of 3 bits and 316 code
//   lengths of at most 7 bits each (a repeat code covers 3 or more lengths
//   in at most 14 bits), and the end-of-block code at most 15 bits.

namespace brovik {

namespace {

constexpr int64_t storedBlockOverhead = 5;
constexpr int64_t maxBitsPerInputByte = 9;
constexpr int64_t blockHeaderBits = 3;
constexpr int64_t fixedEndOfBlockBits = 7;
constexpr int64_t dynamicHeaderBits = 5 + 5 + 4 + 19 * 3 + (286 + 30) * 7;
constexpr int64_t dynamicEndOfBlockBits = 15;
// Fixed codes are only chosen below level 7, for a chunk with at most this
// many bytes left in the input.
constexpr int64_t fixedCodesMaximum = 2048;
constexpr int64_t alwaysDynamicLevel = 7;

constexpr int64_t gzipOverhead = 10 + 8;  // header and trailer
constexpr int64_t zlibOverhead = 2 + 4;

using Wide = __int128;

Wide storedBytes(int64_t len) {
    const int64_t blocks = len == 0 ? 1 : (len + maxStoredBlock - 1) / maxStoredBlock;
    return Wide{len} + Wide{blocks} * storedBlockOverhead;
}

Wide bitsToBytes(Wide bits) { return (bits + 7) / 8; }

// The largest of the shapes the driver may write this chunk as; `remaining`
// is the input left from the chunk's start.
Wide chunkBound(int64_t chunkLen, int64_t remaining, int64_t level) {
    const Wide stored = storedBytes(chunkLen);
    if (level == levelStore) return stored;
    const Wide body = Wide{chunkLen} * maxBitsPerInputByte + blockHeaderBits;
    const bool fixed = level < alwaysDynamicLevel && remaining <= fixedCodesMaximum;
    const Wide huffman =
        fixed ? bitsToBytes(body + fixedEndOfBlockBits) : bitsToBytes(body + dynamicHeaderBits + dynamicEndOfBlockBits);
    // The block may start in the last byte of the one before: one more byte.
    return std::max(stored, huffman + 1);
}

}  // namespace

int64_t compressBoundOf(int64_t len, int64_t level, CompressedDataFormat dataFormat) {
    if (dataFormat != dfGzip && dataFormat != dfZlib && dataFormat != dfDeflate) raise(errors::invalidFormat);
    if (len < 0) raise(errors::invalidLength);
    if (level < levelHuffmanOnly || level > levelBest) raise(errors::invalidLevel, std::to_string(level));
    const int64_t fullChunks = len / chunkSize;
    const int64_t last = len % chunkSize;
    Wide bound = dataFormat == dfGzip ? gzipOverhead : dataFormat == dfZlib ? zlibOverhead : 0;
    // Full chunks are never the input's last 2048 bytes, so they share one bound.
    if (fullChunks > 0) bound += Wide{fullChunks} * chunkBound(chunkSize, chunkSize + last, level);
    if (last > 0 || fullChunks == 0) bound += chunkBound(last, last, level);
    if (bound > INT64_MAX) raise(errors::invalidLength);
    return static_cast<int64_t>(bound);
}

}  // namespace brovik
