#include "brovik/inflate_fast.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "brovik/common.h"
#include "brovik/cpu.h"
#include "brovik/errors.h"
#include "brovik/internal.h"

namespace brovik {

namespace {


constexpr int maxLengthExtraBits = 5;
constexpr int maxDistanceExtraBits = 13;
constexpr int maxMatchLength = 258;

// Bit budgets. After a refill the buffer holds at least 56 valid bits, and
// all 64 are stream bits that a lookup may peek at.
constexpr int bitsAfterRefill = 56;
constexpr int peekableAfterRefill = 64;
constexpr int matchBits = maxCodeLength + maxLengthExtraBits + maxCodeLength + maxDistanceExtraBits;
// Three literals per refill.
static_assert(3 * maxCodeLength <= bitsAfterRefill);
// A match's four fields after one refill.
static_assert(matchBits <= bitsAfterRefill);
// The next symbol is looked up before the refill that follows a match or the
// third literal, so that the table read overlaps the copy and the load.
static_assert(matchBits + maxCodeLength <= peekableAfterRefill);
static_assert(3 * maxCodeLength + maxCodeLength <= peekableAfterRefill);
// Entry fields: the value in 15 bits, consumed bits in 8, a code length in 4.
static_assert(24577 < (1 << 15) && maxMatchLength < (1 << 15) && litLenTableSize < (1 << 15) &&
              distTableSize < (1 << 15));
static_assert(matchBits < 256 && maxCodeLength < 16 && maxCodeLength - distTableBits < 16);

// A pass writes at most three literals, or two and a match; a copy writes at
// most 31 bytes past the end of its match (see copyFast). The loop runs while
// fastOutputRoom is left; in the last of a fixed buffer a variant runs while
// the literals fit and checks each match against the room it needs, so that
// it stops only a few bytes before the end.
constexpr int64_t copyOvershoot = 31;
constexpr int64_t literalsPerPass = 3;
static_assert(2 + maxMatchLength + copyOvershoot <= fastOutputRoom);

constexpr uint32_t entry(uint32_t value, uint32_t consumed, uint32_t codeLength, uint32_t flags) {
    return value << 16 | codeLength << 8 | consumed | flags;
}

// `length` is what this entry's lookup covers of the code: all of it in the
// main table, the part after the index bits in a sub-table.
constexpr uint32_t litLenEntry(uint32_t symbol, uint32_t length) {
    if (symbol < 256) return entry(symbol, length, length, literalFlag);
    if (symbol == 256) return entry(0, length, length, exceptionalFlag | endOfBlockFlag);
    if (symbol < 286) {
        const uint32_t extra = baseLengthsExtraBits[symbol - 257];
        return entry(baseLengths[symbol - 257], length + extra, length, 0);
    }
    // 286 and 287 have fixed codes but no meaning; their length tells a code
    // cut by the input's end from one that is there.
    return entry(0, length, length, exceptionalFlag);
}

constexpr uint32_t distanceEntry(uint32_t symbol, uint32_t length) {
    if (symbol < 30) return entry(baseDistances[symbol], length + baseDistanceExtraBits[symbol], length, 0);
    return invalidEntry;
}

// The canonical code after `reversedCode` (of `length` bits, first bit
// lowest): the last zero bit of the code, its highest here, becomes one and
// the bits after it zeros. After the last code, all ones, zero.
constexpr uint32_t nextReversedCode(uint32_t reversedCode, int length) {
    const uint32_t zeros = ~reversedCode & ((uint32_t{1} << length) - 1);
    if (zeros == 0) return 0;
    const uint32_t lastZero = uint32_t{1} << (std::bit_width(zeros) - 1);
    return (reversedCode & (lastZero - 1)) | lastZero;
}

// One table: canonical codes in order of length and symbol; codes up to
// `bits` long fill every main entry they prefix, longer ones a sub-table
// linked from the main entry of their first `bits` bits.
constexpr uint32_t entryOf(Alphabet alphabet, uint32_t symbol, uint32_t length) {
    // A code length symbol (0..18) is a literal of its own value.
    return alphabet == Alphabet::distance ? distanceEntry(symbol, length) : litLenEntry(symbol, length);
}

// `counts`, when given, holds how many of the lengths are 1 to 15 (a
// dynamic header counts them as it reads them).
constexpr void buildTable(const uint8_t* lengths, int64_t n, int bits, Alphabet alphabet, uint32_t* table,
                          const LengthCounts* counts = nullptr) {
    std::array<int32_t, maxCodeLength + 1> count{};
    if (counts != nullptr) {
        for (int length = 1; length <= maxCodeLength; ++length) count[length] = (*counts)[length];
    } else {
        for (int64_t s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
    }
    // The code space left at each length; negative means over-subscribed,
    // which buildHuffmanTable refuses too.
    int32_t unused = 1;
    int maxLength = 0;
    for (int length = 1; length <= maxCodeLength; ++length) {
        unused = 2 * unused - count[length];
        if (unused < 0) raise(errors::invalidData);
        if (count[length] != 0) maxLength = length;
    }
    std::array<uint16_t, maxCodeLength + 2> offset{};
    for (int length = 1; length <= maxCodeLength; ++length) offset[length + 1] = static_cast<uint16_t>(offset[length] + count[length]);
    std::array<uint16_t, 288> sorted;  // only the first `placed` are read
    auto place = [&](int64_t s) {
        if (lengths[s] != 0) sorted[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    };
    int64_t s = 0;
    // Unused symbols mostly come in runs: eight zero lengths are passed over
    // with one load.
    if (!std::is_constant_evaluated()) {
        for (; s + 8 <= n; s += 8)
            if (load64(lengths + s) != 0)
                for (int64_t k = s; k < s + 8; ++k) place(k);
    }
    for (; s < n; ++s) place(s);
    const int64_t placed = offset[maxCodeLength];  // offsets now mark the end of each length

    const uint32_t mainSize = uint32_t{1} << bits;
    // The main table is filled at the size of the current code length and
    // doubled (by copying its first half) whenever the length grows: an
    // entry then stands at every index its code prefixes, with one store per
    // code and block copies instead of strided stores. An index no code
    // prefixes keeps the invalid entry it started with.
    uint32_t filled = 1;
    table[0] = invalidEntry;
    auto doubleUpTo = [&](uint32_t size) {
        for (; filled < size; filled *= 2) {
            // Short copies inline, in blocks of eight entries where they
            // fill them: a call or a string move costs more than the few
            // entries they move.
            if (std::is_constant_evaluated() || filled < 8) {
                for (uint32_t k = 0; k < filled; ++k) table[filled + k] = table[k];
            } else if (filled < 64) {
                for (uint32_t k = 0; k < filled; k += 8) std::memcpy(table + filled + k, table + k, 8 * sizeof *table);
            } else {
                std::memcpy(table + filled, table, filled * sizeof *table);
            }
        }
    };

    // The current code is kept bit-reversed, first bit lowest, as the
    // table indexes it: a longer code appends zeros, which leave it as it
    // is, and the next code is a reversed increment.
    uint32_t reversedCode = 0;
    int length = 0;
    const uint32_t mainMask = mainSize - 1;
    uint32_t next = mainSize;        // where the next sub-table goes
    uint32_t prefix = ~uint32_t{0};  // main index of the current sub-table's codes
    uint32_t subOffset = 0;
    int subBits = 0;
    // The codes that fit the main table, length by length: each length's
    // symbols stand together in `sorted`, ending at its offset.
    int64_t i = 0;
    for (length = 1; length <= bits && length <= maxLength; ++length) {
        if (i == offset[length]) continue;
        doubleUpTo(uint32_t{1} << length);
        for (; i < offset[length]; ++i) {
            table[reversedCode] = entryOf(alphabet, sorted[i], static_cast<uint32_t>(length));
            reversedCode = nextReversedCode(reversedCode, length);
        }
    }
    // The longer codes, each through a sub-table.
    if (i < placed) doubleUpTo(mainSize);
    for (; i < placed; ++i) {
        const uint32_t symbol = sorted[i];
        length = lengths[symbol];
        const uint32_t p = reversedCode & mainMask;
        if (p != prefix) {
            // The sub-table grows until the codes left of this prefix
            // fill it or the longest length is reached.
            prefix = p;
            subBits = length - bits;
            int32_t room = 1 << subBits;
            while (subBits + bits < maxLength) {
                room -= count[subBits + bits];
                if (room <= 0) break;
                ++subBits;
                room *= 2;
            }
            subOffset = next;
            next += uint32_t{1} << subBits;
            for (uint32_t k = 0; k < (uint32_t{1} << subBits); ++k) table[subOffset + k] = invalidEntry;
            table[p] =
                entry(subOffset, static_cast<uint32_t>(bits), static_cast<uint32_t>(subBits), exceptionalFlag | linkFlag);
        }
        const int rest = length - bits;
        const uint32_t e = entryOf(alphabet, symbol, static_cast<uint32_t>(rest));
        for (uint32_t k = reversedCode >> bits; k < (uint32_t{1} << subBits); k += uint32_t{1} << rest)
            table[subOffset + k] = e;
        --count[length];
        reversedCode = nextReversedCode(reversedCode, length);
    }
    doubleUpTo(mainSize);
}

constexpr void buildBoth(const uint8_t* lengths, int64_t hlit, int64_t hdist, HuffmanTable& tables) {
    buildTable(lengths, hlit, litLenTableBits, Alphabet::litLen, tables.entries.data());
    buildTable(lengths + hlit, hdist, distTableBits, Alphabet::distance,
               tables.entries.data() + HuffmanTable::distOffset);
}

constexpr HuffmanTable fixedTables = [] {
    HuffmanTable tables{};
    std::array<uint8_t, 288 + 30> lengths{};
    for (int i = 0; i < 288; ++i) lengths[i] = fixedLitLenCodeLengths[i];
    for (int i = 0; i < 30; ++i) lengths[288 + i] = fixedDistanceCodeLengths[i];
    buildBoth(lengths.data(), 288, 30, tables);
    return tables;
}();

// 16 bytes through a vector register: a long match of 16 or more bytes
// back moves in half the loads and stores of whole words.
[[gnu::always_inline]] inline void copy16(uint8_t* to, const uint8_t* from) {
    uint8_t unit[16];
    std::memcpy(unit, from, 16);
    std::memcpy(to, unit, 16);
}

// A pattern of d < 8 bytes across a word: its bytes times a multiplier with
// a one at every multiple of d bytes, stored every whole number of patterns
// that fits a word.
constexpr std::array<uint64_t, 8> patternMask = [] {
    std::array<uint64_t, 8> m{};
    for (int d = 1; d < 8; ++d) m[d] = (uint64_t{1} << (8 * d)) - 1;
    return m;
}();
constexpr std::array<uint64_t, 8> patternMultiplier = [] {
    std::array<uint64_t, 8> m{};
    for (int d = 1; d < 8; ++d)
        for (int at = 0; at < 64; at += 8 * d) m[d] |= uint64_t{1} << at;
    return m;
}();
constexpr std::array<uint32_t, 8> patternStep = [] {
    std::array<uint32_t, 8> m{};
    for (uint32_t d = 1; d < 8; ++d) m[d] = 8 / d * d;
    return m;
}();

// Copies a match whose room the loop guarantees. Units of 16 or 8 bytes read
// only bytes already final when the distance is at least the unit; below 8
// the pattern fills a word first. Writes at most copyOvershoot bytes past the match.
[[gnu::always_inline]] inline void copyFast(uint8_t* out, uint32_t distance, uint32_t length) {
    const uint8_t* from = out - distance;
    uint8_t* const end = out + length;
    if (distance >= 8) [[likely]] {
        // Four words cover the short matches that dominate, with one test of
        // the distance before them: a second one, at 16, mispredicts on
        // data whose distances fall on both sides of it.
        store64(out, load64(from));
        store64(out + 8, load64(from + 8));
        store64(out + 16, load64(from + 16));
        store64(out + 24, load64(from + 24));
        if (length <= 32) return;
        out += 32;
        from += 32;
        if (distance >= 16) {
            do {
                copy16(out, from);
                copy16(out + 16, from + 16);
                out += 32;
                from += 32;
                asm("" : "+r"(out), "+r"(from));
            } while (out < end);
            return;
        }
        // Kept a loop of whole words: the empty asm hides the pointers from
        // the vectoriser, whose version with overlap tests is slower for the
        // short copies that dominate.
        do {
            store64(out, load64(from));
            store64(out + 8, load64(from + 8));
            out += 16;
            from += 16;
            asm("" : "+r"(out), "+r"(from));
        } while (out < end);
        return;
    }
    // Below 8 the distance's bytes, repeated across a word, are stored with
    // a step of whole patterns: no loop that widens them, whose trip count
    // mispredicts.
    const uint64_t pattern = (load64(from) & patternMask[distance]) * patternMultiplier[distance];
    const uint32_t step = patternStep[distance];
    do {
        store64(out, pattern);
        store64(out + step, pattern);
        out += 2 * step;
        asm("" : "+r"(out));
    } while (out < end);
}

// A match copied byte by byte, writing nothing past its end.
inline void copyExact(uint8_t* out, uint32_t distance, uint32_t length) {
    const uint8_t* from = out - distance;
    for (uint32_t i = 0; i < length; ++i) out[i] = from[i];
}

// The low `count` bits of `bits` (count below 64). BMI2's bzhi does it in one
// instruction; its intrinsic cannot be inlined into a function compiled
// without BMI2, which the loop shared by both variants is, hence the asm.
template <bool bmi2>
[[gnu::always_inline]] inline uint64_t lowBits(uint64_t bits, uint32_t count) {
    if constexpr (bmi2) {
        uint64_t r;
        asm("bzhi %q2, %q1, %q0" : "=r"(r) : "r"(bits), "r"(uint64_t{count}) : "cc");
        return r;
    } else {
        return bits & ((uint64_t{1} << (count & 63)) - 1);
    }
}

// The extra bits of a length or distance entry: the entry's consumed bits
// hold code and extra bits, the code's length says where the extra begin.
// Such entries have no flags, so bits 8 to 13 are the code's length.
template <bool bmi2>
[[gnu::always_inline]] inline uint32_t extraBits(uint64_t bits, uint32_t e) {
    return static_cast<uint32_t>(lowBits<bmi2>(bits, e & 0xFF) >> ((e >> 8) & 63));
}

// In the fast loop the input cannot run out, so a match that passed its
// length code fails in the generic loop for exactly this reason as well: an
// invalid or unassigned distance code, or a distance beyond the output.
// The output so far ends at `op`, which a streaming owner hands over before
// the error goes on.
[[noreturn, gnu::noinline, gnu::cold]] void invalidMatch(OutputTarget& out, uint8_t* op) {
    out.pos = op;
    raise(errors::invalidData);
}

enum class LoopExit { endOfBlock, handOver, needRoom, matchNeedsRoom };

// A match the loop has read and checked but has no room to copy with whole
// words; its bits are consumed.
struct PendingMatch {
    uint32_t length = 0;
    uint32_t distance = 0;
};

// The loop's state lives in locals: the bit count keeps its exact value in
// its low byte and may gather borrows above, since whole entries are
// subtracted from it. The loop calls nothing that returns, so that no value
// has to survive a call and all of them stay in registers; room is asked for
// outside it.
template <bool bmi2, bool nearEnd>
[[gnu::always_inline]] inline LoopExit decodeFastLoop(OutputTarget& out, BitReader& reader, const HuffmanTable& tables,
                                                    PendingMatch& pending) {
    if (reader.len - reader.pos < fastInputMargin) return LoopExit::handOver;
    const uint8_t* const src = reader.src;
    const uint8_t* in = src + reader.pos;
    const uint8_t* const inLimit = src + reader.len - fastInputMargin;
    uint64_t bits = reader.bitBuffer;
    auto left = static_cast<uint32_t>(reader.bitCount);
    if (left > 63) {  // a refill needs a count below 64: give a byte back
        left -= 8;
        --in;
    }
    const uint32_t* const litLen = tables.entries.data();
    const uint32_t* const dist = litLen + HuffmanTable::distOffset;
    constexpr uint64_t litLenMask = (uint64_t{1} << litLenTableBits) - 1;
    constexpr uint64_t distMask = (uint64_t{1} << distTableBits) - 1;

    uint8_t* op = out.pos;
    const uint8_t* const history = out.start;
    uint8_t* const opLimit = out.end - (nearEnd ? literalsPerPass : fastOutputRoom);  // the caller made the room
    // A match fits with its overshoot while op + length <= matchLimit.
    uint8_t* const matchLimit = out.end - copyOvershoot;

    // Tops the buffer up to 56..63 valid bits with one load.
    auto refill = [&] {
        bits |= load64(in) << (left & 63);
        in += 7 - ((left >> 3) & 7);
        left |= 56;
    };
    auto consume = [&](uint32_t e) {
        bits >>= (e & 63);
        left -= e;
    };
    auto subEntry = [&](const uint32_t* table, uint32_t link) {
        return table[(link >> 16) + lowBits<bmi2>(bits, (link >> 8) & 15)];
    };

    LoopExit exit = LoopExit::handOver;
    refill();
    uint32_t e = litLen[bits & litLenMask];
    for (;;) {
        if (in > inLimit) break;
        if (op > opLimit) {
            exit = LoopExit::needRoom;
            break;
        }
        // Here the buffer was just refilled and `e` is the next symbol's entry.
        if (e & literalFlag) [[likely]] {
            consume(e);
            *op++ = static_cast<uint8_t>(e >> 16);
            e = litLen[bits & litLenMask];
            if (e & literalFlag) {
                consume(e);
                *op++ = static_cast<uint8_t>(e >> 16);
                e = litLen[bits & litLenMask];
                if (e & literalFlag) {
                    consume(e);
                    *op++ = static_cast<uint8_t>(e >> 16);
                    e = litLen[bits & litLenMask];
                    refill();
                    continue;
                }
            }
            refill();
        }
        if (e & exceptionalFlag) [[unlikely]] {
            // The state at the start of this symbol, for a hand-over.
            const uint64_t symbolBits = bits;
            const uint32_t symbolLeft = left;
            if (e & linkFlag) {
                consume(e);
                e = subEntry(litLen, e);
                if (e & literalFlag) {
                    consume(e);
                    *op++ = static_cast<uint8_t>(e >> 16);
                    e = litLen[bits & litLenMask];
                    refill();
                    continue;
                }
            }
            if (e & exceptionalFlag) {
                if (e & endOfBlockFlag) {
                    consume(e);
                    exit = LoopExit::endOfBlock;
                } else {
                    bits = symbolBits;
                    left = symbolLeft;
                }
                break;
            }
        }
        const uint32_t length = (e >> 16) + extraBits<bmi2>(bits, e);
        consume(e);
        uint32_t d = dist[bits & distMask];
        if (d & exceptionalFlag) [[unlikely]] {
            if (d & linkFlag) {
                consume(d);
                d = subEntry(dist, d);
            }
            if (d & exceptionalFlag) invalidMatch(out, op);
        }
        const uint32_t distance = (d >> 16) + extraBits<bmi2>(bits, d);
        consume(d);
        if (distance > static_cast<uint64_t>(op - history)) [[unlikely]] invalidMatch(out, op);
        // Signed: op may already stand past matchLimit. In the last bytes of
        // the room a match that fits is copied byte by byte here: leaving the
        // loop for each one costs small messages more than the copy.
        if (nearEnd && static_cast<int64_t>(length) > matchLimit - op) [[unlikely]] {
            if (static_cast<int64_t>(length) > out.end - op) {
                pending = {length, distance};
                exit = LoopExit::matchNeedsRoom;
                break;
            }
            e = litLen[bits & litLenMask];
            refill();
            copyExact(op, distance, length);
            op += length;
            continue;
        }
        e = litLen[bits & litLenMask];
        refill();
        copyFast(op, distance, length);
        op += length;
    }
    reader.bitBuffer = bits;
    reader.bitCount = left & 0xFF;
    reader.pos = in - src;
    out.pos = op;
    return exit;
}

// Copies a match at out.pos whose room is made: in whole words where the
// overshoot fits, else byte by byte.
void copyChecked(OutputTarget& out, uint32_t distance, uint32_t length) {
    if (roomLeft(out) >= length + copyOvershoot) {
        copyFast(out.pos, distance, length);
    } else {
        copyExact(out.pos, distance, length);
    }
    out.pos += length;
}

inline uint32_t fieldAt(uint64_t bits, uint32_t from, uint32_t to) {
    return static_cast<uint32_t>((bits >> from) & ((uint64_t{1} << (to - from)) - 1));
}

// The generic loop: the end of a block, where the input or the room has run
// short of the fast loop's margins, or a whole block for the differential
// tests. The same tables symbol by symbol, with a refill that reads no byte
// past the input, a request for exactly the room each symbol fills, and every
// test in the order the symbols meet them. False where it stops for more
// input.
constexpr int64_t genericBitsWanted = 2 * maxCodeLength + maxLengthExtraBits + maxDistanceExtraBits;
static_assert(genericBitsWanted == 48 && genericBitsWanted <= bitsAfterRefill);

bool decodeGeneric(OutputTarget& out, BitReader& reader, const HuffmanTable& tables) {
    const uint32_t* const litLen = tables.entries.data();
    const uint32_t* const dist = litLen + HuffmanTable::distOffset;
    for (;;) {
        if (mustPauseBeforeSymbol(reader)) return false;
        // A whole match takes at most 48 bits; a refill leaves at least 57
        // valid bits, or all of the input with zeros beyond it.
        if (reader.bitCount < genericBitsWanted) refill(reader);
        const uint64_t bits = reader.bitBuffer;
        const Lookup symbol = decodeSymbol(litLen, litLenTableBits, bits);
        // An unassigned code is refused whether or not the input holds all
        // the bits it would have.
        if (symbol.entry == invalidEntry) raise(errors::invalidData);
        if (reader.bitCount < static_cast<int64_t>(symbol.codeBits)) raise(errors::endOfBuffer);
        if (symbol.entry & literalFlag) {
            consumeBits(reader, symbol.codeBits);
            ensureRoom(out, 1, fastOutputRoom);
            *out.pos++ = static_cast<uint8_t>(symbol.entry >> 16);
            continue;
        }
        if (symbol.entry & exceptionalFlag) {
            if (!(symbol.entry & endOfBlockFlag)) raise(errors::invalidData);  // 286, 287
            consumeBits(reader, symbol.codeBits);
            return true;
        }
        // The match's own tests come first; room is made only for a valid
        // one, and never for one read from the zero bits past the end of a
        // cut input, so that no byte it would give reaches a streaming sink.
        const Lookup d = decodeSymbol(dist, distTableBits, bits >> symbol.consumed);
        if (d.entry & exceptionalFlag) raise(errors::invalidData);
        const int64_t length = (symbol.entry >> 16) + fieldAt(bits, symbol.codeBits, symbol.consumed);
        const int64_t distance =
            (d.entry >> 16) + fieldAt(bits, symbol.consumed + d.codeBits, symbol.consumed + d.consumed);
        if (distance > historyLength(out)) raise(errors::invalidData);
        if (reader.bitCount < static_cast<int64_t>(symbol.consumed + d.consumed)) raise(errors::endOfBuffer);
        consumeBits(reader, symbol.consumed + d.consumed);
        ensureRoom(out, length, length + fastOutputRoom);
        copyChecked(out, static_cast<uint32_t>(distance), static_cast<uint32_t>(length));
    }
}

// Asks for the match's room where the generic loop does, after the match's
// own tests, so that a fixed buffer raises "Output buffer too small" there.
void copyPendingMatch(OutputTarget& out, PendingMatch match) {
    ensureRoom(out, match.length, match.length + fastOutputRoom);
    copyChecked(out, match.distance, match.length);
}

// The fast loop while the input and the room allow, then the generic loop
// from the symbol it stopped at.
template <bool bmi2>
[[gnu::always_inline]] inline bool decodeWith(OutputTarget& out, BitReader& reader, const HuffmanTable& tables,
                                              DecoderPath path) {
    while (path == DecoderPath::fast) {
        ensureRoom(out, 0, fastOutputRoom);
        const int64_t room = roomLeft(out);
        if (room < literalsPerPass) break;
        PendingMatch pending;
        const LoopExit exit = room >= fastOutputRoom ? decodeFastLoop<bmi2, false>(out, reader, tables, pending)
                                                     : decodeFastLoop<bmi2, true>(out, reader, tables, pending);
        if (exit == LoopExit::endOfBlock) return true;
        if (exit == LoopExit::handOver) break;
        if (exit == LoopExit::matchNeedsRoom) copyPendingMatch(out, pending);
    }
    return decodeGeneric(out, reader, tables);
}

bool decodePortable(OutputTarget& out, BitReader& reader, const HuffmanTable& tables, DecoderPath path) {
    return decodeWith<false>(out, reader, tables, path);
}

// The same loops with BMI2's shifts and bit extraction, which take their
// count from any register and leave the flags alone.
[[gnu::target("bmi2")]] bool decodeBmi2(OutputTarget& out, BitReader& reader, const HuffmanTable& tables,
                                        DecoderPath path) {
    return decodeWith<true>(out, reader, tables, path);
}

}  // namespace

void initHuffman(const uint8_t* lengths, int64_t n, int bits, Alphabet alphabet, uint32_t* table) {
    buildTable(lengths, n, bits, alphabet, table);
}

void initHuffman(const uint8_t* lengths, int64_t hlit, int64_t hdist, HuffmanTable& tables) {
    buildBoth(lengths, hlit, hdist, tables);
}

void initHuffman(const uint8_t* lengths, int64_t hlit, int64_t hdist, const LengthCounts& litLenCounts,
                 const LengthCounts& distCounts, HuffmanTable& tables) {
    buildTable(lengths, hlit, litLenTableBits, Alphabet::litLen, tables.entries.data(), &litLenCounts);
    buildTable(lengths + hlit, hdist, distTableBits, Alphabet::distance,
               tables.entries.data() + HuffmanTable::distOffset, &distCounts);
}

void initHuffman(const uint8_t* lengths, CodeLengthTable& table) {
    buildTable(lengths, 19, codeLengthTableBits, Alphabet::codeLength, table.entries.data());
}

const HuffmanTable& fixedHuffmanTable() { return fixedTables; }

bool decodeSymbols(OutputTarget& out, BitReader& reader, const HuffmanTable& tables, DecoderPath path) {
    // The variant is chosen once, on the first call.
    static const auto variant = cpuFeatures().bmi2 ? decodeBmi2 : decodePortable;
    return variant(out, reader, tables, path);
}

}  // namespace brovik
