/*
 * Checks the bit reader, the Huffman tables and the raw DEFLATE decoder, from the lowest layer up.
 * The early tests look at reader counts and table entries directly. The later ones pass whole
 * streams to inflateRaw and compare the output, or to errorOf and compare the exact error message.
 * Those streams come from three sources: literal hex, blocks written bit by bit with TestBits, and
 * zlib's own compressor. The tests share no mutable state, so their order does not matter; the
 * random data is drawn from fixed seed arguments.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brovik.h"
#include "brovik/bitstreams.h"
#include "brovik/inflate.h"
#include "brovik/internal.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::bytes;
using testing::canonicalCodes;
using testing::fromHex;
using testing::putDynamicCodeLengths;
using testing::randomBytes;
using testing::TestBits;
using testing::zlibDeflate;

// Decodes a raw DEFLATE stream starting at byte `pos` and returns just the output. The end
// position that inflate returns is dropped, so a test that needs it calls inflate itself. Errors
// leave as exceptions, which errorOf relies on.
std::string inflateRaw(const std::string& in, int64_t pos = 0) {
    std::string out;
    inflate(out, bytes(in), static_cast<int64_t>(in.size()), pos);
    return out;
}

// Gives the message of the error that decoding `in` raises, so that a test can tell one kind of
// failure from another instead of merely seeing that something was thrown.
std::string errorOf(const std::string& in) {
    return testing::messageOf([&] { inflateRaw(in); });
}

TEST(BitReader, ReadsFieldsLeastSignificantBitFirstAndZerosPastTheEnd) {
    const std::string in = fromHex("A5");
    BitReader r = makeBitReader(bytes(in), 1, 0);
    // 0xA5 is 10100101, so from the lowest bit the stream is 1, then 0 1 (value 2), then 0 0 1 0 1
    // (0xA5 >> 3 = 20). The first bit read becomes the lowest bit of the field.
    EXPECT_EQ(readBits(r, 1), 1);
    EXPECT_EQ(readBits(r, 2), 2);
    EXPECT_EQ(readBits(r, 5), 20);
    EXPECT_EQ(r.bitCount, 0);
    EXPECT_EQ(readBits(r, 3), 0);
    // Reading past the end is not an error at this level: the count goes negative and records how
    // many of the delivered bits were never in the input.
    EXPECT_EQ(r.bitCount, -3);

    BitReader empty = makeBitReader(bytes(in), 0, 0);
    EXPECT_EQ(readBits(empty, 16), 0);
    EXPECT_EQ(readBits(empty, 7), 0);
    EXPECT_EQ(empty.bitCount, -23);
    // Skipping to a byte boundary rounds a negative count toward zero, from -23 to -16, not down
    // to -24.
    skipRemainingBitsInCurrentByte(empty);
    EXPECT_EQ(empty.bitCount, -16);
}

// The last bytes of an input are loaded apart from the rest: every field
// width, read from every start, across the end of inputs of every length up
// to a couple of words must give the input's bits and zeros past them, with
// the count of valid bits exact.
TEST(BitReader, GivesEveryBitUpToTheEndOfInputsOfEveryLength) {
    const std::string all = randomBytes(20, 7);
    for (int64_t len = 0; len <= 20; ++len) {
        // Starts stay within the input, so for len 2 they are 0, 1 and 2; start equal to len gives
        // a reader that has nothing to load.
        for (int64_t start = 0; start <= std::min<int64_t>(len, 3); ++start) {
            for (int width = 1; width <= 16; ++width) {
                SCOPED_TRACE("len " + std::to_string(len) + " start " + std::to_string(start) + " width " +
                             std::to_string(width));
                // The buffer holds 20 random bytes whatever `len` is. A reader that loads beyond
                // `len` therefore picks up nonzero data, which shows as a mismatch with the zeros
                // expected there.
                BitReader r = makeBitReader(bytes(all), len, start);
                // Runs at least 32 bits past the end, so that fields lying across the end and
                // fields wholly beyond it are both read.
                for (int64_t bit = start * 8; bit < len * 8 + 32; bit += width) {
                    uint32_t expected = 0;
                    for (int k = 0; k < width; ++k) {
                        const int64_t b = bit + k;
                        // An independent model of the bit order: stream bit 13, for example, is
                        // bit 5 of byte 1. The length test must come first, because for len 20 the
                        // index b / 8 would otherwise run off the string.
                        if (b < len * 8 && (static_cast<uint8_t>(all[b / 8]) >> (b % 8) & 1))
                            expected |= uint32_t{1} << k;
                    }
                    ASSERT_EQ(readBits(r, width), expected) << "at bit " << bit;
                    // The count is measured from the start of the buffer, not from `start`: with
                    // start 3 and width 5, the first read brings it to 29.
                    ASSERT_EQ(bitsConsumed(r), bit + width);
                }
            }
        }
    }
}

TEST(BitReader, SkipsToByteBoundaryAndCopiesBytes) {
    const std::string in = fromHex("00 11 22 33 44 55 66 77 88 99");
    BitReader r = makeBitReader(bytes(in), 10, 0);
    readBits(r, 3);
    // The first read loaded eight bytes, so 64 - 3 = 61 bits are left. Skipping drops the other
    // five bits of byte 0, and the next byte read is 0x11.
    EXPECT_EQ(r.bitCount, 61);
    skipRemainingBitsInCurrentByte(r);
    EXPECT_EQ(r.bitCount, 56);
    EXPECT_EQ(readBits(r, 8), 0x11);

    BitReader unaligned = makeBitReader(bytes(in), 10, 0);
    readBits(unaligned, 3);
    refill(unaligned);
    // Sets a count that is not a multiple of 8. readBytes copies whole bytes and has to refuse a
    // reader that stands inside one.
    unaligned.bitCount = 13;
    uint8_t sink[16];
    EXPECT_THROW(readBytes(unaligned, sink, 1), BrovikError);

    // Two 16-bit reads use up four bytes and leave six. The first load took eight bytes, so at
    // least four of those six are already in the reader, and readBytes must account for them as
    // well as for the bytes not loaded yet.
    BitReader c = makeBitReader(bytes(in), 10, 0);
    readBits(c, 16);
    readBits(c, 16);
    // Copied before the successful read, so this reader still has six bytes left and a request for
    // seven is one too many. The sink has room for 16, so the failure can come from the input
    // alone.
    BitReader tooFar = c;
    std::string copied(6, '\0');
    readBytes(c, reinterpret_cast<uint8_t*>(copied.data()), 6);
    EXPECT_EQ(copied, in.substr(4));
    EXPECT_EQ(c.pos, 10);
    readBytes(c, sink, 0);  // zero bytes at the exact end succeed
    EXPECT_EQ(testing::messageOf([&] { readBytes(tooFar, sink, 7); }), "Cannot read further, at end of buffer");
}

// A literal/length table of `n` lengths, with room for every sub-table.
std::vector<uint32_t> litLenTable(const uint8_t* lengths, int64_t n) {
    std::vector<uint32_t> table(litLenTableSize);
    // lengths[i] is the code length of symbol i, with 0 for a symbol that has no code. An
    // oversubscribed set of lengths makes this call throw, and the exception passes through to the
    // caller.
    initHuffman(lengths, n, litLenTableBits, Alphabet::litLen, table.data());
    return table;
}

// The stream bits of a canonical code, first bit lowest.
uint64_t streamBitsOf(uint32_t code, int length) { return reverseBits(static_cast<uint16_t>(code)) >> (16 - length); }

TEST(HuffmanTable, FixedCodesFillTheTable) {
    const HuffmanTable& fixed = fixedHuffmanTable();
    const uint32_t* litLen = fixed.entries.data();
    // The end-of-block code is seven zero bits; literal 0 is 0x30 in 8 bits.
    const Lookup endOfBlock = decodeSymbol(litLen, litLenTableBits, 0);
    EXPECT_TRUE(isEndOfBlockEntry(endOfBlock.entry));
    EXPECT_EQ(endOfBlock.codeBits, 7u);
    // Codes are written first bit highest but looked up first bit lowest: 0x30 in 8 bits is
    // 00110000, which streamBitsOf turns into 00001100, or 0x0C.
    const Lookup zero = decodeSymbol(litLen, litLenTableBits, streamBitsOf(0x30, 8));
    EXPECT_TRUE(isLiteralEntry(zero.entry));
    EXPECT_EQ(entryValue(zero.entry), 0u);
    EXPECT_EQ(zero.codeBits, 8u);
    // Length symbol 285 (11000101): 258 bytes, no extra bits.
    const Lookup longest = decodeSymbol(litLen, litLenTableBits, streamBitsOf(0xC5, 8));
    // For a length symbol the entry's value is the base length in bytes, not the symbol number.
    EXPECT_EQ(entryValue(longest.entry), 258u);
    EXPECT_EQ(longest.consumed, 8u);
    // The fixed code is complete: every index begins a code.
    for (uint64_t bits = 0; bits < (uint64_t{1} << litLenTableBits); ++bits)
        ASSERT_FALSE(isInvalidEntry(decodeSymbol(litLen, litLenTableBits, bits).entry)) << bits;

    // Both fixed tables live in one array, the distance table at distOffset after the
    // literal/length table.
    const uint32_t* dist = litLen + HuffmanTable::distOffset;
    EXPECT_EQ(entryValue(decodeSymbol(dist, distTableBits, 0).entry), 1u);
    // Distance symbol 16 (10000): base 257 with 7 extra bits.
    const Lookup sixteen = decodeSymbol(dist, distTableBits, streamBitsOf(16, 5));
    EXPECT_EQ(entryValue(sixteen.entry), 257u);
    EXPECT_EQ(sixteen.codeBits, 5u);
    // `consumed` covers the code and its extra bits, 5 + 7 = 12, whereas `codeBits` covers the
    // code alone. The extra bits still have to be added to the base of 257.
    EXPECT_EQ(sixteen.consumed, 12u);
    // The 5-bit codes 30 and 31 are unassigned.
    EXPECT_TRUE(isInvalidEntry(decodeSymbol(dist, distTableBits, streamBitsOf(30, 5)).entry));
    EXPECT_TRUE(isInvalidEntry(decodeSymbol(dist, distTableBits, streamBitsOf(31, 5)).entry));
}

TEST(HuffmanTable, AcceptsIncompleteAndRejectsOversubscribedCodes) {
    // Two 1-bit codes, 0 and 1, fill the code space, so the lowest bit of an index decides the
    // symbol and the higher bits must have no effect.
    const uint8_t two[] = {1, 1};
    const std::vector<uint32_t> t = litLenTable(two, 2);
    for (uint64_t i = 0; i < (uint64_t{1} << litLenTableBits); ++i) {
        const Lookup l = decodeSymbol(t.data(), litLenTableBits, i);
        ASSERT_EQ(entryValue(l.entry), i & 1);
        ASSERT_EQ(l.codeBits, 1u);
    }

    // A code of length n takes 1/2^n of the code space. Three 1-bit codes need 3/2 of it; below,
    // four 2-bit codes already fill it and the 3-bit code adds another 1/8.
    const uint8_t three[] = {1, 1, 1};
    EXPECT_THROW(litLenTable(three, 3), BrovikError);
    const uint8_t overfull[] = {2, 2, 2, 2, 3};
    EXPECT_THROW(litLenTable(overfull, 5), BrovikError);

    // One 1-bit code leaves half of the space free. Index 0b10 still finds symbol 0, since its
    // lowest bit is 0, while index 1 meets the unassigned half. Building such a table must not
    // throw.
    const uint8_t one[] = {1};
    const std::vector<uint32_t> single = litLenTable(one, 1);
    EXPECT_EQ(decodeSymbol(single.data(), litLenTableBits, 0b10).entry,
              decodeSymbol(single.data(), litLenTableBits, 0).entry);
    EXPECT_EQ(entryValue(decodeSymbol(single.data(), litLenTableBits, 0).entry), 0u);
    EXPECT_TRUE(isInvalidEntry(decodeSymbol(single.data(), litLenTableBits, 1).entry));

    // With no codes at all the table is still built, and the lookups give invalid entries. A block
    // that codes literals alone needs this for its distance code.
    const uint8_t none[4] = {};
    const std::vector<uint32_t> empty = litLenTable(none, 4);
    for (uint64_t bits : {0, 1, 0x7FF}) EXPECT_TRUE(isInvalidEntry(decodeSymbol(empty.data(), litLenTableBits, bits).entry));

    // The code length code: symbols 0..18 as values, codes of up to 7 bits.
    uint8_t codeLengthLengths[19] = {};
    codeLengthLengths[18] = 1;
    codeLengthLengths[0] = 2;
    CodeLengthTable codeLengths;
    initHuffman(codeLengthLengths, codeLengths);
    // Shorter codes are assigned first: symbol 18 gets 0 and symbol 0 gets 10. Sent first bit
    // first, 10 becomes the index 0b01. The code 11 is left unassigned.
    EXPECT_EQ(entryValue(decodeSymbol(codeLengths.entries.data(), codeLengthTableBits, 0b1).entry), 0u);
    EXPECT_EQ(entryValue(decodeSymbol(codeLengths.entries.data(), codeLengthTableBits, 0b0).entry), 18u);
    EXPECT_TRUE(isInvalidEntry(decodeSymbol(codeLengths.entries.data(), codeLengthTableBits, 0b11).entry));
}

TEST(HuffmanTable, LongCodesGoThroughASubTable) {
    // Symbol i has length i + 1 for i < 14, symbols 14 and 15 have length 15.
    uint8_t lengths[16];
    // Symbol i gets i ones followed by a zero, up to symbol 14. Symbol 15 gets fifteen ones. The
    // two 15-bit codes use up exactly what the lengths 1 to 14 leave, so the code is complete.
    for (int i = 0; i < 14; ++i) lengths[i] = static_cast<uint8_t>(i + 1);
    lengths[14] = lengths[15] = 15;
    const std::vector<uint32_t> t = litLenTable(lengths, 16);
    // Symbol 11 has the 12-bit canonical code 111111111110, sent first bit
    // first; the bits after it do not matter.
    const Lookup l = decodeSymbol(t.data(), litLenTableBits, streamBitsOf(0xFFE, 12) | 0xF000);
    EXPECT_EQ(entryValue(l.entry), 11u);
    // The count is that of the whole code, including the bits that picked the sub-table. The ones
    // set above bit 11 of the index must not be counted.
    EXPECT_EQ(l.codeBits, 12u);
    const Lookup last = decodeSymbol(t.data(), litLenTableBits, streamBitsOf(0x7FFF, 15));
    EXPECT_EQ(entryValue(last.entry), 15u);
    EXPECT_EQ(last.codeBits, 15u);
}

// One row of the EdgeCases table. `input` is hex text for fromHex, not raw bytes, and `name`
// labels a failure through SCOPED_TRACE.
struct DecodeCase {
    const char* name;
    const char* input;
    std::string expected;  // decoded bytes, or the message when `fails`
    bool fails = false;
};

std::string repeated(char c, size_t n) { return std::string(n, c); }

// Matches of every short distance, each of lengths around the copy's unit
// sizes, amid random literals so that the fast loop copies them: a unit that
// reads bytes not yet written shows as a wrong byte.
TEST(Inflate, MatchesOfEveryShortDistanceAndLength) {
    std::string original = randomBytes(2048, 7);
    uint64_t seed = 8;
    for (int distance = 1; distance <= 40; ++distance) {
        // Lengths sit just below, at and above multiples of 8. 258 is the longest single match in
        // DEFLATE, so a repeat of 700 takes several matches.
        for (int length : {3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48, 63, 64, 65, 100, 258, 700}) {
            // Each pattern and each separator has its own seed, so that zlib is not offered the
            // same bytes from an earlier run at a larger distance.
            const std::string pattern = randomBytes(distance, seed++);
            std::string run;
            while (static_cast<int>(run.size()) < distance + length) run += pattern;
            // The first `distance` bytes are new and the next `length` bytes repeat them from
            // `distance` back. For distance 3 and length 7 that is 3 random bytes followed by 7
            // that overlap their own source.
            original += run.substr(0, static_cast<size_t>(distance + length));
            original += randomBytes(8, seed++);
        }
    }
    // Random bytes at the end, like those at the start, keep the matches away from the edges of
    // the output.
    original += randomBytes(2048, 9);
    const std::string stream = zlibDeflate(original, 9, -15);
    ASSERT_EQ(uncompress(stream, dfDeflate), original);
    std::string into(original.size(), '\0');
    // The destination has exactly the decoded size, so the copies have no spare room after the
    // last byte; the returned count must equal that size.
    ASSERT_EQ(uncompressInto(reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int64_t>(stream.size()),
                             dfDeflate, reinterpret_cast<uint8_t*>(into.data()), static_cast<int64_t>(into.size())),
              static_cast<int64_t>(original.size()));
    EXPECT_EQ(into, original);
}

TEST(Inflate, EdgeCases) {
    // Bytes fill from the lowest bit: 07 is final bit 1 and type 3, and F5 is final, type 2 and an
    // HLIT field of 30, meaning 257 + 30 = 287. Input that ends where a block header should begin
    // gives "Invalid buffer", while input that ends inside a block gives "Cannot read further".
    const DecodeCase cases[] = {
        {"fixed block", "CB 48 CD C9 C9 07 00", "hello"},
        {"match at distance 1 doubles the pattern", "4B 4C 84 01 00", repeated('a', 10)},
        {"match at distance 2", "4B 4C 4A 84 42 00", "ababababab"},
        {"shortest match", "4B 04 02 00", repeated('a', 4)},
        {"longest match", "4B 1C 05 00", repeated('a', 259)},
        {"empty fixed block", "03 00", ""},
        {"bytes after the final block are ignored", "03 00 FF FF FF", ""},
        {"empty stored block", "01 00 00 FF FF", ""},
        {"stored block", "01 05 00 FA FF 68 65 6C 6C 6F", "hello"},
        {"stored then fixed", "00 02 00 FD FF 68 65 CB C9 C9 07 00", "hello"},
        {"distance beyond the output", "4B 04 42 00", "Invalid buffer, unable to uncompress", true},
        {"match before any output", "03 02 00", "Invalid buffer, unable to uncompress", true},
        {"literal/length symbol 286", "1B 03 00", "Invalid buffer, unable to uncompress", true},
        {"distance code 30", "4B 04 3E 00", "Invalid buffer, unable to uncompress", true},
        {"HLIT 287", "F5 00 00 00 00 00 00 00 00", "Invalid buffer, unable to uncompress", true},
        {"HDIST 31", "05 1E 00 00 00 00 00 00 00 00", "Invalid buffer, unable to uncompress", true},
        {"repeat code as first length", "05 00 82 00 00 00 00 00 00 00 00", "Invalid buffer, unable to uncompress",
         true},
        {"unassigned code length code", "05 00 80 20 00 00 00 00 00 00 00 00", "Invalid symbol", true},
        {"code lengths overrun HLIT + HDIST", "05 00 80 C0 DF 1F 00 00 00 00 00 00 00 00",
         "Invalid buffer, unable to uncompress", true},
        {"fixed block cut short", "CB 48 CD C9 C9 57 28 CF 2F CA 49 51 C8 40", "Cannot read further, at end of buffer",
         true},
        {"stored LEN/NLEN mismatch", "01 05 00 FB FF 68 65 6C 6C 6F", "Invalid buffer, unable to uncompress", true},
        {"stored block cut short", "01 05 00 FA FF 68 65 6C", "Cannot read further, at end of buffer", true},
        {"block type 3, final", "07", "Invalid block header", true},
        {"block type 3, not final", "06", "Invalid block header", true},
        {"empty input", "", "Invalid buffer, unable to uncompress", true},
        {"non-final empty stored block and nothing after", "00 00 00 FF FF", "Invalid buffer, unable to uncompress",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = fromHex(c.input);
        if (c.fails) {
            EXPECT_EQ(errorOf(in), c.expected);
        } else {
            EXPECT_EQ(inflateRaw(in), c.expected);
        }
    }
}

// A final fixed block: 200 literals 'a', then the symbols `tail` writes,
// then 64 zero bytes, so that the tail is decoded well before the input ends.
template <typename Tail>
std::string fixedBlockWithTail(Tail tail) {
    TestBits w;
    // Final bit, then block type 1, the fixed codes. Plain fields go through put and Huffman codes
    // through putCode, because DEFLATE sends codes from their highest bit and other fields from
    // their lowest.
    w.put(1, 1);
    w.put(1, 2);
    for (int i = 0; i < 200; ++i) w.putCode(0x30 + 'a', 8);
    tail(w);
    w.put(0, 7);  // end of block
    // Bytes after the final block are ignored, so this padding does not disturb the tails that are
    // valid.
    for (int i = 0; i < 64; ++i) w.put(0, 8);
    return w.bytes;
}

TEST(Inflate, ErrorsAmidALongStream) {
    // Symbols 280 to 287 have the 8-bit codes 0xC0 to 0xC7, so 286 is 0xC6. FixedCodesFillTheTable
    // finds no invalid entry in the fixed literal/length table, yet 286 and 287 must still be
    // refused when a stream uses them.
    const auto literalLength = [](int symbol) { return [symbol](TestBits& w) { w.putCode(0xC0 + symbol - 280, 8); }; };
    EXPECT_EQ(errorOf(fixedBlockWithTail(literalLength(286))), "Invalid buffer, unable to uncompress");
    EXPECT_EQ(errorOf(fixedBlockWithTail(literalLength(287))), "Invalid buffer, unable to uncompress");
    // Length 3 (symbol 257, code 0000001) with distance code 30.
    EXPECT_EQ(errorOf(fixedBlockWithTail([](TestBits& w) {
                  w.putCode(1, 7);
                  w.putCode(30, 5);
              })),
              "Invalid buffer, unable to uncompress");
    // Length 3 from 24577 + 8191 back, with 200 bytes produced.
    EXPECT_EQ(errorOf(fixedBlockWithTail([](TestBits& w) {
                  w.putCode(1, 7);
                  w.putCode(29, 5);
                  w.put(8191, 13);
              })),
              "Invalid buffer, unable to uncompress");
    // The same match from 201 back is one byte too far; from 200 back it
    // reaches the first byte and is valid.
    EXPECT_EQ(errorOf(fixedBlockWithTail([](TestBits& w) {
                  // A match is written as length code, distance code, then the distance's extra
                  // bits. Here that is 193 + 8 = 201, with 200 bytes produced.
                  w.putCode(1, 7);
                  w.putCode(15, 5);  // 193 + 6 extra bits
                  w.put(8, 6);
              })),
              "Invalid buffer, unable to uncompress");
    EXPECT_EQ(inflateRaw(fixedBlockWithTail([](TestBits& w) {
                  w.putCode(1, 7);
                  w.putCode(15, 5);
                  // 193 + 7 = 200, the whole output so far; the three copied bytes bring it to
                  // 203.
                  w.put(7, 6);
              })),
              repeated('a', 203));
}

TEST(Inflate, ReportsWhereTheStreamEnds) {
    const std::string in = fromHex("78 01 03 00 AA BB");
    std::string out = "previous content";
    // Decoding starts after the two-byte zlib header. The empty fixed block takes 3 + 7 = 10 bits,
    // rounded up to two bytes, so the result is 4: a position in the whole buffer, not relative to
    // the start. AA BB stay unread.
    EXPECT_EQ(inflate(out, bytes(in), 6, 2), 4);
    // Earlier content is replaced, not appended to, even when nothing is decoded.
    EXPECT_EQ(out, "");
    EXPECT_EQ(inflate(out, bytes(in), 6, 2), 4);
    const std::string stored = fromHex("01 05 00 FA FF 68 65 6C 6C 6F 00");
    // Five bytes of header and length fields plus five of data end at 10, before the trailing zero
    // byte.
    EXPECT_EQ(inflate(out, bytes(stored), 11, 0), 10);
    EXPECT_EQ(out, "hello");
}

TEST(Inflate, OutputBufferPolicy) {
    // A buffer that arrives with room keeps only the decoded bytes.
    const std::string in = fromHex("4B 4C 84 01 00");
    std::string out(1000, 'x');
    inflate(out, bytes(in), 5, 0);
    EXPECT_EQ(out, repeated('a', 10));

    // 65535 stored bytes (not final), then one more stored byte.
    std::string stream = fromHex("00 FF FF 00 00") + repeated('q', 65535) + fromHex("01 01 00 FE FF") + "r";
    // 65535 is the most that a stored block's 16-bit length can express, so one further byte needs
    // a second block and the output has to carry on across the boundary.
    const std::string decoded = inflateRaw(stream);
    EXPECT_EQ(decoded.size(), 65536u);
    EXPECT_EQ(decoded, repeated('q', 65535) + "r");
}

// A final dynamic block coding `text` as literals with the given literal/length
// code lengths; every code length goes out as itself with a 4-bit code.
std::string dynamicBlock(const std::vector<uint8_t>& litLenLengths, const std::string& text,
                         bool endWithFreeCode = false) {
    // The lengths must reach index 256 for the end-of-block symbol, and each character of the text
    // needs a nonzero length.
    TestBits w;
    w.put(1, 1);
    w.put(2, 2);
    putDynamicCodeLengths(w, litLenLengths, {0});  // the distance code has no codes
    const auto codes = canonicalCodes(litLenLengths);
    // Iterating as unsigned char keeps bytes of 0x80 and above from becoming negative indexes.
    for (unsigned char c : text) w.putCode(codes[c], litLenLengths[c]);
    if (endWithFreeCode) {
        w.putCode(3, 2);  // the one 2-bit code the test's lengths leave free
        // Zeros after the unassigned code keep the input from running out there, which would give
        // a different message.
        w.put(0, 32);
    } else {
        w.putCode(codes[256], litLenLengths[256]);
    }
    return w.bytes;
}

TEST(Inflate, DynamicBlockWithFifteenBitCodes) {
    std::vector<uint8_t> lengths(257, 0);
    // 'a' to 'n' get lengths 1 to 14; 'o' and end-of-block share length 15, which completes the
    // code. The text climbs from the shortest code to the longest and back, and end-of-block is
    // itself a 15-bit code.
    for (int i = 0; i < 14; ++i) lengths['a' + i] = static_cast<uint8_t>(i + 1);
    lengths['o'] = 15;
    lengths[256] = 15;
    const std::string text = "abcdefghijklmnoonmlkjihgfedcba";
    EXPECT_EQ(inflateRaw(dynamicBlock(lengths, text)), text);
}

TEST(Inflate, IncompleteCodeDecodesUntilAnUnassignedPatternIsMet) {
    std::vector<uint8_t> lengths(257, 0);
    lengths['x'] = 2;
    lengths['y'] = 2;
    // The codes are 00 for 'x', 01 for 'y' and 10 for end-of-block, leaving 11 free. The gap is no
    // error in itself: the first stream decodes, and the second fails on reaching 11.
    lengths[256] = 2;  // the fourth 2-bit code stays free
    EXPECT_EQ(inflateRaw(dynamicBlock(lengths, "xyyx")), "xyyx");
    EXPECT_EQ(errorOf(dynamicBlock(lengths, "xy", true)), "Invalid buffer, unable to uncompress");
}

// --- Streams made by the real zlib ---------------------------------------

std::vector<std::pair<std::string, std::string>> zlibInputs() {
    std::string runs;
    // Runs of 100 to 1543 equal bytes, cycling through 'a', 'b' and 'c', so the longer ones exceed
    // a single match of 258.
    for (int i = 0; i < 40; ++i) runs += std::string(static_cast<size_t>(100 + 37 * i), static_cast<char>('a' + i % 3));
    // The text and random inputs are longer than 65535 bytes, so storing them at level 0 takes
    // more than one block.
    return {{"empty", ""},
            {"one byte", "Z"},
            {"long runs", runs},
            {"text", testing::textLike(100000)},
            {"random", testing::randomBytes(70000)},
            {"mixed", testing::textLike(20000, 3) + testing::randomBytes(5000, 4) + std::string(3000, '\0')}};
}

TEST(Inflate, DecodesZlibOutputAtEveryLevelStrategyAndWindow) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const auto& [name, input] : zlibInputs()) {
        for (int level = 0; level <= 9; ++level) {
            for (int strategy : strategies) {
                for (int windowBits = 9; windowBits <= 15; ++windowBits) {
                    SCOPED_TRACE(name + " level " + std::to_string(level) + " strategy " + std::to_string(strategy) +
                                 " window " + std::to_string(windowBits));
                    // Negative window bits ask zlib for a raw stream without header or checksum,
                    // the form inflateRaw expects. The window size bounds how far back a match may
                    // reach.
                    ASSERT_EQ(inflateRaw(testing::zlibDeflate(input, level, -windowBits, strategy)), input);
                }
            }
        }
    }
}

TEST(Inflate, DecodesZlibOutputOfMoreThanOneMebibyte) {
    // 1,948,576 bytes in all, moving from text to random data to one long run and back to text, so
    // that the character of the data changes within a stream.
    const std::string input = testing::textLike(1 << 20, 11) + testing::randomBytes(300000, 12) +
                              std::string(200000, 'z') + testing::textLike(400000, 13);
    for (int level : {1, 6, 9}) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            SCOPED_TRACE("level " + std::to_string(level) + " strategy " + std::to_string(strategy));
            ASSERT_EQ(inflateRaw(testing::zlibDeflate(input, level, -15, strategy)), input);
        }
    }
    // Level 0 stores the data instead of compressing it, so it is run once, apart from the loop
    // over strategies.
    ASSERT_EQ(inflateRaw(testing::zlibDeflate(input, 0, -15)), input);
}

}  // namespace
}  // namespace brovik
