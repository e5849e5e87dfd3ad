// What each compression level does: the one table that the driver, the chunk
// workers and compressBound read.
#pragma once

#include <cstdint>

#include "brovik/common.h"
#include "brovik/internal.h"

namespace brovik {

// The input is coded in chunks of this many bytes, each on its own.
constexpr int64_t chunkSize = partChunkSize;
// The most bytes one stored block holds.
constexpr int64_t maxStoredBlock = 65535;

// How a level turns a chunk into tokens.
enum class TokenProducer : uint8_t {
    none,         // stored blocks only
    allLiterals,  // every byte a literal: Huffman coding alone
    fastMatcher,  // one hash probe per position
    lz77,         // hash chains, tuned by a row of configurationTable
};

struct LevelPolicy {
    TokenProducer producer;
    const LevelConfig* tuning;  // the lz77 row, null for the other producers
    // Level 0 cuts its chunks as a whole number of stored blocks, so that
    // cutting into chunks changes nothing.
    int64_t chunkSize;
    // A chunk that its tokens leave this literal-heavy is stored instead.
    bool storeTest;
    // A Huffman chunk with at most this many input bytes left from its start
    // takes the fixed codes; negative: never.
    int64_t fixedCodeLimit;
};

// The policy of `level`; raises "Invalid compression level " and the level
// outside -2..9.
const LevelPolicy& levelPolicy(int64_t level);

// The shortest match the producer writes (0 when it writes none).
int64_t shortestMatch(TokenProducer producer);

// Raises "Invalid buffer length" for a negative input length: the one rule of
// every compress entry point and of the streaming compressor.
void checkInputLength(int64_t len);

// Raises what compress raises for a bad format, length or level, in that
// order, and returns the level's policy.
const LevelPolicy& checkCompressArguments(int64_t len, int64_t level, CompressedDataFormat format);

}  // namespace brovik
