#include "brovik/inflate_markers.h"

#include <algorithm>

#include "brovik/errors.h"

namespace brovik {

namespace {

// The symbol output before the switch: positions before 0 are the window.
struct MarkedOutput {
    std::vector<uint16_t>& symbols;
    int64_t size = 0;
    int64_t bound = 0;
    int64_t lastMarkerEnd = 0;  // the end of the last symbol that copied a marker
};

uint16_t* roomFor(MarkedOutput& out, int64_t n) {
    if (out.size + n > out.bound) raise(errors::sizeLimitExceeded);
    if (out.size + n > static_cast<int64_t>(out.symbols.size()))
        out.symbols.resize(std::max<size_t>(2 * out.symbols.size(), static_cast<size_t>(out.size + n)));
    return out.symbols.data() + out.size;
}

// Nothing within reach of a match holds a marker any more.
bool markersOutOfReach(const MarkedOutput& out) { return out.size - out.lastMarkerEnd >= historyKept; }

void copyMatch(MarkedOutput& out, int64_t distance, int64_t length) {
    if (distance > out.size + historyKept) raise(errors::invalidData);
    uint16_t* const to = roomFor(out, length);
    const int64_t from = out.size - distance;
    bool marked = false;
    for (int64_t k = 0; k < length; ++k) {
        const int64_t at = from + k;
        const uint16_t symbol =
            at < 0 ? static_cast<uint16_t>(firstMarker + historyKept + at) : out.symbols[static_cast<size_t>(at)];
        marked |= symbol >= firstMarker;
        to[k] = symbol;
    }
    out.size += length;
    if (marked) out.lastMarkerEnd = out.size;
}

uint32_t bitField(uint64_t bits, uint32_t from, uint32_t to) {
    return static_cast<uint32_t>((bits >> from) & ((uint64_t{1} << (to - from)) - 1));
}

enum class SymbolsEnd { endOfBlock, outOfReach };

// The current block's symbols, one at a time, until its end or until the
// markers are out of reach.
SymbolsEnd decodeMarkedSymbols(MarkedOutput& out, BitReader& reader, const HuffmanTable& tables) {
    const uint32_t* const litLen = tables.entries.data();
    const uint32_t* const dist = litLen + HuffmanTable::distOffset;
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
        const Lookup d = decodeSymbol(dist, distTableBits, bits >> symbol.consumed);
        if (d.entry & exceptionalFlag) raise(errors::invalidData);
        const int64_t length = entryValue(symbol.entry) + bitField(bits, symbol.codeBits, symbol.consumed);
        const int64_t distance =
            entryValue(d.entry) + bitField(bits, symbol.consumed + d.codeBits, symbol.consumed + d.consumed);
        consumeBits(reader, symbol.consumed + d.consumed);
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
// 32 KiB of symbols as history.
void decodeBytes(int64_t len, int64_t stopBit, int64_t outputBound, InflateState& state,
                 BitReader& reader, MarkedOutput& marked, MarkedRange& range) {
    range.bytes.resize(static_cast<size_t>(historyKept));
    for (int64_t i = 0; i < historyKept; ++i)
        range.bytes[static_cast<size_t>(i)] = static_cast<char>(marked.symbols[static_cast<size_t>(marked.size - historyKept + i)]);
    StringOutput owner{.str = &range.bytes,
                       .base = historyKept,
                       .limit = outputBound - marked.size,
                       .inputBound = decodedSizeBound(len - reader.pos)};
    OutputTarget out = stringTarget(owner, 0);
    out.start = reinterpret_cast<uint8_t*>(range.bytes.data());
    bool ended = true;
    if (state.phase == InflateState::Phase::blockSymbols) {
        inflateBlock(state, out, reader);
        state.phase = state.finalBlock ? InflateState::Phase::done : InflateState::Phase::blockHeader;
    }
    if (state.phase != InflateState::Phase::done) ended = inflateUntil(state, out, reader, stopBit);
    finishString(out, owner);
    range.finalBlock = ended;
    range.endBit = bitsConsumed(reader);
}

}  // namespace

int64_t markedLength(const MarkedRange& range) {
    const auto symbols = static_cast<int64_t>(range.symbols.size());
    return range.bytes.empty() ? symbols : symbols + static_cast<int64_t>(range.bytes.size()) - historyKept;
}

void inflateWithMarkers(const uint8_t* src, int64_t len, int64_t startBit, int64_t stopBit, int64_t outputBound,
                        InflateState& state, MarkedRange& range) {
    range.bytes.clear();
    range.finalBlock = false;
    MarkedOutput out{range.symbols, 0, outputBound};
    startInflate(state, DecoderPath::fast);
    BitReader reader = makeBitReader(src, len, startBit / 8);
    if (startBit % 8 != 0) {
        refill(reader);
        consumeBits(reader, startBit % 8);
    }
    for (;;) {
        if (markersOutOfReach(out)) {
            out.symbols.resize(static_cast<size_t>(out.size));
            return decodeBytes(len, stopBit, outputBound, state, reader, out, range);
        }
        if (bitsConsumed(reader) >= stopBit) break;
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
    out.symbols.resize(static_cast<size_t>(out.size));
    range.endBit = bitsConsumed(reader);
}

void replaceMarkers(const MarkedRange& range, const uint8_t* windowEnd, int64_t windowLength, uint8_t* dst) {
    const int64_t oldest = historyKept - windowLength;
    for (const uint16_t symbol : range.symbols) {
        if (symbol < firstMarker) {
            *dst++ = static_cast<uint8_t>(symbol);
            continue;
        }
        const int64_t at = symbol - firstMarker;
        if (at < oldest) raise(errors::invalidData);
        *dst++ = *(windowEnd - (historyKept - at));
    }
}

}  // namespace brovik
