// Slices of one raw DEFLATE stream for decoders that each take a range: the
// block finder's candidates and the range decoder, as the public interface.
#include "brovik.h"

#include "brovik/block_finder.h"
#include "brovik/errors.h"
#include "brovik/inflate.h"
#include "brovik/inflate_range.h"
#include "brovik/memory.h"

namespace brovik {

static_assert(toFinalBlock == noStopBit);

namespace {

void checkBitRange(int64_t len, int64_t fromBit) {
    if (len < 0 || fromBit < 0 || fromBit > len * 8) raise(errors::invalidLength);
}

}  // namespace

std::vector<int64_t> blockStartCandidates(const uint8_t* src, int64_t len, int64_t fromBit, int64_t toBit) {
    checkBitRange(len, fromBit);
    return withMemoryAsError([&] { return findBlockCandidates(src, len, fromBit, std::min(toBit, len * 8)); });
}

DecodedSlice uncompressSlice(const uint8_t* src, int64_t len, int64_t startBit, int64_t stopBit,
                             std::string_view window) {
    checkBitRange(len, startBit);
    return withMemoryAsError([&] {
        DecodedRange range = inflateRange(src, len, startBit, stopBit, window);
        return DecodedSlice{std::move(range.output), std::move(range.window), range.endBit, range.finalBlock};
    });
}

}  // namespace brovik
