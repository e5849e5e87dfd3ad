// The match finder of the near-optimal levels: per hash of three bytes, a
// binary tree of the earlier positions in the window, sorted by the bytes
// that follow them. One walk down the tree from the newest position finds
// the nearest match of every length that the window holds, within the walk's
// depth, and leaves the current position as the tree's new root.
#pragma once

#include <cstdint>
#include <vector>

namespace brovik {

struct MatchFound {
    uint16_t length;    // 3..258
    uint16_t distance;  // 1..32767
};

// The trees of one chunk: positions are offsets into the chunk.
struct BinaryTrees {
    std::vector<int32_t> heads;     // newest position per hash, -1 for none
    std::vector<int32_t> children;  // per window slot: smaller, then greater
};

BinaryTrees makeBinaryTrees();

// Empties the trees for another chunk, keeping their memory.
void clearBinaryTrees(BinaryTrees& trees);

// Walks the tree of the position `pos` of the `end` bytes at src (a chunk),
// at most `depth` nodes deep, and makes pos its root. Writes to `found`, when
// not null, the matches of strictly growing length, each the nearest one of
// its length that the walk saw, and returns how many. A match of `nice`
// bytes or more ends the walk and is extended to the longest it can be.
// `found` needs room for `nice` entries.
int64_t findMatchesAndInsert(BinaryTrees& trees, const uint8_t* src, int64_t pos, int64_t end, int64_t nice,
                             int64_t depth, MatchFound* found);

}  // namespace brovik
