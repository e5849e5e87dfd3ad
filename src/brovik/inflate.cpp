#include "brovik/inflate.h"

#include <algorithm>

#include "brovik/common.h"
#include "brovik/errors.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

// The next code length symbol, or noSymbol (nothing consumed) for bits that
// begin no code.
inline uint16_t decodeCodeLength(BitReader& reader, const CodeLengthTable& table) {
    const uint32_t entry = decodeSymbol(table.entries.data(), codeLengthTableBits, reader.bitBuffer).entry;
    if (isInvalidEntry(entry)) return noSymbol;
    consumeBits(reader, entry & 0xFF);
    return static_cast<uint16_t>(entryValue(entry));
}

// Reads the code lengths of a dynamic block header.
void readDynamicLengths(BitReader& reader, DynamicLengths& block) {
    const int64_t hlit = readBits(reader, 5) + 257;
    const int64_t hdist = readBits(reader, 5) + 1;
    const int64_t hclen = readBits(reader, 4) + 4;
    if (hlit > 286) raise(errors::invalidData);
    if (hdist > 30) raise(errors::invalidData);

    std::array<uint8_t, 19> codeLengthLengths{};
    for (int64_t i = 0; i < hclen; ++i) codeLengthLengths[clclOrder[i]] = static_cast<uint8_t>(readBits(reader, 3));
    CodeLengthTable codeLengthTable;
    initHuffman(codeLengthLengths.data(), codeLengthTable);

    std::array<uint8_t, 320>& lengths = block.lengths;
    lengths.fill(0);
    block.litLenCounts.fill(0);
    block.distCounts.fill(0);
    // The builders read the counts of lengths 1 to 15. A length stored past
    // the last is never used: the header then fails.
    auto store = [&](int64_t i, uint8_t length) {
        lengths[i] = length;
        ++(i < hlit ? block.litLenCounts : block.distCounts)[length];
    };
    const int64_t total = hlit + hdist;
    int64_t i = 0;
    while (i < total) {
        if (reader.bitCount <= 14) refill(reader);
        const uint16_t symbol = decodeCodeLength(reader, codeLengthTable);
        if (reader.bitCount < 0) raise(errors::endOfBuffer);
        if (symbol < 16) {
            store(i++, static_cast<uint8_t>(symbol));
        } else if (symbol == 16) {
            if (i == 0) raise(errors::invalidData);
            const uint8_t previous = lengths[i - 1];
            const int64_t repeat = readBits(reader, 2) + 3;
            if (i + repeat > 320) raise(errors::invalidData);
            for (int64_t k = 0; k < repeat; ++k) store(i++, previous);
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
