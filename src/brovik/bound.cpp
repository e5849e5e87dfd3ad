#include "brovik/bound.h"

#include <algorithm>

#include "brovik/chunk.h"
#include "brovik/errors.h"
#include "brovik/internal.h"
#include "brovik/levels.h"

// The driver writes each chunk either as stored blocks or as one Huffman
// block, and never compares their sizes, so a chunk's bound is the larger of
// the two shapes its level allows. Sizes are counted in bits, since a
// Huffman block ends anywhere in its last byte.
//
// - Stored blocks: from a byte boundary each costs its bytes plus 5 (3
//   header bits, the padding, LEN and NLEN); the first of a chunk may start
//   anywhere in a byte, and its header bits and padding then take up to 10
//   bits instead of 8.
// - A fixed-code block: a literal takes at most 9 bits, and a match of length
//   l at most an 8-bit length code with its extra bits, a 5-bit distance code
//   and 13 extra bits, less than 9 bits a byte from 4 bytes on.
// - A dynamic block: the Huffman code built from the block's counts costs no
//   more than any other prefix code for them. One such code gives 248
//   literals 8 bits, the 8 rarest 9 bits (together at most 1/32 of the
//   literals), the end-of-block and every length symbol 11 bits, and every
//   distance symbol 5: under it a literal costs 8 bits and 1/32, and a match
//   of l bytes 11 + 5 + 13 bits and the length's extra bits, which is less
//   for every l from 4 on. The length limit of 15 bits only comes into play
//   for counts so skewed that the code is far shorter. The header adds at
//   most 5 + 5 + 4 bits, 19 code length code lengths of 3 bits and 316 code
//   lengths of at most 7 bits each (a repeat code covers 3 or more lengths
//   in at most 14 bits).

namespace brovik {

namespace {

using Wide = __int128;

constexpr int64_t storedBlockBytes = 5;
constexpr int64_t storedHeaderBitsAnywhere = 3 + 7 + 32;
constexpr int64_t blockHeaderBits = 3;
constexpr int64_t fixedEndOfBlockBits = 7;
constexpr int64_t longestFixedLiteral = 9;
constexpr int64_t longestFixedLengthCode = 8;
constexpr int64_t dynamicHeaderBits = 3 + 5 + 5 + 4 + 19 * 3 + (286 + 30) * 7;
// Under the reference code above.
constexpr int64_t referenceLiteralBits = 8;
constexpr int64_t rareLiteralShare = 32;  // one extra bit for at most 1/32 of the literals
constexpr int64_t referenceLengthCodeBits = 11;
constexpr int64_t referenceEndOfBlockBits = 11;
constexpr int64_t distanceCodeBits = 5;
constexpr int64_t longestDistanceExtraBits = 13;

Wide storedBlocks(int64_t len) { return len == 0 ? 1 : (Wide{len} + maxStoredBlock - 1) / maxStoredBlock; }

Wide ceilDiv(Wide a, Wide b) { return (a + b - 1) / b; }

// The most bits `len` matched bytes cost when every match is at least
// `shortest` bytes long and its length code takes `lengthCodeBits`.
Wide matchBits(int64_t len, int64_t shortest, int64_t lengthCodeBits) {
    Wide most = 0;
    for (int64_t length = shortest; length <= 258; ++length) {
        const int64_t extra = baseLengthsExtraBits[baseLengthIndices[static_cast<size_t>(length - 3)]];
        const int64_t bits = lengthCodeBits + extra + distanceCodeBits + longestDistanceExtraBits;
        most = std::max(most, ceilDiv(Wide{len} * bits, length));
    }
    return most;
}

// Bits of a stored chunk of `len` bytes, wherever the stream stands.
Wide storedChunkBits(int64_t len) {
    return storedHeaderBitsAnywhere + 8 * (Wide{len} + storedBlockBytes * (storedBlocks(len) - 1));
}

Wide huffmanChunkBits(int64_t len, const LevelPolicy& policy, bool fixedCodes) {
    const int64_t shortest = shortestMatch(policy.producer);
    if (fixedCodes) {
        Wide tokens = Wide{len} * longestFixedLiteral;
        if (shortest > 0) tokens = std::max(tokens, matchBits(len, shortest, longestFixedLengthCode));
        return blockHeaderBits + tokens + fixedEndOfBlockBits;
    }
    Wide tokens = Wide{len} * referenceLiteralBits + ceilDiv(len, rareLiteralShare);
    if (shortest > 0) tokens = std::max(tokens, matchBits(len, shortest, referenceLengthCodeBits));
    return dynamicHeaderBits + tokens + referenceEndOfBlockBits;
}

// The bits a chunk of `len` bytes adds, `remaining` being the input left from
// its start.
Wide chunkBits(int64_t len, int64_t remaining, const LevelPolicy& policy) {
    const Wide stored = storedChunkBits(len);
    if (policy.producer == TokenProducer::none) return stored;
    return std::max(stored, huffmanChunkBits(len, policy, remaining <= policy.fixedCodeLimit));
}

}  // namespace

int64_t compressBoundOf(int64_t len, int64_t level, CompressedDataFormat dataFormat) {
    const LevelPolicy& policy = checkCompressArguments(len, level, dataFormat);
    Wide bound = containerOverhead(dataFormat);
    if (policy.producer == TokenProducer::none) {
        // Every block starts on a byte boundary: exactly this.
        bound += Wide{len} + storedBlockBytes * storedBlocks(len);
    } else {
        const int64_t fullChunks = len / policy.chunkSize;
        const int64_t last = len % policy.chunkSize;
        // Only the last chunk can be short enough for fixed codes, so the full
        // chunks share one bound.
        Wide bits = Wide{fullChunks} * chunkBits(policy.chunkSize, policy.chunkSize + last, policy);
        if (last > 0 || fullChunks == 0) bits += chunkBits(last, last, policy);
        bound += ceilDiv(bits, 8);
    }
    if (bound > INT64_MAX) raise(errors::invalidLength);
    return static_cast<int64_t>(bound);
}

}  // namespace brovik
