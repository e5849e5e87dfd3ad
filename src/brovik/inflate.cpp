#include "brovik/inflate.h"

#include "brovik/common.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

[[noreturn]] void throwInvalidBuffer() { throw BrovikError("Invalid buffer, unable to uncompress"); }
[[noreturn]] void throwEndOfBuffer() { throw BrovikError("Cannot read further, at end of buffer"); }

uint8_t* bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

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
        if (count[length] > (uint32_t{1} << length)) throw BrovikError("Invalid buffer, unable to uncompress");

    std::array<uint32_t, 16> next{};
    uint32_t code = 0;
    uint32_t total = 0;
    for (uint32_t length = 1; length <= 15; ++length) {
        table.firstCode[length] = static_cast<uint16_t>(code);
        table.firstSymbol[length] = static_cast<uint16_t>(total);
        next[length] = code;
        if (count[length] != 0 && code + count[length] - 1 >= (uint32_t{1} << length)) throw BrovikError("Invalid buffer, unable to uncompress");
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

// Reads the code lengths of a dynamic block header and builds both tables.
void readDynamicTables(BitReader& reader, HuffmanTable& litLen, HuffmanTable& dist) {
    const int64_t hlit = readBits(reader, 5) + 257;
    const int64_t hdist = readBits(reader, 5) + 1;
    const int64_t hclen = readBits(reader, 4) + 4;
    if (hlit > 286) throwInvalidBuffer();
    if (hdist > 30) throwInvalidBuffer();

    std::array<uint8_t, 19> codeLengthLengths{};
    for (int64_t i = 0; i < hclen; ++i) codeLengthLengths[clclOrder[i]] = static_cast<uint8_t>(readBits(reader, 3));
    HuffmanTable codeLengthTable;
    buildHuffmanTable(codeLengthLengths.data(), 19, codeLengthTable);

    std::array<uint8_t, 320> lengths{};
    const int64_t total = hlit + hdist;
    int64_t i = 0;
    while (i < total) {
        if (reader.bitCount <= 14) refill(reader);
        const uint16_t symbol = decodeSymbol(reader, codeLengthTable);
        if (reader.bitCount < 0) throwEndOfBuffer();
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
        } else if (symbol == 16) {
            if (i == 0) throwInvalidBuffer();
            const uint8_t previous = lengths[i - 1];
            const int64_t repeat = readBits(reader, 2) + 3;
            if (i + repeat > 320) throwInvalidBuffer();
            for (int64_t k = 0; k < repeat; ++k) lengths[i++] = previous;
        } else if (symbol == 17) {
            i += readBits(reader, 3) + 3;
        } else if (symbol == 18) {
            i += readBits(reader, 7) + 11;
        } else {
            throw BrovikError("Invalid symbol");
        }
        if (i > total) throwInvalidBuffer();
    }
    buildHuffmanTable(lengths.data(), hlit, litLen);
    buildHuffmanTable(lengths.data() + hlit, hdist, dist);
}

// A fast-table entry widened for the symbol loop: besides the symbol and its
// code length it carries the count of extra bits that follow a length or
// distance code, so that a match needs no table lookup between its fields.
// A code length of 0 sends the symbol through the slow path.
struct WideEntry {
    uint16_t symbol;
    uint8_t codeLength;
    uint8_t extraBits;
};

using WideTable = std::array<WideEntry, 512>;

constexpr uint8_t extraBitsOf(uint16_t symbol, bool distance) {
    if (distance) return symbol < 30 ? baseDistanceExtraBits[symbol] : 0;
    return symbol >= 257 && symbol < 286 ? baseLengthsExtraBits[symbol - 257] : 0;
}

constexpr void widen(const HuffmanTable& table, bool distance, WideTable& wide) {
    for (size_t i = 0; i < 512; ++i) {
        const uint16_t e = table.fastTable[i];
        const auto symbol = static_cast<uint16_t>(e & 511);
        wide[i] = {symbol, static_cast<uint8_t>(e >> 9), e ? extraBitsOf(symbol, distance) : uint8_t{0}};
    }
}

struct BlockTables {
    HuffmanTable litLen;
    HuffmanTable dist;
    WideTable litLenWide;
    WideTable distWide;
};

constexpr void widenBoth(BlockTables& tables) {
    widen(tables.litLen, false, tables.litLenWide);
    widen(tables.dist, true, tables.distWide);
}

// The fixed codes never change: their tables are built once, at compile time.
constexpr BlockTables fixedTables = [] {
    BlockTables tables{};
    buildHuffmanTable(fixedLitLenCodeLengths.data(), 288, tables.litLen);
    buildHuffmanTable(fixedDistanceCodeLengths.data(), 30, tables.dist);
    widenBoth(tables);
    return tables;
}();

// Decodes through the widened table; the slow path looks the extra bits up.
inline WideEntry decodeWide(BitReader& reader, const WideTable& wide, const HuffmanTable& table, bool distance) {
    WideEntry e = wide[reader.bitBuffer & 511];
    if (e.codeLength != 0) {
        consumeBits(reader, e.codeLength);
        return e;
    }
    const uint16_t symbol = decodeSymbolSlow(reader, table);
    return {symbol, 0, extraBitsOf(symbol, distance)};
}

inline int64_t takeBits(BitReader& reader, int64_t n) {
    const auto value = static_cast<int64_t>(reader.bitBuffer & ((uint64_t{1} << n) - 1));
    consumeBits(reader, n);
    return value;
}

// The symbol loop. Reader state and output position live in locals so that
// they stay in registers; they are written back when the block ends.
void decodeSymbols(std::string& dst, BitReader& state, int64_t& outPos, const BlockTables& tables) {
    const HuffmanTable& litLen = tables.litLen;
    const HuffmanTable& dist = tables.dist;
    const WideTable& litLenWide = tables.litLenWide;
    const WideTable& distWide = tables.distWide;
    BitReader reader = state;
    int64_t op = outPos;
    int64_t room = static_cast<int64_t>(dst.size());
    uint8_t* out = bytes(dst);
    for (;;) {
        if (reader.bitCount <= 14) refill(reader);
        const WideEntry e = decodeWide(reader, litLenWide, litLen, false);
        if (reader.bitCount < 0) throwEndOfBuffer();
        if (e.symbol < 256) {
            if (op >= room) {
                room = op == 0 ? 2 : 2 * op;
                dst.resize(static_cast<size_t>(room));
                out = bytes(dst);
            }
            out[op++] = static_cast<uint8_t>(e.symbol);
            continue;
        }
        if (e.symbol == 256) break;

        refill(reader);
        const auto lengthIndex = static_cast<uint16_t>(e.symbol - 257);
        if (lengthIndex > 28) throwInvalidBuffer();
        const int64_t length = baseLengths[lengthIndex] + takeBits(reader, e.extraBits);

        const WideEntry d = decodeWide(reader, distWide, dist, true);
        if (d.symbol > 29) throwInvalidBuffer();
        const int64_t distance = baseDistances[d.symbol] + takeBits(reader, d.extraBits);
        if (distance > op) throwInvalidBuffer();

        if (room <= op + length + 12) {
            room = 2 * (op + length) + 10;
            dst.resize(static_cast<size_t>(room));
            out = bytes(dst);
        }
        copyMatch(out + op, distance, length);
        op += length;
    }
    state = reader;
    outPos = op;
}

}  // namespace

void initHuffman(const uint8_t* lengths, int64_t n, HuffmanTable& table) { buildHuffmanTable(lengths, n, table); }

void inflateBlock(std::string& dst, BitReader& reader, int64_t& outPos, bool fixed) {
    if (fixed) {
        decodeSymbols(dst, reader, outPos, fixedTables);
        return;
    }
    BlockTables tables;
    readDynamicTables(reader, tables.litLen, tables.dist);
    widenBoth(tables);
    decodeSymbols(dst, reader, outPos, tables);
}

void inflateNoCompression(std::string& dst, BitReader& reader, int64_t& outPos) {
    skipRemainingBitsInCurrentByte(reader);
    const uint32_t len = readBits(reader, 16);
    const uint32_t nlen = readBits(reader, 16);
    if (len + nlen != 65535) throwInvalidBuffer();
    if (len != 0) {
        dst.resize(static_cast<size_t>(outPos + len));
        readBytes(reader, bytes(dst) + outPos, len);
    }
    outPos += len;
}

int64_t inflate(std::string& dst, const uint8_t* src, int64_t len, int64_t pos) {
    BitReader reader = makeBitReader(src, len, pos);
    int64_t outPos = 0;
    for (;;) {
        const uint16_t finalBlock = readBits(reader, 1);
        const uint16_t blockType = readBits(reader, 2);
        switch (blockType) {
            case 0: inflateNoCompression(dst, reader, outPos); break;
            case 1: inflateBlock(dst, reader, outPos, true); break;
            case 2: inflateBlock(dst, reader, outPos, false); break;
            default: throw BrovikError("Invalid block header");
        }
        if (finalBlock) {
            dst.resize(static_cast<size_t>(outPos));
            return consumedEnd(reader);
        }
    }
}

}  // namespace brovik
