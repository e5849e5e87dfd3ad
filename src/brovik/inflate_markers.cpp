#include "brovik/inflate_markers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "brovik/errors.h"
#include "brovik/memory.h"

namespace brovik {

namespace {

// The symbol output before the switch: positions before 0 are the window.
struct MarkedOutput {
    ReservedBuffer<uint16_t>& symbols;
    int64_t size = 0;
    int64_t bound = 0;
    int64_t scanned = 0;    // the symbols before this were looked at for markers
    int64_t markerEnd = 0;  // just after the last marker seen; 0 stands for the window
};

// Symbols a pass of the fast loop may write: the longest match, and the
// whole 16-byte words its copy writes beyond its end.
constexpr int64_t fastSymbolRoom = 258 + 8;

// Fresh memory costs a fault per page on its first touch: the buffer is
// taken once, at the most the range may write, in huge pages, and kept for
// the next range.
template <class T>
void reserveOnce(ReservedBuffer<T>& buffer, int64_t capacity) {
    if (buffer.capacity >= capacity) return;
    buffer.data.reset();
    buffer.capacity = 0;
    buffer.data = std::make_unique_for_overwrite<T[]>(static_cast<size_t>(capacity));
    adviseHugePages(buffer.data.get(), static_cast<size_t>(capacity) * sizeof(T));
    buffer.capacity = capacity;
}

// The most output `inputLeft` bytes of DEFLATE data can give, within the
// bound: what a range's buffers are reserved at.
int64_t mostOutputOf(int64_t inputLeft, int64_t bound) {
    return inputLeft >= bound / maxExpansion ? bound : inputLeft * maxExpansion + fastSymbolRoom;
}

uint16_t* roomFor(MarkedOutput& out, int64_t n) {
    if (out.size + n > out.bound) raise(errors::sizeLimitExceeded);
    return out.symbols.data.get() + out.size;
}

// Whether no symbol within reach of a match holds a marker any more. Only
// the symbols written since the last look are looked at, and only once the
// last marker seen is out of reach, so that the copies need not track what
// they copy and every symbol is looked at once at most.
bool markersOutOfReach(MarkedOutput& out) {
    if (out.size - out.markerEnd < historyKept) return false;
    const uint16_t* const symbols = out.symbols.data.get();
    for (int64_t at = out.size; at > out.scanned; --at) {
        if (symbols[at - 1] >= firstMarker) {
            out.markerEnd = at;
            break;
        }
    }
    out.scanned = out.size;
    return out.size - out.markerEnd >= historyKept;
}

void copyMatch(MarkedOutput& out, int64_t distance, int64_t length) {
    if (distance > out.size + historyKept) raise(errors::invalidData);
    uint16_t* const to = roomFor(out, length);
    const int64_t from = out.size - distance;
    out.size += length;
    if (from >= 0 && distance >= length) {
        std::memcpy(to, to - distance, static_cast<size_t>(length) * sizeof *to);
        return;
    }
    for (int64_t k = 0; k < length; ++k) {
        const int64_t at = from + k;
        to[k] = at < 0 ? static_cast<uint16_t>(firstMarker + historyKept + at) : *(to + k - distance);
    }
}

uint32_t bitField(uint64_t bits, uint32_t from, uint32_t to) {
    return static_cast<uint32_t>((bits >> from) & ((uint64_t{1} << (to - from)) - 1));
}

struct MatchSymbol {
    int64_t length;
    int64_t distance;
    uint32_t bits;  // taken by the length and distance codes and their extra bits
};

// The match whose length entry `symbol` starts at the low end of `bits`.
inline MatchSymbol decodeMatch(const Lookup& symbol, const uint32_t* dist, uint64_t bits) {
    const Lookup d = decodeSymbol(dist, distTableBits, bits >> symbol.consumed);
    if (d.entry & exceptionalFlag) raise(errors::invalidData);
    return {entryValue(symbol.entry) + bitField(bits, symbol.codeBits, symbol.consumed),
            entryValue(d.entry) + bitField(bits, symbol.consumed + d.codeBits, symbol.consumed + d.consumed),
            symbol.consumed + d.consumed};
}

enum class SymbolsEnd { endOfBlock, outOfReach };

// Copies a match that reaches no marker-to-be: whole words of 8 symbols
// where the distance allows it, which may write up to 7 symbols past the end.
inline void copyWithinOutput(uint16_t* to, int64_t distance, int64_t length) {
    const uint16_t* from = to - distance;
    if (distance >= 8) {
        for (int64_t k = 0; k < length; k += 8) std::memcpy(to + k, from + k, 8 * sizeof *to);
        return;
    }
    for (int64_t k = 0; k < length; ++k) to[k] = from[k];
}

// The symbols while input and room are plentiful: one refill per symbol
// without bounds checks, copies by words. Leaves the block's end, the last
// bytes of input and the output bound to the careful loop below.
bool decodeMarkedSymbolsFast(MarkedOutput& out, BitReader& reader, const uint32_t* litLen, const uint32_t* dist,
                             SymbolsEnd& end) {
    while (reader.len - reader.pos >= fastInputMargin && out.size + fastSymbolRoom <= out.bound) {
        if (out.size - out.markerEnd >= historyKept && markersOutOfReach(out)) {
            end = SymbolsEnd::outOfReach;
            return true;
        }
        reader.bitBuffer |= load64(reader.src + reader.pos) << reader.bitCount;
        reader.pos += (63 - reader.bitCount) >> 3;
        reader.bitCount |= 56;
        const uint64_t bits = reader.bitBuffer;
        const Lookup symbol = decodeSymbol(litLen, litLenTableBits, bits);
        if (isLiteralEntry(symbol.entry)) {
            consumeBits(reader, symbol.codeBits);
            out.symbols.data[static_cast<size_t>(out.size++)] = static_cast<uint16_t>(entryValue(symbol.entry));
            continue;
        }
        if (symbol.entry & exceptionalFlag) {
            if (!isEndOfBlockEntry(symbol.entry)) raise(errors::invalidData);
            consumeBits(reader, symbol.codeBits);
            end = SymbolsEnd::endOfBlock;
            return true;
        }
        const auto [length, distance, matchBits] = decodeMatch(symbol, dist, bits);
        consumeBits(reader, matchBits);
        if (distance > out.size) {
            copyMatch(out, distance, length);
            continue;
        }
        copyWithinOutput(out.symbols.data.get() + out.size, distance, length);
        out.size += length;
    }
    return false;
}

// The current block's symbols, one at a time, until its end or until the
// markers are out of reach.
SymbolsEnd decodeMarkedSymbols(MarkedOutput& out, BitReader& reader, const HuffmanTable& tables) {
    const uint32_t* const litLen = tables.entries.data();
    const uint32_t* const dist = litLen + HuffmanTable::distOffset;
    SymbolsEnd end = SymbolsEnd::endOfBlock;
    if (decodeMarkedSymbolsFast(out, reader, litLen, dist, end)) return end;
    for (;;) {
        if (markersOutOfReach(out)) return SymbolsEnd::outOfReach;
        if (reader.bitCount < 48) refill(reader);
        const uint64_t bits = reader.bitBuffer;
        const Lookup symbol = decodeSymbol(litLen, litLenTableBits, bits);
        if (isInvalidEntry(symbol.entry)) raise(errors::invalidData);
        if (isLiteralEntry(symbol.entry)) {
            consumeBits(reader, symbol.codeBits);
            if (reader.bitCount < 0) raise(errors::endOfBuffer);
            *roomFor(out, 1) = static_cast<uint16_t>(entryValue(symbol.entry));
            ++out.size;
            continue;
        }
        if (symbol.entry & exceptionalFlag) {
            if (!isEndOfBlockEntry(symbol.entry)) raise(errors::invalidData);
            consumeBits(reader, symbol.codeBits);
            if (reader.bitCount < 0) raise(errors::endOfBuffer);
            return SymbolsEnd::endOfBlock;
        }
        const auto [length, distance, matchBits] = decodeMatch(symbol, dist, bits);
        consumeBits(reader, matchBits);
        if (reader.bitCount < 0) raise(errors::endOfBuffer);
        copyMatch(out, distance, length);
    }
}

void copyStored(MarkedOutput& out, BitReader& reader) {
    skipRemainingBitsInCurrentByte(reader);
    const uint32_t len = readBits(reader, 16);
    const uint32_t nlen = readBits(reader, 16);
    if (len + nlen != 65535) raise(errors::invalidData);
    const int64_t unconsumed = reader.pos - reader.bitCount / 8;
    if (unconsumed + len > reader.len) raise(errors::endOfBuffer);
    std::string block(len, '\0');
    readBytes(reader, reinterpret_cast<uint8_t*>(block.data()), len);
    uint16_t* const to = roomFor(out, len);
    for (uint32_t i = 0; i < len; ++i) to[i] = static_cast<uint8_t>(block[i]);
    out.size += len;
}

// From the switch on: the one decode function into bytes, after the last
// 32 KiB of symbols as history. The bytes buffer ends at the range's bound:
// output past it raises, and the range is not used.
void decodeBytes(int64_t stopBit, int64_t outputBound, InflateState& state, BitReader& reader,
                 MarkedOutput& marked, MarkedRange& range) {
    outputBound = std::min(outputBound, marked.size + mostOutputOf(reader.len - reader.pos + 8, outputBound));
    // At least at the symbols' size, whenever it switches: a buffer sized by
    // this range's switch would be taken anew for a later range that
    // switches sooner, its pages faulted in again.
    reserveOnce(range.bytes, std::max(marked.symbols.capacity, outputBound - marked.size) + historyKept);
    uint8_t* const bytes = range.bytes.data.get();
    const uint16_t* const last = marked.symbols.data.get() + marked.size - historyKept;
    for (int64_t i = 0; i < historyKept; ++i) bytes[i] = static_cast<uint8_t>(last[i]);
    OutputTarget out = fixedTarget(bytes, historyKept + outputBound - marked.size);
    out.pos = bytes + historyKept;
    bool ended = true;
    if (state.phase == InflateState::Phase::blockSymbols) {
        inflateBlock(state, out, reader);
        state.phase = state.finalBlock ? InflateState::Phase::done : InflateState::Phase::blockHeader;
    }
    if (state.phase != InflateState::Phase::done) ended = inflateUntil(state, out, reader, stopBit);
    range.bytes.size = out.pos - bytes;
    range.finalBlock = ended;
    range.endBit = bitsConsumed(reader);
}

}  // namespace

int64_t markedLength(const MarkedRange& range) {
    const int64_t symbols = range.symbols.size;
    return range.bytes.size == 0 ? symbols : symbols + range.bytes.size - historyKept;
}

void inflateWithMarkers(const uint8_t* src, int64_t len, int64_t startBit, int64_t stopBit, int64_t outputBound,
                        InflateState& state, MarkedRange& range, const std::atomic<int64_t>* knownStart) {
    auto falseStart = [&] {
        if (knownStart == nullptr) return false;
        const int64_t known = knownStart->load(std::memory_order_relaxed);
        return known != -1 && known != startBit;
    };
    range.bytes.size = 0;
    range.finalBlock = false;
    const int64_t most = mostOutputOf(len - startBit / 8, outputBound);
    reserveOnce(range.symbols, most);
    MarkedOutput out{range.symbols, 0, most};
    startInflate(state, DecoderPath::fast);
    BitReader reader = makeBitReader(src, len, startBit / 8);
    if (startBit % 8 != 0) {
        refill(reader);
        consumeBits(reader, startBit % 8);
    }
    for (;;) {
        if (markersOutOfReach(out)) {
            out.symbols.size = out.size;
            return decodeBytes(stopBit, outputBound, state, reader, out, range);
        }
        if (bitsConsumed(reader) >= stopBit) break;
        if (falseStart()) raise(errors::invalidData);
        state.finalBlock = readBits(reader, 1) != 0;
        const uint16_t type = readBits(reader, 2);
        if (type == 3) raise(errors::invalidBlockHeader);
        if (type == 0) {
            copyStored(out, reader);
        } else {
            startHuffmanBlock(state, reader, type == 1);
            state.phase = InflateState::Phase::blockSymbols;
            if (decodeMarkedSymbols(out, reader, blockTables(state)) == SymbolsEnd::outOfReach) continue;
        }
        state.phase = InflateState::Phase::blockHeader;
        if (reader.bitCount < 0) raise(errors::endOfBuffer);
        if (state.finalBlock) {
            range.finalBlock = true;
            break;
        }
    }
    out.symbols.size = out.size;
    range.endBit = bitsConsumed(reader);
}

bool markersWithin(std::span<const uint16_t> symbols, int64_t windowLength) {
    const auto oldest = static_cast<uint16_t>(firstMarker + historyKept - std::min(windowLength, historyKept));
    return std::all_of(symbols.begin(), symbols.end(),
                       [oldest](uint16_t symbol) { return symbol < firstMarker || symbol >= oldest; });
}

void replaceMarkers(std::span<const uint16_t> symbols, const uint8_t* windowEnd, int64_t windowLength, uint8_t* dst) {
    const uint16_t* from = symbols.data();
    size_t left = symbols.size();
    if (windowLength < historyKept) {
        // Only at the stream's start: a marker may name a byte before it.
        const int64_t oldest = historyKept - windowLength;
        for (size_t k = 0; k < left; ++k) {
            const uint16_t symbol = from[k];
            if (symbol >= firstMarker && symbol - firstMarker < oldest) raise(errors::invalidData);
            dst[k] = symbol < firstMarker ? static_cast<uint8_t>(symbol) : *(windowEnd - (historyKept - (symbol - firstMarker)));
        }
        return;
    }
    // Every symbol names its byte in one table: the bytes, then the window.
    std::array<uint8_t, firstMarker + historyKept> byteOf;
    for (size_t b = 0; b < firstMarker; ++b) byteOf[b] = static_cast<uint8_t>(b);
    std::memcpy(byteOf.data() + firstMarker, windowEnd - historyKept, static_cast<size_t>(historyKept));
    // Markers are rare past a chunk's first few KiB: a run of symbols
    // without one is narrowed to bytes as a whole.
    constexpr size_t run = 32;
    for (; left >= run; left -= run, from += run, dst += run) {
        uint16_t any = 0;
        for (size_t k = 0; k < run; ++k) any |= from[k];
        if (any < firstMarker) {
            for (size_t k = 0; k < run; ++k) dst[k] = static_cast<uint8_t>(from[k]);
            continue;
        }
        for (size_t k = 0; k < run; ++k) dst[k] = byteOf[from[k]];
    }
    for (size_t k = 0; k < left; ++k) dst[k] = byteOf[from[k]];
}

}  // namespace brovik
