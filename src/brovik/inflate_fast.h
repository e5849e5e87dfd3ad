// The decoder's one table format, its one builder and its one decode
// function: entries that carry everything a symbol needs, for the
// literal/length, distance and code length alphabets alike; a fast loop that
// runs while plenty of input and output room remain, and a generic loop for
// the ends of both that judges every error. The function is written once and
// compiled twice, portable and with BMI2, the variant chosen once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "brovik/bitstreams.h"
#include "brovik/internal.h"
#include "brovik/output.h"

namespace brovik {

// An entry, 32 bits:
//   bits 0-7    bits the entry consumes: its code, and for a length or a
//               distance also the extra bits, so that one shift takes both
//   bits 8-11   the code's length, where the extra bits begin; in a link,
//               the index bits of its sub-table
//   bit 12      link to a sub-table            } with bit 14
//   bit 13      end of block                   } with bit 14
//   bit 14      anything but a literal, a length or a distance: a link, the
//               end of the block, or a code that is invalid or unassigned
//   bits 16-30  the literal byte, base length, base distance, or the link's
//               sub-table offset
//   bit 31      literal
// Codes longer than a table's index bits go through a sub-table: the first
// lookup consumes the index bits, the second the rest.
constexpr uint32_t linkFlag = 1u << 12;
constexpr uint32_t endOfBlockFlag = 1u << 13;
constexpr uint32_t exceptionalFlag = 1u << 14;
constexpr uint32_t literalFlag = 1u << 31;
constexpr uint32_t invalidEntry = exceptionalFlag;

constexpr int litLenTableBits = 11;
constexpr int distTableBits = 8;

// Every symbol with a code longer than the index bits may need a sub-table of
// its own (codes may be incomplete), each of at most 2^(15 - bits) entries.
constexpr size_t litLenTableSize =
    (size_t{1} << litLenTableBits) + 288 * (size_t{1} << (maxCodeLength - litLenTableBits));
constexpr size_t distTableSize = (size_t{1} << distTableBits) + 32 * (size_t{1} << (maxCodeLength - distTableBits));

// The code length code has codes of at most 7 bits: one lookup each.
constexpr int codeLengthTableBits = 7;

// A block's tables in one array, the distance table after the
// literal/length table, so that the loop reaches both from one base register.
struct HuffmanTable {
    static constexpr size_t distOffset = litLenTableSize;
    std::array<uint32_t, litLenTableSize + distTableSize> entries;
};

struct CodeLengthTable {
    std::array<uint32_t, size_t{1} << codeLengthTableBits> entries;
};

// Which alphabet a table decodes: what its entries' values mean.
enum class Alphabet : uint8_t { litLen, distance, codeLength };

// The one builder: the table with `bits` index bits of the `n` code lengths
// (0..15) at `lengths`, into `table`, which has room for every sub-table.
// Incomplete codes are accepted and leave invalid entries; over-subscribed
// lengths raise "Invalid buffer, unable to uncompress".
void initHuffman(const uint8_t* lengths, int64_t n, int bits, Alphabet alphabet, uint32_t* table);

// Both tables of a block from the `hlit` literal/length lengths at `lengths`
// and the `hdist` distance lengths after them; with the number of lengths of
// each value 1 to 15 already counted, the builder skips its own count.
using LengthCounts = std::array<uint16_t, maxCodeLength + 1>;
void initHuffman(const uint8_t* lengths, int64_t hlit, int64_t hdist, HuffmanTable& tables);
void initHuffman(const uint8_t* lengths, int64_t hlit, int64_t hdist, const LengthCounts& litLenCounts,
                 const LengthCounts& distCounts, HuffmanTable& tables);
void initHuffman(const uint8_t* lengths, CodeLengthTable& table);

// The tables of the fixed codes, built at compile time.
const HuffmanTable& fixedHuffmanTable();

// An entry found for the next bits, a link followed: the entry, the bits of
// its code alone and of its code and extra bits together.
struct Lookup {
    uint32_t entry;
    uint32_t codeBits;
    uint32_t consumed;
};

// The entry of `table` (with `bits` index bits) for the next stream bits, as
// they stand in `streamBits` with the first one lowest. Consumes nothing.
inline Lookup decodeSymbol(const uint32_t* table, int bits, uint64_t streamBits) {
    const uint32_t e = table[streamBits & ((uint64_t{1} << bits) - 1)];
    if (!(e & linkFlag)) return {e, (e >> 8) & 15, e & 0xFF};
    const uint32_t linkBits = e & 0xFF;
    const uint32_t subMask = (uint32_t{1} << ((e >> 8) & 15)) - 1;
    const uint32_t sub = table[(e >> 16) + (static_cast<uint32_t>(streamBits >> linkBits) & subMask)];
    return {sub, linkBits + ((sub >> 8) & 15), linkBits + (sub & 0xFF)};
}

// What an entry says.
inline bool isInvalidEntry(uint32_t entry) { return entry == invalidEntry; }
inline bool isLiteralEntry(uint32_t entry) { return (entry & literalFlag) != 0; }
inline bool isEndOfBlockEntry(uint32_t entry) { return (entry & endOfBlockFlag) != 0; }
// The literal byte, the base length or distance, or a code length symbol.
inline uint32_t entryValue(uint32_t entry) { return (entry >> 16) & 0x7FFF; }

// Input the fast loop keeps ahead of its position: a pass refills at most
// twice, each refill loading 8 bytes and advancing at most 7.
constexpr int64_t fastInputMargin = 16;

// Bits a symbol needs at most: a length code with its extra bits and a
// distance code with its extra bits (15 + 5 + 15 + 13), rounded up. While
// more input follows, every loop stops at the start of a symbol once fewer
// bits than this are left, so that whatever it decodes it decodes from real
// input, exactly as it would with the whole stream at hand.
constexpr int64_t symbolPauseBits = 64;

inline bool mustPauseBeforeSymbol(const BitReader& reader) {
    return reader.more && bitsLeft(reader) < symbolPauseBits;
}

// Which loops decode a block: the fast loop with the generic one for the
// ends, or the generic loop alone, which the differential tests hold the
// pair against.
enum class DecoderPath : uint8_t { fast, genericOnly };

// Decodes the current block's symbols into `out`: true once its end-of-block
// code is consumed, false where it stops for more input (`reader.more`).
// Errors, in the order the symbols meet them: an unassigned literal/length
// code, symbol 286 or 287, an unassigned distance code or symbol 30 or 31, and
// a distance beyond the output raise "Invalid buffer, unable to uncompress";
// a symbol whose bits run past the end of the input raises "Cannot read
// further, at end of buffer" (a match only after its distance passed);
// what the room's owner raises comes when a symbol asks for its room.
bool decodeSymbols(OutputTarget& out, BitReader& reader, const HuffmanTable& tables, DecoderPath path);

}  // namespace brovik
