#include "brovik/inflate.h"

#include <algorithm>
#include <cstring>

#include "brovik/common.h"
#include "brovik/errors.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

// Bits a code length symbol takes at most: a 7-bit code and 7 extra bits.
// A refill leaves at least 56 valid bits, enough for four of them.
constexpr int64_t codeLengthSymbolBits = 7 + 7;

// The code length code has no code longer than the table's index bits, so
// one lookup finds every entry; an invalid one consumes nothing.
inline uint32_t codeLengthEntry(const BitReader& reader, const CodeLengthTable& table) {
    return table.entries[reader.bitBuffer & ((uint64_t{1} << codeLengthTableBits) - 1)];
}

// `n` bits from the buffer, which holds them or zeros past the input's end,
// as readBits reads them.
inline uint32_t takeBits(BitReader& reader, int n) {
    const auto value = static_cast<uint32_t>(reader.bitBuffer & ((uint64_t{1} << n) - 1));
    consumeBits(reader, n);
    return value;
}

// `repeat` copies of `length` from index `i`, counted on the side of the
// literal/length and distance boundary each falls on.
inline void storeRun(DynamicLengths& block, int64_t hlit, int64_t i, int64_t repeat, uint8_t length) {
    std::memset(block.lengths.data() + i, length, static_cast<size_t>(repeat));
    const int64_t below = std::clamp<int64_t>(hlit - i, 0, repeat);
    block.litLenCounts[length] = static_cast<uint16_t>(block.litLenCounts[length] + below);
    block.distCounts[length] = static_cast<uint16_t>(block.distCounts[length] + repeat - below);
}

// Reads the code lengths of a dynamic block header.
void readDynamicLengths(BitReader& reader, DynamicLengths& block) {
    refill(reader);
    const int64_t hlit = takeBits(reader, 5) + 257;
    const int64_t hdist = takeBits(reader, 5) + 1;
    const int64_t hclen = takeBits(reader, 4) + 4;
    if (hlit > 286) raise(errors::invalidData);
    if (hdist > 30) raise(errors::invalidData);

    std::array<uint8_t, 19> codeLengthLengths{};
    for (int64_t i = 0; i < hclen; ++i) {
        if (reader.bitCount < 3) refill(reader);
        codeLengthLengths[clclOrder[i]] = static_cast<uint8_t>(takeBits(reader, 3));
    }
    CodeLengthTable codeLengthTable;
    initHuffman(codeLengthLengths.data(), codeLengthTable);

    std::array<uint8_t, 320>& lengths = block.lengths;
    lengths.fill(0);
    block.litLenCounts.fill(0);
    block.distCounts.fill(0);
    // The builders read the counts of lengths 1 to 15. A length stored past
    // the last is never used: the header then fails.
    const int64_t total = hlit + hdist;
    int64_t i = 0;
    while (i < total) {
        if (reader.bitCount < codeLengthSymbolBits) refill(reader);
        const uint32_t entry = codeLengthEntry(reader, codeLengthTable);
        consumeBits(reader, entry & 0xFF);
        if (reader.bitCount < 0) raise(errors::endOfBuffer);
        if (isInvalidEntry(entry)) raise(errors::invalidSymbol);
        const uint32_t symbol = entryValue(entry);
        if (symbol < 16) {
            lengths[i] = static_cast<uint8_t>(symbol);
            ++(i < hlit ? block.litLenCounts : block.distCounts)[symbol];
            ++i;
        } else if (symbol == 16) {
            if (i == 0) raise(errors::invalidData);
            const int64_t repeat = takeBits(reader, 2) + 3;
            if (i + repeat > 320) raise(errors::invalidData);
            storeRun(block, hlit, i, repeat, lengths[i - 1]);
            i += repeat;
        } else if (symbol == 17) {
            i += takeBits(reader, 3) + 3;
        } else {
            i += takeBits(reader, 7) + 11;
        }
        if (i > total) raise(errors::invalidData);
    }
    block.hlit = hlit;
    block.hdist = hdist;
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

void startHuffmanBlock(InflateState& state, BitReader& reader, bool fixed) {
    state.fixed = fixed;
    if (fixed) return;
    readDynamicLengths(reader, state.dynamic);
    const DynamicLengths& block = state.dynamic;
    initHuffman(block.lengths.data(), block.hlit, block.hdist, block.litLenCounts, block.distCounts, state.tables);
}

void startInflate(InflateState& state, DecoderPath path) {
    state.phase = InflateState::Phase::blockHeader;
    state.path = path;
    state.finalBlock = false;
    state.wanted = 0;
}

bool inflateBlock(InflateState& state, OutputTarget& out, BitReader& reader) {
    return decodeSymbols(out, reader, blockTables(state), state.path);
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
    return inflateUntil(state, out, reader, noStopBit);
}

bool inflateUntil(InflateState& state, OutputTarget& out, BitReader& reader, int64_t stopBit) {
    for (;;) {
        switch (state.phase) {
            case InflateState::Phase::blockHeader:
                if (bitsConsumed(reader) >= stopBit) return false;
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
