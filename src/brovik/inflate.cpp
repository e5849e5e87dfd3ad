#include "brovik/inflate.h"

#include <algorithm>

#include "brovik/common.h"
#include "brovik/errors.h"
#include "brovik/inflate_fast.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

// Copies a match of `length` bytes from `distance` back, 8 bytes at a time.
// Every unit reads its 8 source bytes before writing, so overlapping copies
// repeat the pattern as RFC 1951 requires; up to 13 bytes past the end of the
// match may be written, which the caller's room rule allows for.
inline void copyMatch(uint8_t* out, int64_t distance, int64_t length) {
    const uint8_t* from = out - distance;
    if (distance >= 8) {
        if (length <= 16) {
            store64(out, load64(from));
            store64(out + 8, load64(from + 8));
            return;
        }
        const uint8_t* end = out + length;
        do {
            store64(out, load64(from));
            out += 8;
            from += 8;
        } while (out < end);
        return;
    }
    // Short distance: double the pattern until a whole unit fits behind the
    // write position, then move units that read only final bytes.
    int64_t step = distance;
    int64_t remaining = length;
    do {
        store64(out, load64(from));
        out += step;
        remaining -= step;
        step = out - from;
    } while (step < 8);
    while (remaining > 0) {
        store64(out, load64(from));
        out += 8;
        from += 8;
        remaining -= 8;
    }
}

// constexpr so that the fixed codes' tables are built at compile time.
constexpr void buildHuffmanTable(const uint8_t* lengths, int64_t n, HuffmanTable& table) {
    table = HuffmanTable{};
    std::array<uint32_t, 16> count{};
    for (int64_t s = 0; s < n; ++s) ++count[lengths[s] & 15];
    count[0] = 0;
    for (uint32_t length = 1; length <= 15; ++length)
        if (count[length] > (uint32_t{1} << length)) raise(errors::invalidData);

    std::array<uint32_t, 16> next{};
    uint32_t code = 0;
    uint32_t total = 0;
    for (uint32_t length = 1; length <= 15; ++length) {
        table.firstCode[length] = static_cast<uint16_t>(code);
        table.firstSymbol[length] = static_cast<uint16_t>(total);
        next[length] = code;
        if (count[length] != 0 && code + count[length] - 1 >= (uint32_t{1} << length)) raise(errors::invalidData);
        table.codeLimit[length] = (code + count[length]) << (16 - length);
        code = (code + count[length]) * 2;
        total += count[length];
    }

    for (int64_t s = 0; s < n; ++s) {
        const uint32_t length = lengths[s] & 15;
        if (length == 0) continue;
        table.symbols[table.firstSymbol[length] + next[length] - table.firstCode[length]] = static_cast<uint16_t>(s);
        if (length <= fastBits) {
            const uint32_t reversed = reverseBits(static_cast<uint16_t>(next[length])) >> (16 - length);
            const auto entry = static_cast<uint16_t>((length << 9) | s);
            for (uint32_t i = reversed; i < 512; i += uint32_t{1} << length) table.fastTable[i] = entry;
        }
        ++next[length];
    }
}

// The code length code of the fast path: its codes have at most 7 bits, so
// one lookup of 7 bits decodes every symbol, with the entries of fastTable
// ((length << 9) | symbol, 0 for bits that begin no code). Built in 128
// stores, where the careful table clears and fills 512 entries and more.
struct CodeLengthTable {
    static constexpr int bits = 7;
    std::array<uint16_t, 1 << bits> entries;
};

// Raises for over-subscribed lengths, as buildHuffmanTable does.
void buildCodeLengthTable(const std::array<uint8_t, 19>& lengths, CodeLengthTable& table) {
    std::array<int32_t, 8> count{};
    for (const uint8_t length : lengths) ++count[length];
    count[0] = 0;
    std::array<uint32_t, 8> next{};
    int32_t unused = 1;
    uint32_t code = 0;
    for (int length = 1; length <= CodeLengthTable::bits; ++length) {
        unused = 2 * unused - count[length];
        if (unused < 0) raise(errors::invalidData);
        next[length] = code;
        code = (code + count[length]) * 2;
    }
    table.entries.fill(0);
    for (uint32_t s = 0; s < 19; ++s) {
        const uint32_t length = lengths[s];
        if (length == 0) continue;
        const uint32_t reversed = reverseBits(static_cast<uint16_t>(next[length]++)) >> (16 - length);
        const auto entry = static_cast<uint16_t>((length << 9) | s);
        for (uint32_t i = reversed; i < table.entries.size(); i += uint32_t{1} << length) table.entries[i] = entry;
    }
}

inline uint16_t decodeSymbol(BitReader& reader, const CodeLengthTable& table) {
    const uint16_t entry = table.entries[reader.bitBuffer & (table.entries.size() - 1)];
    if (entry == 0) return noSymbol;
    consumeBits(reader, entry >> 9);
    return entry & 511;
}

void buildCodeLengthTable(const std::array<uint8_t, 19>& lengths, HuffmanTable& table) {
    buildHuffmanTable(lengths.data(), 19, table);
}

// Reads the code lengths of a dynamic block header, decoding them with a
// HuffmanTable (the careful path) or a CodeLengthTable (the fast one).
template <class Table>
void readDynamicLengths(BitReader& reader, DynamicLengths& block) {
    const int64_t hlit = readBits(reader, 5) + 257;
    const int64_t hdist = readBits(reader, 5) + 1;
    const int64_t hclen = readBits(reader, 4) + 4;
    if (hlit > 286) raise(errors::invalidData);
    if (hdist > 30) raise(errors::invalidData);

    std::array<uint8_t, 19> codeLengthLengths{};
    for (int64_t i = 0; i < hclen; ++i) codeLengthLengths[clclOrder[i]] = static_cast<uint8_t>(readBits(reader, 3));
    Table codeLengthTable;
    buildCodeLengthTable(codeLengthLengths, codeLengthTable);

    std::array<uint8_t, 320>& lengths = block.lengths;
    lengths.fill(0);
    const int64_t total = hlit + hdist;
    int64_t i = 0;
    while (i < total) {
        if (reader.bitCount <= 14) refill(reader);
        const uint16_t symbol = decodeSymbol(reader, codeLengthTable);
        if (reader.bitCount < 0) raise(errors::endOfBuffer);
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
        } else if (symbol == 16) {
            if (i == 0) raise(errors::invalidData);
            const uint8_t previous = lengths[i - 1];
            const int64_t repeat = readBits(reader, 2) + 3;
            if (i + repeat > 320) raise(errors::invalidData);
            for (int64_t k = 0; k < repeat; ++k) lengths[i++] = previous;
        } else if (symbol == 17) {
            i += readBits(reader, 3) + 3;
        } else if (symbol == 18) {
            i += readBits(reader, 7) + 11;
        } else {
            raise(errors::invalidSymbol);
        }
        if (i > total) raise(errors::invalidData);
    }
    block.hlit = hlit;
    block.hdist = hdist;
}

// The fixed codes never change: their tables are built once, at compile time.
constexpr BlockTables fixedTables = [] {
    BlockTables tables{};
    buildHuffmanTable(fixedLitLenCodeLengths.data(), 288, tables.litLen);
    buildHuffmanTable(fixedDistanceCodeLengths.data(), 30, tables.dist);
    return tables;
}();

inline int64_t takeBits(BitReader& reader, int64_t n) {
    const auto value = static_cast<int64_t>(reader.bitBuffer & ((uint64_t{1} << n) - 1));
    consumeBits(reader, n);
    return value;
}

// The most bytes copyMatch writes beyond the end of its match.
constexpr int64_t matchCopyOvershoot = 13;

struct Match {
    int64_t length;
    int64_t distance;
};

// Reads a match's fields after its length symbol; the buffer must hold them
// (at most 33 bits). `history` is the output a distance may reach.
inline Match readMatch(BitReader& reader, const BlockTables& tables, uint16_t symbol, int64_t history) {
    // 286, 287 and an unassigned code (65535) are above 28.
    const auto k = static_cast<uint16_t>(symbol - 257);
    if (k > 28) raise(errors::invalidData);
    const int64_t length = baseLengths[k] + takeBits(reader, baseLengthsExtraBits[k]);
    const uint16_t d = decodeSymbol(reader, tables.dist);
    if (d > 29) raise(errors::invalidData);
    const int64_t distance = baseDistances[d] + takeBits(reader, baseDistanceExtraBits[d]);
    if (distance > history) raise(errors::invalidData);
    return {length, distance};
}

// Copies a match byte by byte, for the last bytes of a buffer that has no
// room for the whole words of copyMatch.
inline void copyMatchExact(uint8_t* out, int64_t distance, int64_t length) {
    const uint8_t* from = out - distance;
    for (int64_t i = 0; i < length; ++i) out[i] = from[i];
}

// The end of a block near the end of the input or of the room, with every
// test; each symbol asks for exactly the room it fills. False when it stops
// for more input.
bool decodeSymbolsCareful(OutputTarget& out, BitReader& reader, const BlockTables& tables) {
    for (;;) {
        if (mustPauseBeforeSymbol(reader)) return false;
        if (reader.bitCount <= 14) refill(reader);
        const uint16_t symbol = decodeSymbol(reader, tables.litLen);
        if (reader.bitCount < 0) raise(errors::endOfBuffer);
        if (symbol < 256) {
            ensureRoom(out, 1, fastOutputRoom);
            *out.pos++ = static_cast<uint8_t>(symbol);
            continue;
        }
        if (symbol == 256) return true;

        refill(reader);
        // The match's own tests come first; room is made only for a valid one,
        // and never for one read from the zero bits past the end of a cut
        // input, so that no byte it would give reaches a streaming sink.
        const Match match = readMatch(reader, tables, symbol, historyLength(out));
        if (reader.bitCount < 0) raise(errors::endOfBuffer);
        ensureRoom(out, match.length, match.length + fastOutputRoom);
        if (roomLeft(out) >= match.length + matchCopyOvershoot)
            copyMatch(out.pos, match.distance, match.length);
        else
            copyMatchExact(out.pos, match.distance, match.length);
        out.pos += match.length;
    }
}

// Reads a Huffman block's code lengths and builds the tables its first
// loop uses.
void startHuffmanBlock(InflateState& state, BitReader& reader, bool fixed) {
    state.fixed = fixed;
    state.carefulBuilt = false;
    if (fixed) return;
    if (state.path == DecoderPath::fast) {
        readDynamicLengths<CodeLengthTable>(reader, state.dynamic);
        buildFastTables(state.dynamic.lengths.data(), state.dynamic.hlit, state.dynamic.hdist, state.fast);
    } else {
        readDynamicLengths<HuffmanTable>(reader, state.dynamic);
    }
}

// The careful tables are built only when the careful loop has a part of the
// block to decode.
const BlockTables& carefulTables(InflateState& state) {
    if (state.fixed) return fixedTables;
    if (!state.carefulBuilt) {
        const DynamicLengths& block = state.dynamic;
        buildHuffmanTable(block.lengths.data(), block.hlit, state.careful.litLen);
        buildHuffmanTable(block.lengths.data() + block.hlit, block.hdist, state.careful.dist);
        state.carefulBuilt = true;
    }
    return state.careful;
}

// Block headers are read whole: while more input follows, one starts only
// with this many bytes at hand, more than the longest dynamic header takes.
constexpr int64_t headerPauseBytes = 1024;

// A stored block is copied whole, once all its bytes are there, so that one
// cut short fails before any of it is written, as it does in one buffer.
// With the header read, the bytes it still needs from the input.
int64_t storedBytesMissing(BitReader probe) {
    skipRemainingBitsInCurrentByte(probe);
    const int64_t len = readBits(probe, 16);
    readBits(probe, 16);
    const int64_t unconsumed = probe.pos - probe.bitCount / 8;
    return unconsumed + len - probe.len;
}

// Reads the next block's header and starts the block; false, with nothing
// read, while more input follows and the block's start is not all there.
bool startBlock(InflateState& state, OutputTarget& out, BitReader& reader) {
    if (reader.more && bitsLeft(reader) < headerPauseBytes * 8) {
        state.wanted = headerPauseBytes + 1;
        return false;
    }
    const BitReader blockStart = reader;
    state.finalBlock = readBits(reader, 1) != 0;
    const uint16_t blockType = readBits(reader, 2);
    switch (blockType) {
        case 0:
            if (reader.more && storedBytesMissing(reader) > 0) {
                const int64_t blockBytes = (bitsLeft(blockStart) + 7) / 8 + storedBytesMissing(reader);
                state.wanted = std::max(headerPauseBytes, blockBytes) + 1;
                reader = blockStart;
                return false;
            }
            inflateNoCompression(out, reader);
            state.phase = state.finalBlock ? InflateState::Phase::done : InflateState::Phase::blockHeader;
            return true;
        case 1: startHuffmanBlock(state, reader, true); break;
        case 2: startHuffmanBlock(state, reader, false); break;
        default: raise(errors::invalidBlockHeader);
    }
    state.phase = InflateState::Phase::blockSymbols;
    return true;
}

}  // namespace

void initHuffman(const uint8_t* lengths, int64_t n, HuffmanTable& table) { buildHuffmanTable(lengths, n, table); }

void startInflate(InflateState& state, DecoderPath path) {
    state.phase = InflateState::Phase::blockHeader;
    state.path = path;
    state.finalBlock = false;
    state.wanted = 0;
}

bool inflateBlock(InflateState& state, OutputTarget& out, BitReader& reader) {
    if (state.path == DecoderPath::fast) {
        const SymbolsExit exit = decodeFast(out, reader, state.fixed ? fixedFastTables() : state.fast);
        if (exit == SymbolsExit::endOfBlock) return true;
        if (exit == SymbolsExit::pause) return false;
    }
    return decodeSymbolsCareful(out, reader, carefulTables(state));
}

void inflateNoCompression(OutputTarget& out, BitReader& reader) {
    skipRemainingBitsInCurrentByte(reader);
    const uint32_t len = readBits(reader, 16);
    const uint32_t nlen = readBits(reader, 16);
    // Past the end of the input every bit reads as zero, so the check fails there too.
    if (len + nlen != 65535) raise(reader.bitCount < 0 ? errors::truncated : errors::invalidData);
    if (len == 0) return;
    // The input is tested before room is asked for, so that a short input
    // fails as it does with room to spare.
    const int64_t unconsumed = reader.pos - reader.bitCount / 8;
    if (unconsumed + len > reader.len) raise(errors::endOfBuffer);
    ensureRoom(out, len, len);
    readBytes(reader, out.pos, len);
    out.pos += len;
}

bool inflateSome(InflateState& state, OutputTarget& out, BitReader& reader) {
    for (;;) {
        switch (state.phase) {
            case InflateState::Phase::blockHeader:
                if (!startBlock(state, out, reader)) return false;
                break;
            case InflateState::Phase::blockSymbols:
                if (!inflateBlock(state, out, reader)) {
                    state.wanted = symbolPauseBits / 8 + 1;
                    return false;
                }
                state.phase = state.finalBlock ? InflateState::Phase::done : InflateState::Phase::blockHeader;
                break;
            case InflateState::Phase::done: return true;
        }
    }
}

int64_t inflate(InflateState& state, OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos) {
    BitReader reader = makeBitReader(src, len, pos);
    inflateSome(state, out, reader);
    return consumedEnd(reader);
}

int64_t inflate(OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos, DecoderPath path) {
    InflateState state;
    startInflate(state, path);
    return inflate(state, out, src, len, pos);
}

int64_t inflate(std::string& dst, const uint8_t* src, int64_t len, int64_t pos, DecoderPath path) {
    StringOutput owner{&dst, 0};
    OutputTarget out = stringTarget(owner, 0);
    const int64_t end = inflate(out, src, len, pos, path);
    finishString(out, owner);
    return end;
}

}  // namespace brovik
