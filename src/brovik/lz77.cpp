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
// hash and, for the long walks of the higher levels, also the second
// (`skip`) and the fourth (`skip4`) before it (null when not kept).
//
// A walk is a chase of dependent loads through a 64 KiB table that mostly
// misses the first-level cache; with the further links it loads two or four
// steps in one latency. A further link is exact wherever a walk reads it: a
// walk goes on from c to its successor n only when n lies within the window,
// and then n's slot has not been reused since c was entered, so it still
// holds the link that was copied into c's slot; the same holds for each of
// the steps that skip4 spans.
struct Chains {
    uint16_t* next;
    uint16_t* skip;
    uint16_t* skip4;
};

// Enters the position with hash h and window position w at the head of its
// hash chain and returns the previous head, the first candidate.
template <class Heads>
inline uint16_t insertPosition(Heads& heads, Chains chains, uint32_t h, uint16_t w) {
    const uint16_t previous = heads.exchange(h, w);
    chains.next[w] = previous;
    // Slot 0 is always written first (the chunk's first position), and every
    // link names a position entered before, so the links read here are
    // defined even when `previous` means "none".
    if (chains.skip) chains.skip[w] = chains.next[previous];
    if (chains.skip4) chains.skip4[w] = chains.skip[chains.skip[w]];
    return previous;
}

struct Match {
    int64_t length = 0;
    int64_t distance = 0;
};

// The bytes a candidate must repeat to be longer than `beat`: the eight
// bytes of p ending at offset beat (or the first beat + 1 bytes while beat is
// below 7). Reading them needs eight bytes left at p.
struct Probe {
    int64_t offset;
    uint64_t mask;
    uint64_t bytes;
};

inline Probe probeFor(const uint8_t* p, int64_t beat) {
    const int64_t offset = beat >= 7 ? beat - 7 : 0;
    const uint64_t mask = beat >= 7 ? ~uint64_t{0} : ~uint64_t{0} >> (8 * (7 - beat));
    return {offset, mask, load64(p + offset) & mask};
}

inline bool mayBeat(const Probe& probe, const uint8_t* q) {
    return ((load64(q + probe.offset) & probe.mask) == probe.bytes);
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
inline Match longestMatch(Chains chains, const LevelConfig& config, const uint8_t* p, uint32_t w, uint32_t c,
                          int64_t limit, int64_t floor) {
    const int64_t good = config.good, nice = config.nice;
    Match best;
    // A walk with `nice` of 0 or less stops after its first candidate, as a
    // budget of one does.
    int64_t budget = nice <= 0 ? 1 : config.chain;
    uint32_t d = (w - c) & windowMask;
    if (d == 0) return best;
    int64_t beat = floor;
    Probe probe = probed ? probeFor(p, beat) : Probe{};
    // Measures the candidate at distance `distance`; true when nothing can
    // beat the best any more.
    auto visit = [&](uint32_t distance) {
        --budget;
        const uint8_t* q = p - distance;
        if (!probed || mayBeat(probe, q)) [[unlikely]] {
            const int64_t m = matchLength(p, q, limit);
            if (m > beat) {
                best.length = m;
                best.distance = distance;
                if (m >= good) budget >>= 2;
                // Nothing can beat a match that reaches the limit.
                if (m == limit || m >= nice) return true;
                beat = m;
                if (probed) probe = probeFor(p, beat);
            }
        }
        return false;
    };
    // The chain runs back in time: a distance that does not grow means the
    // walk has reached a slot reused by a newer position (or a slot that
    // points at itself).
    auto ends = [&](uint32_t next, uint32_t nextDistance, uint32_t distance) {
        return budget == 0 || next == 0 || nextDistance <= distance;
    };
    while (true) {
        if (visit(d)) break;
        const uint32_t next = chains.next[c];
        const uint32_t nextDistance = (w - next) & windowMask;
        if constexpr (span >= 2) {
            const uint32_t after = chains.skip[c];
            const uint32_t fourth = span == 4 ? chains.skip4[c] : 0;
            if (ends(next, nextDistance, d)) break;
            if (visit(nextDistance)) break;
            const uint32_t afterDistance = (w - after) & windowMask;
            if (ends(after, afterDistance, nextDistance)) break;
            if constexpr (span == 4) {
                // The third is the second's own link.
                if (visit(afterDistance)) break;
                const uint32_t third = chains.next[after];
                const uint32_t thirdDistance = (w - third) & windowMask;
                if (ends(third, thirdDistance, afterDistance)) break;
                if (visit(thirdDistance)) break;
                const uint32_t fourthDistance = (w - fourth) & windowMask;
                if (ends(fourth, fourthDistance, thirdDistance)) break;
                d = fourthDistance;
                c = fourth;
            } else {
                d = afterDistance;
                c = after;
            }
        } else {
            if (ends(next, nextDistance, d)) break;
            d = nextDistance;
            c = next;
        }
    }
    return best;
}

}  // namespace

namespace {

template <int span, class Heads>
void encodeWithHeads(Heads& heads, std::vector<uint16_t>& tokens, int64_t& tokenCount, const LevelConfig& config,
                     SymbolCounts& counts, const uint8_t* src, int64_t start, int64_t len) {
    const int64_t end = start + len;
    // Every chain entry read was written when its position was entered, so
    // the table needs no clearing, and no more entries than positions.
    const auto chainSize = static_cast<size_t>(std::min(len, windowSize));
    const auto nextTable = std::make_unique_for_overwrite<uint16_t[]>(chainSize);
    const auto skipTable = span >= 2 ? std::make_unique_for_overwrite<uint16_t[]>(chainSize) : nullptr;
    const auto skip4Table = span == 4 ? std::make_unique_for_overwrite<uint16_t[]>(chainSize) : nullptr;
    const Chains chains{nextTable.get(), skipTable.get(), skip4Table.get()};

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
        if constexpr (span >= 2) {
            const uint16_t ahead = heads.heads[nextHash];
            __builtin_prefetch(chains.next + ahead);
            __builtin_prefetch(chains.skip + ahead);
            if constexpr (span == 4) __builtin_prefetch(chains.skip4 + ahead);
        }
        Match best;
        if (config.chain > 0 && c != 0) {
            const int64_t limit = std::min(p + maxMatch, end) - p;
            best = limit >= 8 ? longestMatch<true, span>(chains, config, src + p, w, c, limit, floor)
                              : longestMatch<false, span>(chains, config, src + p, w, c, limit, floor);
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
            case ChainWalk::quad: encodeWithHeads<4>(heads, tokens, tokenCount, config, counts, src, start, len); break;
            case ChainWalk::paired: encodeWithHeads<2>(heads, tokens, tokenCount, config, counts, src, start, len); break;
            default: encodeWithHeads<1>(heads, tokens, tokenCount, config, counts, src, start, len); break;
        }
    }
}

}  // namespace brovik
