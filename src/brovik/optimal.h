// The near-optimal levels 10 to 12: every match length the binary trees see
// is priced with the Huffman code of the previous parse, the cheapest path
// through the chunk is taken, and the chunk is cut into blocks where its
// statistics change, each parsed again under its own code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brovik/bitstreams.h"

namespace brovik {

constexpr int64_t firstOptimalLevel = 10;
constexpr int64_t lastOptimalLevel = 12;

// The parser's trees, matches and parses, made for a thread's first chunk
// and reused by its later ones: megabytes that would otherwise be faulted
// in and zeroed again for every chunk.
struct OptimalWork;
struct OptimalWorkDeleter {
    void operator()(OptimalWork* work) const noexcept;
};
struct OptimalScratch {
    std::unique_ptr<OptimalWork, OptimalWorkDeleter> work;
};

// Writes the `len` bytes at src (one chunk, matched on its own) at `level`
// (10 to 12) as dynamic Huffman blocks with BFINAL clear, through `writer`
// into dst. Returns the bit position of the last block's first bit, where
// its BFINAL goes.
// `scratch` is the calling thread's working memory.
int64_t addOptimalBlocks(OptimalScratch& scratch, BitWriter& writer, std::string& dst, const uint8_t* src, int64_t len, int64_t level);

}  // namespace brovik
