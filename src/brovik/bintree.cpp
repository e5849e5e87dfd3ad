#include "brovik/bintree.h"

#include <algorithm>

#include "brovik/internal.h"
#include "brovik/lz77.h"

namespace brovik {

namespace {

constexpr int64_t treeHashBits = 16;
constexpr int64_t windowSlots = 32768;
constexpr int64_t windowSlotMask = windowSlots - 1;
// Distances stay below 32768, as every producer's do.
constexpr int64_t maxDistance = windowSlots - 1;
constexpr int64_t minMatch = 3;
constexpr int64_t maxMatch = 258;

inline uint32_t hash3(const uint8_t* p) {
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    return (v * 0x1E35A7BDu) >> (32 - treeHashBits);
}

}  // namespace

BinaryTrees makeBinaryTrees() {
    return {std::vector<int32_t>(size_t{1} << treeHashBits, -1), std::vector<int32_t>(2 * windowSlots, -1)};
}

void clearBinaryTrees(BinaryTrees& trees) {
    std::fill(trees.heads.begin(), trees.heads.end(), -1);
    std::fill(trees.children.begin(), trees.children.end(), -1);
}

int64_t findMatchesAndInsert(BinaryTrees& trees, const uint8_t* src, int64_t pos, int64_t end, int64_t nice,
                             int64_t depth, MatchFound* found) {
    const int64_t remaining = end - pos;
    if (remaining < minMatch) return 0;
    const int64_t longest = std::min(remaining, maxMatch);
    const int64_t limit = std::min(nice, longest);
    const uint8_t* p = src + pos;
    int32_t& head = trees.heads[hash3(p)];
    int64_t candidate = head;
    head = static_cast<int32_t>(pos);
    int32_t* children = trees.children.data();
    // Where the walk links the next node smaller, and the next node greater,
    // than the bytes at p; the common lengths known on each side.
    int32_t* smallerLink = &children[2 * (pos & windowSlotMask)];
    int32_t* greaterLink = smallerLink + 1;
    int64_t smallerLength = 0, greaterLength = 0;
    int64_t best = minMatch - 1;
    int64_t count = 0;
    while (true) {
        if (candidate < 0 || pos - candidate > maxDistance || depth-- == 0) {
            *smallerLink = -1;
            *greaterLink = -1;
            break;
        }
        const uint8_t* q = src + candidate;
        int32_t* pair = &children[2 * (candidate & windowSlotMask)];
        // Every node below this one shares the shorter of the two known
        // lengths with p: its comparison starts there.
        int64_t length = std::min(smallerLength, greaterLength);
        if (q[length] == p[length]) {
            length += 1 + matchLength(p + length + 1, q + length + 1, limit - length - 1);
            if (length > best) {
                best = length;
                if (found) found[count++] = {static_cast<uint16_t>(length), static_cast<uint16_t>(pos - candidate)};
            }
            if (length >= limit) {
                // p replaces the node: it takes over both of its subtrees.
                *smallerLink = pair[0];
                *greaterLink = pair[1];
                if (found && length < longest) {
                    MatchFound& last = found[count - 1];
                    last.length = static_cast<uint16_t>(length + matchLength(p + length, q + length, longest - length));
                }
                break;
            }
        }
        if (q[length] < p[length]) {
            *smallerLink = static_cast<int32_t>(candidate);
            smallerLink = &pair[1];
            candidate = pair[1];
            smallerLength = length;
        } else {
            *greaterLink = static_cast<int32_t>(candidate);
            greaterLink = &pair[0];
            candidate = pair[0];
            greaterLength = length;
        }
    }
    return count;
}

}  // namespace brovik
