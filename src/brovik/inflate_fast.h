// The decoder's fast loop: wide lookup tables whose entries carry everything
// a symbol needs, and a loop that runs while plenty of input and output room
// remain. Whatever it does not handle in the common way it hands back, at the
// start of that symbol, to the careful loop of the inflate unit.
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
constexpr int litLenTableBits = 11;
constexpr int distTableBits = 8;

// Every symbol with a code longer than the index bits may need a sub-table of
// its own (codes may be incomplete), each of at most 2^(15 - bits) entries.
constexpr size_t litLenTableSize =
    (size_t{1} << litLenTableBits) + 288 * (size_t{1} << (maxCodeLength - litLenTableBits));
constexpr size_t distTableSize = (size_t{1} << distTableBits) + 32 * (size_t{1} << (maxCodeLength - distTableBits));

// Both tables in one array, the distance table after the literal/length
// table, so that the loop reaches both from one base register.
struct FastTables {
    static constexpr size_t distOffset = litLenTableSize;
    std::array<uint32_t, litLenTableSize + distTableSize> entries;
};

// Builds both tables from the `hlit` literal/length lengths at `lengths` and
// the `hdist` distance lengths after them. Raises "Invalid buffer, unable to
// uncompress" exactly where buildHuffmanTable does: for over-subscribed
// lengths.
void buildFastTables(const uint8_t* lengths, int64_t hlit, int64_t hdist, FastTables& tables);

// The tables of the fixed codes, built at compile time.
const FastTables& fixedFastTables();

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

// How a loop over a block's symbols stops: at the end of the block; at the
// start of a symbol it leaves to the careful loop; or, while more input
// follows, at the start of a symbol too close to the end of what is there.
enum class SymbolsExit : uint8_t { endOfBlock, handOver, pause };

// Decodes the current block's symbols into `out`. Hands over, with `reader`
// and `out` at the start of a symbol the careful loop must judge: an invalid
// or unassigned code, a code that runs past the end of the input, and near
// the input's end an invalid distance code or a distance beyond the output.
// The last bytes of the input and of the room are decoded here too, symbol
// by symbol with the careful loop's tests in its order, so that a block that
// meets none of these never needs the careful tables. A match whose distance
// code is invalid or unassigned, or whose distance reaches beyond the output,
// raises "Invalid buffer, unable to uncompress" while the input is far from
// its end: that is what the careful loop raises for it too; a symbol the
// room's owner cannot make room for raises where the careful loop asks for
// it.
SymbolsExit decodeFast(OutputTarget& out, BitReader& reader, const FastTables& tables);

}  // namespace brovik
