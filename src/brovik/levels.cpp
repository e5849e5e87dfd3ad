#include "brovik/levels.h"

#include <array>
#include <string>

#include "brovik/errors.h"
#include "brovik/lz77.h"
#include "brovik/snappy.h"

namespace brovik {

namespace {

constexpr int64_t storedChunkSize = storedPartChunkSize;
static_assert(storedChunkSize % maxStoredBlock == 0);
// Fixed codes pay only for a short last chunk, whose dynamic header would
// outweigh what the built codes save; from level 7 on the codes are always
// built.
constexpr int64_t fixedCodesUpTo = 2048;
constexpr int64_t neverFixed = -1;

constexpr LevelPolicy lz77Level(int64_t row, int64_t fixedCodeLimit) {
    return {TokenProducer::lz77, &configurationTable[row], chunkSize, true, fixedCodeLimit};
}

// Indexed by level + 2; levelDefault takes row 6.
constexpr std::array<LevelPolicy, 12> policies = {{
    {TokenProducer::allLiterals, nullptr, chunkSize, false, fixedCodesUpTo},  // levelHuffmanOnly
    lz77Level(6, fixedCodesUpTo),                                              // levelDefault
    {TokenProducer::none, nullptr, storedChunkSize, false, neverFixed},       // levelStore
    {TokenProducer::fastMatcher, nullptr, chunkSize, true, fixedCodesUpTo},   // levelFastest
    lz77Level(2, fixedCodesUpTo),
    lz77Level(3, fixedCodesUpTo),
    lz77Level(4, fixedCodesUpTo),
    lz77Level(5, fixedCodesUpTo),
    lz77Level(6, fixedCodesUpTo),
    lz77Level(7, neverFixed),
    lz77Level(8, neverFixed),
    lz77Level(9, neverFixed),
}};

}  // namespace

const LevelPolicy& levelPolicy(int64_t level) {
    if (level < levelHuffmanOnly || level > levelBest) raise(errors::invalidLevel, std::to_string(level));
    return policies[static_cast<size_t>(level - levelHuffmanOnly)];
}

int64_t shortestMatch(TokenProducer producer) {
    switch (producer) {
        case TokenProducer::fastMatcher: return snappyShortestMatch;
        case TokenProducer::lz77: return lz77ShortestMatch;
        case TokenProducer::none:
        case TokenProducer::allLiterals: break;
    }
    return 0;
}

void checkInputLength(int64_t len) {
    if (len < 0) raise(errors::invalidLength);
}

const LevelPolicy& checkCompressArguments(int64_t len, int64_t level, CompressedDataFormat format) {
    // Any value but the three formats, dfDetect or not, is named as dfDetect.
    if (format != dfGzip && format != dfZlib && format != dfDeflate) raise(errors::invalidFormat);
    checkInputLength(len);
    return levelPolicy(level);
}

}  // namespace brovik
