#include "brovik/lz77.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

namespace brovik {

namespace {

constexpr int64_t hashBits = 17;
constexpr int64_t windowSize = 32768;
constexpr uint32_t windowMask = windowSize - 1;
constexpr int64_t minMatch = lz77ShortestMatch;
constexpr int64_t maxMatch = 258;
// Chain budget from which the walks are long enough to pay for keeping the
// second link: from 32 on it measured 2-10% faster (levels 3 and 5), 24% at
// level 6 and 47% at level 9; at 8 and 16 it was slower.
constexpr int64_t pairedChainMinimum = 32;
// From this budget on a fourth link pays too: on ooffice and nci (least CPU
// time of five runs) 1-5% at level 6, 6-10% at level 8, 2-8% at level 9;
// at a budget of 32 it gained 1-3%, within the noise.
constexpr int64_t quadChainMinimum = 128;
// From this budget on the walk runs out of line (see longestMatchOutOfLine):
// the long walks of levels 8 and 9.
constexpr int64_t outOfLineChainMinimum = 1024;

inline uint32_t hash4(const uint8_t* p) { return (load32(p) * 0x1E35A7BDu) >> (32 - hashBits); }

// The hash heads: the newest window position of each 17-bit hash, 0 for
// none. `exchange` enters a position and returns the previous head, the
// first candidate.
//
// A direct table of all 2^17 heads costs 256 KiB of zeroing per call, more
// than the whole search on a small input. Up to smallHashHeadsMaximum bytes
// the heads live in an open-addressing table keyed by the same hash, sized
// by the input, so every lookup finds exactly the head the direct table
// would hold and the output is the same. Its probes cost more per position
// than a direct load, so it only pays on small inputs: at level 6 on text it
// ran 3.4 times as fast at 100 bytes, 1.3 times at 400, 1.07 at 700, and was
// slower from about 800 bytes on.
struct DirectHeads {
    std::vector<uint16_t> heads = std::vector<uint16_t>(size_t{1} << hashBits, 0);

    uint16_t exchange(uint32_t h, uint16_t w) {
        const uint16_t previous = heads[h];
        heads[h] = w;
        return previous;
    }
    void prefetch(uint32_t h) const { __builtin_prefetch(heads.data() + h); }
};

// The direct table without zeroing it: a bit per head says whether it was
// written in this call, and only the 16 KiB of bits are cleared. A head
// read before it is written counts as 0, so the lookups are those of the
// zeroed table. The bit costs a little per position, so it pays only
// between the small table and markedHashHeadsMaximum: at level 6, per
// message, 1 KiB ran 17-21% faster, 2 KiB 2-12%, 4 KiB 4% slower.
struct MarkedHeads {
    std::unique_ptr<uint16_t[]> heads = std::make_unique_for_overwrite<uint16_t[]>(size_t{1} << hashBits);
    std::vector<uint64_t> written = std::vector<uint64_t>(size_t{1} << (hashBits - 6), 0);

    uint16_t exchange(uint32_t h, uint16_t w) {
        const uint64_t word = written[h >> 6];
        const uint64_t bit = uint64_t{1} << (h & 63);
        const uint16_t previous = (word & bit) ? heads[h] : uint16_t{0};
        written[h >> 6] = word | bit;
        heads[h] = w;
        return previous;
    }
    void prefetch(uint32_t h) const { __builtin_prefetch(heads.get() + h); }
};

struct SmallHeads {
    // A slot holds (hash + 1) << 13 | position: positions stay below
    // smallHashHeadsLimit on this path, and 0 marks a free slot. At most one key per position
    // entered (fewer than the input's bytes), in at least twice as many
    // slots, so probes stay short.
    static constexpr int positionBits = 13;
    static_assert(smallHashHeadsLimit <= 1 << positionBits && smallHashHeadsMaximum <= smallHashHeadsLimit);
    static constexpr uint32_t positionMask = (1u << positionBits) - 1;

    explicit SmallHeads(int64_t len)
        : mask(static_cast<uint32_t>(std::bit_ceil(static_cast<uint64_t>(2 * len))) - 1), slots(mask + size_t{1}, 0) {}

    uint16_t exchange(uint32_t h, uint16_t w) {
        const uint32_t key = h + 1;
        const uint32_t entry = key << positionBits | w;
        for (uint32_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t slot = slots[i];
            if (slot >> positionBits == key || slot == 0) {
                slots[i] = entry;
                return static_cast<uint16_t>(slot & positionMask);
            }
        }
    }
    void prefetch(uint32_t h) const { __builtin_prefetch(slots.data() + (h & mask)); }

    uint32_t mask;
    std::vector<uint32_t> slots;
};

// The hash chains: per window position the previous position with the same
// hash and, for the long walks of the higher levels, also the second and
// the fourth before it (`span` links in all, 1, 2 or 4).
//
// A walk is a chase of dependent loads through the chain table, which mostly
// misses the first-level cache; with the further links it loads two or four
// steps in one latency. A further link is exact wherever a walk reads it: a
// walk goes on from c to its successor n only when n lies within the window,
// and then n's slot has not been reused since c was entered, so it still
// holds the link that was copied into c's slot; the same holds for each of
// the steps that the fourth link spans. So a walk may take up the further
// links at any candidate it reaches and still meets the candidates of the
// one-link walk.
//
// The link tables lie in one block a window's slots apart, so that one
// register addresses all of them and the walk has two more for itself.
template <int span>
struct Chains {
    static constexpr int64_t secondOffset = windowSize;
    static constexpr int64_t fourthOffset = 2 * windowSize;

    // Slots for an input of `len` bytes: the last table needs no more than
    // the positions it holds.
    static size_t tableSize(int64_t len) {
        constexpr int64_t further = span == 1 ? 0 : span == 2 ? secondOffset : fourthOffset;
        return static_cast<size_t>(further + std::min(len, windowSize));
    }

    uint16_t* links;

    uint16_t next(uint32_t c) const { return links[c]; }
    uint16_t second(uint32_t c) const { return links[secondOffset + c]; }
    uint16_t fourth(uint32_t c) const { return links[fourthOffset + c]; }
    void setNext(uint32_t c, uint16_t link) const { links[c] = link; }
    void setSecond(uint32_t c, uint16_t link) const { links[secondOffset + c] = link; }
    void setFourth(uint32_t c, uint16_t link) const { links[fourthOffset + c] = link; }
    void prefetch(uint32_t c) const {
        __builtin_prefetch(links + c);
        if constexpr (span >= 2) __builtin_prefetch(links + secondOffset + c);
        if constexpr (span == 4) __builtin_prefetch(links + fourthOffset + c);
    }
};

// Enters the position with hash h and window position w at the head of its
// hash chain and returns the previous head, the first candidate.
template <int span, class Heads>
inline uint16_t insertPosition(Heads& heads, Chains<span> chains, uint32_t h, uint16_t w) {
    const uint16_t previous = heads.exchange(h, w);
    // "None" (a head of 0) is kept as a link of the slot to itself: its
    // distance is the candidate's own, so a walk stops there as it would
    // at 0, without a test of its own; the further links copied from it
    // stop the walk at the same step.
    const uint16_t link = previous == 0 ? w : previous;
    chains.setNext(w, link);
    // Every link names this slot or a position entered before, so the
    // links read here are defined.
    if constexpr (span >= 2) chains.setSecond(w, chains.next(link));
    if constexpr (span == 4) chains.setFourth(w, chains.second(chains.second(w)));
    return previous;
}

struct Match {
    int64_t length = 0;
    int64_t distance = 0;
};

// The bytes a candidate must repeat to be longer than `beat`: the eight
// bytes of p ending at offset beat (or the first beat + 1 bytes while beat is
// below 7). Reading them needs eight bytes left at p. `at` is p + offset, so
// that the candidate at distance d is tested at at - d.
struct Probe {
    const uint8_t* at;
    uint64_t mask;
    uint64_t bytes;
};

// Computed without a branch: whether beat is below 7 changes from one search
// to the next as often as not.
inline Probe probeFor(const uint8_t* p, int64_t beat) {
    const int64_t missing = std::max<int64_t>(7 - beat, 0);  // bytes of the eight not needed
    const int64_t offset = beat - 7 + missing;
    const uint64_t mask = ~uint64_t{0} >> (8 * missing);
    return {p + offset, mask, load64(p + offset) & mask};
}

// Where a walk stands: the candidate's slot and distance, the budget left
// after it, and its own link (already loaded, so that going on after a
// measured candidate does not wait for it).
struct Cursor {
    uint32_t slot;
    uint32_t distance;
    int64_t budget;
    uint32_t next;
};

// Whether the walk goes on from the candidate at distance d to its link at
// distance nextDistance, budget apart. The chain runs back in time: a
// distance that does not grow means the walk has reached a slot reused by a
// newer position, or the end of the chain (a slot that points at itself).
inline bool linkContinues(uint64_t nextDistance, uint64_t d) { return nextDistance > d; }

inline bool continues(int64_t budget, uint64_t nextDistance, uint64_t d) {
    return budget != 0 && linkContinues(nextDistance, d);
}

// Counts candidates from the cursor's on (the cursor's first) until one may
// beat the best: returns true with the cursor on it, or false when the walk
// ends first. The hot loop of the matcher: it holds only what the probe and
// the links need, so that it stays in registers; measuring a candidate is
// the caller's. Without `probed` every candidate is handed out.
//
// While at least `span` candidates are left in the budget, a step of span
// candidates cannot run out of it before its last: only the last link's
// test looks at the budget. The last few candidates go one at a time.
template <bool probed, int span>
inline bool seekCandidate(Cursor& cursor, Chains<span> chains, uint32_t w, const Probe probe) {
    uint32_t c = cursor.slot;
    uint64_t d = cursor.distance;
    int64_t budget = cursor.budget;
    auto mayBeat = [&](uint64_t distance) {
        return !probed || (load64(probe.at - distance) & probe.mask) == probe.bytes;
    };
    auto stopAt = [&](uint32_t slot, uint64_t distance, int64_t left, uint32_t next) {
        cursor = {slot, static_cast<uint32_t>(distance), left, next};
        return true;
    };
    // In 64 bits, so that a distance needs no widening to address the bytes.
    auto distanceOf = [&](uint32_t link) { return (uint64_t{w} - link) & windowMask; };
    if constexpr (span >= 2) {
        while (budget >= span) {
            const uint32_t n1 = chains.next(c);
            const uint32_t n2 = chains.second(c);
            const uint32_t n4 = span == 4 ? chains.fourth(c) : 0;
            if (mayBeat(d)) [[unlikely]] return stopAt(c, d, budget - 1, n1);
            const uint64_t d1 = distanceOf(n1);
            if (!linkContinues(d1, d)) return false;
            if (mayBeat(d1)) [[unlikely]] return stopAt(n1, d1, budget - 2, n2);
            const uint64_t d2 = distanceOf(n2);
            if constexpr (span == 4) {
                if (!linkContinues(d2, d1)) return false;
                // The third is the second's own link.
                const uint32_t n3 = chains.next(n2);
                if (mayBeat(d2)) [[unlikely]] return stopAt(n2, d2, budget - 3, n3);
                const uint64_t d3 = distanceOf(n3);
                if (!linkContinues(d3, d2)) return false;
                if (mayBeat(d3)) [[unlikely]] return stopAt(n3, d3, budget - 4, n4);
                budget -= 4;
                const uint64_t d4 = distanceOf(n4);
                if (!continues(budget, d4, d3)) return false;
                c = n4;
                d = d4;
            } else {
                budget -= 2;
                if (!continues(budget, d2, d1)) return false;
                c = n2;
                d = d2;
            }
        }
    }
    while (true) {
        --budget;
        const uint32_t n1 = chains.next(c);
        if (mayBeat(d)) [[unlikely]] return stopAt(c, d, budget, n1);
        const uint64_t d1 = distanceOf(n1);
        if (!continues(budget, d1, d)) return false;
        c = n1;
        d = d1;
    }
}

// Walks the chain from candidate c for the longest match at p; among equal
// lengths the nearest candidate wins. `floor` is the length a candidate must
// exceed to matter at all: below the shortest match that is written, that
// quarters the budget or that stops the walk, a candidate changes nothing.
// With `probed`, candidates that cannot beat the best so far are rejected
// by one eight-byte comparison before they are measured; it needs at least
// eight bytes up to the limit. With a `span` of 2 or 4, the walk follows
// the further links that many candidates at a time; the candidates are the
// same.
template <bool probed, int span>
inline Match longestMatch(Chains<span> chains, const LevelConfig& config, const uint8_t* p, uint32_t w, uint32_t c,
                          int64_t limit, int64_t floor) {
    Match best;
    // A walk with `nice` of 0 or less stops after its first candidate, as a
    // budget of one does.
    Cursor cursor{c, (w - c) & windowMask, config.nice <= 0 ? 1 : config.chain, 0};
    if (cursor.distance == 0) return best;
    int64_t beat = floor;
    Probe probe = probed ? probeFor(p, beat) : Probe{};
    while (seekCandidate<probed>(cursor, chains, w, probe)) {
        const int64_t m = matchLength(p, p - cursor.distance, limit);
        if (m > beat) {
            best.length = m;
            best.distance = cursor.distance;
            if (m >= config.good) cursor.budget >>= 2;
            // Nothing can beat a match that reaches the limit.
            if (m == limit || m >= config.nice) break;
            beat = m;
            if (probed) probe = probeFor(p, beat);
        }
        const uint32_t next = cursor.next;
        const uint32_t nextDistance = (w - next) & windowMask;
        if (!continues(cursor.budget, nextDistance, cursor.distance)) break;
        cursor.slot = next;
        cursor.distance = nextDistance;
    }
    return best;
}

// longestMatch as a call of its own. Inlined into the loop over positions,
// whose state holds most registers, the walk keeps its budget and probe on
// the stack and reloads them at every candidate; out of line it has the
// registers to itself, but pays for a call at every search. At level 9,
// where walks are long, the call pays: about 15% less CPU time on nci, 3-4%
// on ooffice and dickens; at level 6, with budgets of 128 and 32, it cost
// 5-15%.
template <bool probed, int span>
[[gnu::noinline]] Match longestMatchOutOfLine(Chains<span> chains, const LevelConfig& config, const uint8_t* p,
                                              uint32_t w, uint32_t c, int64_t limit, int64_t floor) {
    return longestMatch<probed, span>(chains, config, p, w, c, limit, floor);
}

template <bool probed, int span, bool outOfLine>
inline Match searchPosition(Chains<span> chains, const LevelConfig& config, const uint8_t* p, uint32_t w, uint32_t c,
                            int64_t limit, int64_t floor) {
    if constexpr (outOfLine) return longestMatchOutOfLine<probed, span>(chains, config, p, w, c, limit, floor);
    return longestMatch<probed, span>(chains, config, p, w, c, limit, floor);
}

}  // namespace

namespace {

template <int span, bool outOfLine = false, class Heads>
void encodeWithHeads(Heads& heads, std::vector<uint16_t>& tokens, int64_t& tokenCount, const LevelConfig& config,
                     SymbolCounts& counts, const uint8_t* src, int64_t start, int64_t len) {
    const int64_t end = start + len;
    // Every chain entry read was written when its position was entered, so
    // the table needs no clearing, and no more entries than positions.
    const auto table = std::make_unique_for_overwrite<uint16_t[]>(Chains<span>::tableSize(len));
    const Chains<span> chains{table.get()};

    const int64_t floor = std::max<int64_t>(std::min({minMatch, config.good, config.nice}) - 1, 0);
    int64_t pending = 0;
    int64_t p = start;
    uint32_t h = hash4(src + p);
    // Every searched position has at least five bytes left: p + 4 < end.
    while (true) {
        const auto w = static_cast<uint16_t>((p - start) & windowMask);
        const uint16_t c = insertPosition(heads, chains, h, w);
        // Most positions are followed by a search at p + 1: start loading its
        // hash head while this one is searched.
        const uint32_t nextHash = hash4(src + p + 1);
        heads.prefetch(nextHash);
        // The long walks also start loading the links of that search's first
        // candidate (as the head stands now, a hint only): 2-5% at level 6.
        if constexpr (span >= 2) chains.prefetch(heads.heads[nextHash]);
        Match best;
        if (config.chain > 0 && c != 0) {
            const int64_t limit = std::min(p + maxMatch, end) - p;
            best = limit >= 8 ? searchPosition<true, span, outOfLine>(chains, config, src + p, w, c, limit, floor)
                              : searchPosition<false, span, outOfLine>(chains, config, src + p, w, c, limit, floor);
        }
        int64_t q;
        if (best.length >= minMatch) {
            appendLiteralRun(tokens, tokenCount, counts, src, p - pending, pending);
            pending = 0;
            appendMatch(tokens, tokenCount, counts, best.length, best.distance);
            q = p + best.length;
            const int64_t insertEnd = std::min(q, end - 4);
            for (int64_t i = p + 1; i < insertEnd; ++i)
                insertPosition(heads, chains, hash4(src + i), static_cast<uint16_t>((i - start) & windowMask));
            if (q == end) return;
        } else {
            ++pending;
            q = p + 1;
        }
        if (q + 4 >= end) {
            appendLiteralRun(tokens, tokenCount, counts, src, q - pending, pending + end - q);
            return;
        }
        h = q == p + 1 ? nextHash : hash4(src + q);
        p = q;
    }
}

}  // namespace

void encodeLz77(std::vector<uint16_t>& tokens, int64_t& tokenCount, const LevelConfig& config,
                SymbolCounts& counts, const uint8_t* src, int64_t start, int64_t len, HashHeads choice,
                ChainWalk walk) {
    counts.litLenCounts[256] = 1;
    if (len <= 4) {
        appendLiteralRun(tokens, tokenCount, counts, src, start, len);
        return;
    }
    const bool bySize = choice == HashHeads::bySize;
    if (bySize ? len <= smallHashHeadsMaximum : choice == HashHeads::small && len <= smallHashHeadsLimit) {
        SmallHeads heads(len);
        encodeWithHeads<1>(heads, tokens, tokenCount, config, counts, src, start, len);
    } else if (bySize ? len <= markedHashHeadsMaximum : choice == HashHeads::marked) {
        MarkedHeads heads;
        encodeWithHeads<1>(heads, tokens, tokenCount, config, counts, src, start, len);
    } else {
        DirectHeads heads;
        const ChainWalk chosen = walk != ChainWalk::byBudget        ? walk
                                 : config.chain >= quadChainMinimum   ? ChainWalk::quad
                                 : config.chain >= pairedChainMinimum ? ChainWalk::paired
                                                                      : ChainWalk::single;
        switch (chosen) {
            case ChainWalk::quad:
                if (config.chain >= outOfLineChainMinimum)
                    encodeWithHeads<4, true>(heads, tokens, tokenCount, config, counts, src, start, len);
                else
                    encodeWithHeads<4>(heads, tokens, tokenCount, config, counts, src, start, len);
                break;
            case ChainWalk::paired: encodeWithHeads<2>(heads, tokens, tokenCount, config, counts, src, start, len); break;
            default: encodeWithHeads<1>(heads, tokens, tokenCount, config, counts, src, start, len); break;
        }
    }
}

}  // namespace brovik
