// Streaming decompression and the size limit, held against uncompress: the
// same bytes or the same message for every input, container and limit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::fromHex;
using testing::TestBits;
using testing::codeOf;

// Runs the same input through uncompress and uncompressStream, turning the bytes and any
// BrovikError message of each into an Outcome so that the two can be compared. A table of sound,
// cut and damaged streams, built with the library, zlib and a bit writer, feeds both the
// comparison test and the exact size limit test. The other tests build their own streams for
// refused limits, gzip members, the consumed count and the behaviour of the sink. Options travel
// through both wrappers unchanged, so a limit or a single-member request reaches both entry points
// alike.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int64_t sizeOf(const std::string& s) { return static_cast<int64_t>(s.size()); }

using testing::Outcome;

// On an error the assignment never happens, so bytes stays empty: a failed uncompress gives an
// Outcome with a message only. Exceptions of other types are not caught and fail the test.
Outcome whole(const std::string& in, CompressedDataFormat format, const UncompressOptions& options = {}) {
    Outcome o;
    try {
        o.bytes = uncompress(bytesOf(in), sizeOf(in), format, options);
    } catch (const BrovikError& e) {
        o.error = e.what();
    }
    return o;
}

struct Streamed {
    Outcome outcome;  // on an error, bytes are what reached the sink before it
    // Stays at -1 when the call throws, which no real count can be.
    StreamResult result{-1, -1};
    int64_t largestPiece = 0;
    int64_t pieces = 0;
};

// Unlike whole, this keeps the bytes that arrived before an error, because the sink appends them
// as they come. The checks on piece sizes therefore hold for failing streams too.
Streamed streamed(const std::string& in, CompressedDataFormat format, const UncompressOptions& options = {}) {
    Streamed s;
    const OutputSink sink = [&](const uint8_t* data, int64_t len) {
        EXPECT_GT(len, 0) << "empty piece";
        s.outcome.bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        s.largestPiece = std::max(s.largestPiece, len);
        ++s.pieces;
    };
    try {
        s.result = uncompressStream(bytesOf(in), sizeOf(in), format, sink, options);
        // Reached only when the call returns, since a failing stream reports no result.
        EXPECT_EQ(s.result.produced, sizeOf(s.outcome.bytes));
    } catch (const BrovikError& e) {
        s.outcome.error = e.what();
    }
    EXPECT_LE(s.largestPiece, streamPieceSize);
    return s;
}

// Streaming gives what uncompress gives; before an error, the sink has had
// a prefix of the bytes a sound stream holds (`content`, when known).
void expectStreamMatchesWhole(const std::string& in, CompressedDataFormat format, const std::string* content,
                              const UncompressOptions& options = {}) {
    // uncompress sets the expected error and, for a sound stream, the expected bytes. For a
    // failing one it has no bytes to offer, so the sink's share is held against the content
    // instead.
    const Outcome expected = whole(in, format, options);
    const Streamed s = streamed(in, format, options);
    EXPECT_EQ(s.outcome.error, expected.error);
    if (expected.error.empty()) {
        EXPECT_TRUE(s.outcome.bytes == expected.bytes) << "streamed " << s.outcome.bytes.size() << " bytes, expected "
                                                       << expected.bytes.size();
    } else if (content != nullptr) {
        // compare clips the range to the content's length, so a sink that received more than the
        // content fails here as well.
        EXPECT_TRUE(content->compare(0, s.outcome.bytes.size(), s.outcome.bytes) == 0)
            << "the sink got bytes that are not a prefix of the content";
    }
    // A limit must hold even when the call ends in an error: the sink may not see a byte beyond
    // it. Negative means no limit, so there is nothing to check.
    if (options.maxOutputSize >= 0) {
        EXPECT_LE(sizeOf(s.outcome.bytes), options.maxOutputSize);
    }
}

// 31 is zlib's 15 window bits plus 16, which asks for a gzip wrapper.
std::string gzipOf(const std::string& content, int level = 6) { return testing::zlibDeflate(content, level, 31); }

std::string withFlippedByte(std::string s, size_t index) {
    // XOR with 0x40 turns over one bit, so the byte is sure to change. The index must lie inside
    // the string.
    s[index] = static_cast<char>(s[index] ^ 0x40);
    return s;
}

// A stored block of `history` bytes, then a fixed block of `matches`
// matches of 258 bytes at `distance`, so that matches reach back across
// every slide of the window, at exactly the window's size when distance is
// 32768.
std::string farMatches(const std::string& history, int64_t distance, int64_t matches) {
    // A zero byte is a stored block header: not final, type 0, and padding up to the byte
    // boundary.
    std::string out = fromHex("00");
    // The length field has 16 bits, so history may hold at most 65535 bytes.
    const auto n = static_cast<uint16_t>(history.size());
    // The length and its complement, low byte first. For 32768 these are the bytes 00 80 and FF
    // 7F.
    for (uint16_t v : {n, static_cast<uint16_t>(~n)}) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
    out += history;
    TestBits w;
    // The final flag comes first, then the block type in two bits.
    w.put(1, 1);
    w.put(1, 2);  // fixed codes
    // Finds the last distance symbol whose base is not above the distance. For 32768 that is
    // symbol 29 with base 24577, which leaves 8191 for its 13 extra bits.
    int code = 0;
    while (code + 1 < 30 && baseDistances[code + 1] <= distance) ++code;
    for (int64_t i = 0; i < matches; ++i) {
        // Fixed codes for symbols 280 to 287 are the eight-bit values from 0xC0 up, so 285 is
        // 0xC5. Huffman codes are packed from their highest bit and extra bits from their lowest,
        // hence putCode for one and put for the other.
        w.putCode(0xC5, 8);  // length symbol 285: 258 bytes
        w.putCode(static_cast<uint32_t>(code), 5);
        w.put(static_cast<uint32_t>(distance - baseDistances[code]), baseDistanceExtraBits[code]);
    }
    // The end-of-block symbol 256 is seven zero bits in the fixed code.
    w.putCode(0, 7);  // end of block
    return out + w.bytes;
}

// One input for both entry points. The name and format only label a failure, while content is what
// the sink's bytes are measured against.
struct StreamCase {
    const char* name;
    std::string input;
    CompressedDataFormat format;
    std::string content;  // what a sound stream holds; for errors, what came before them
    bool contentKnown = true;  // false where corruption changes the bytes before the error
};

std::vector<StreamCase> streamCases() {
    const std::string text = testing::textLike(700000);
    const std::string noise = testing::randomBytes(300000, 3);
    // Noise between two stretches of text makes a single stream go from compressible to
    // incompressible data and back.
    const std::string mixed = text.substr(0, 200000) + noise + text.substr(200000);
    const std::string history = testing::randomBytes(32768, 9);
    std::string periodic;
    while (periodic.size() < 32768 + 258 * 4000) periodic += history;
    // What farMatches produces at distance 32768: each match copies from one history length back,
    // so the history simply repeats. The size is 32768 + 258 * 4000 = 1064768 bytes.
    periodic.resize(32768 + 258 * 4000);

    std::vector<StreamCase> cases;
    for (auto format : {dfDeflate, dfZlib, dfGzip}) {
        for (int64_t level : {levelStore, levelFastest, levelDefault, levelBest, levelHuffmanOnly}) {
            cases.push_back({"brovik level", compress(mixed, level, format), format, mixed});
        }
        cases.push_back({"empty", compress(std::string(), 6, format), format, ""});
        cases.push_back({"one byte", compress(std::string("x"), 6, format), format, "x"});
    }
    // zlib's window bits choose the container: negative for raw DEFLATE, 15 for zlib, 31 for gzip.
    for (auto [bits, format] : {std::pair{-15, dfDeflate}, {15, dfZlib}, {31, dfGzip}}) {
        // The strategies vary the streams: fixed codes only, matches at distance one only, and
        // fewer short matches.
        for (int strategy : {Z_FIXED, Z_RLE, Z_FILTERED}) {
            cases.push_back({"zlib strategy", testing::zlibDeflate(mixed, 6, bits, strategy), format, mixed});
        }
    }
    cases.push_back({"detect zlib", compress(text, 6, dfZlib), dfDetect, text});
    cases.push_back({"detect gzip", compress(text, 6, dfGzip), dfDetect, text});
    cases.push_back({"matches at distance 32768 across slides", farMatches(history, 32768, 4000), dfDeflate,
                     periodic});
    // Without its first byte the history has 32767 bytes, so the first match at 32768 starts one
    // byte before the output. Only the stored bytes can come out.
    cases.push_back({"distance one beyond the output", farMatches(history.substr(1), 32768, 3), dfDeflate,
                     history.substr(1)});

    const std::string gz = gzipOf(text);
    const std::string gzEmpty = gzipOf("");
    cases.push_back({"three gzip members, one empty", gz + gzEmpty + compress(noise, 1, dfGzip), dfGzip,
                     text + noise});
    // No outcome is written down here; the test asks that both entry points treat the extra bytes
    // alike.
    cases.push_back({"gzip member then garbage", gz + "garbage after it", dfGzip, text});
    // A match in the second member may not reach into the first.
    const std::string reachesBack = testing::zlibDeflate("a", 6, 31).substr(0, 10) + fromHex("4B 04 42 00") +
                                    fromHex("00 00 00 00 04 00 00 00");
    // The second member has a real gzip header with a handwritten body and trailer. Its literal
    // comes out before the bad match, which is why the content ends in an extra a.
    cases.push_back({"gzip member reaching into the one before", gz + reachesBack, dfGzip, text + "a"});
    cases.push_back({"gzip member then a bad one", gz + withFlippedByte(gz, gz.size() - 6), dfGzip, text + text});
    // The gzip trailer is four bytes of CRC-32 and then four of size: size() - 8 is the first CRC
    // byte, size() - 6 above still belongs to the CRC, and size() - 2 below to the size.
    cases.push_back({"gzip wrong CRC", withFlippedByte(gz, gz.size() - 8), dfGzip, text});
    cases.push_back({"gzip wrong size", withFlippedByte(gz, gz.size() - 2), dfGzip, text});
    // Leaves five of the eight trailer bytes: the CRC is whole and the size is cut.
    cases.push_back({"gzip cut in the trailer", gz.substr(0, gz.size() - 3), dfGzip, text});
    // A zlib header read as a 16-bit number must be a multiple of 31. The flip changes it by
    // 16384, which is not one, so the header is refused before any output.
    cases.push_back({"zlib bad header", withFlippedByte(compress(text, 6, dfZlib), 0), dfZlib, ""});
    std::string zlibBad = compress(text, 6, dfZlib);
    // The stream ends with its Adler-32, so changing the last byte spoils the checksum and leaves
    // the data intact.
    zlibBad.back() = static_cast<char>(zlibBad.back() ^ 1);
    cases.push_back({"zlib wrong checksum", zlibBad, dfZlib, text});
    cases.push_back({"zlib then bytes", compress(text, 6, dfZlib) + "tail", dfZlib, text});
    cases.push_back({"raw then bytes", compress(text, 6, dfDeflate) + "ignored", dfDeflate, text});
    for (auto format : {dfDeflate, dfZlib, dfGzip}) {
        const std::string packed = compress(mixed, 6, format);
        cases.push_back({"cut midway", packed.substr(0, packed.size() * 3 / 5), format, mixed});
        cases.push_back({"corrupt midway", withFlippedByte(packed, packed.size() / 2), format, mixed, false});
        const std::string stored = compress(mixed, 0, format);
        cases.push_back({"stored cut midway", stored.substr(0, stored.size() / 2), format, mixed});
    }
    cases.push_back({"not compressed", "plain text, no header", dfDetect, ""});
    return cases;
}

TEST(UncompressStream, GivesTheBytesAndErrorsOfUncompress) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(c.format));
        expectStreamMatchesWhole(c.input, c.format, c.contentKnown ? &c.content : nullptr);
    }
}

// The size limit at the output's exact size, one byte less, none, and far
// below, through both entry points: a table of streams of each kind.
TEST(SizeLimit, ExactSizePassesOneByteLessFails) {
    for (const StreamCase& c : streamCases()) {
        const Outcome unlimited = whole(c.input, c.format);
        // Only streams that decode have an exact size to set the limit by.
        if (!unlimited.error.empty()) continue;
        SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(c.format));
        const int64_t size = sizeOf(unlimited.bytes);
        const Outcome exceeded{"", "Uncompressed data exceeds the size limit"};
        for (int64_t limit : {size - 1, size / 2, int64_t{0}}) {
            // For an empty output this skips all three values: -1 would mean no limit, and 0 is
            // the exact size. For one byte, size - 1 and size / 2 are both 0.
            if (limit < 0 || limit >= size) continue;
            EXPECT_EQ(whole(c.input, c.format, {limit}), exceeded) << "limit " << limit;
            expectStreamMatchesWhole(c.input, c.format, &unlimited.bytes, {limit});
        }
        // INT64_MAX must act like no limit, so arithmetic on the limit may not overflow.
        for (int64_t limit : {size, size + 1, int64_t{-1}, INT64_MAX}) {
            const Streamed s = streamed(c.input, c.format, {limit});
            EXPECT_EQ(s.outcome, unlimited) << "limit " << limit;
            EXPECT_EQ(whole(c.input, c.format, {limit}), unlimited) << "limit " << limit;
        }
    }
}

TEST(SizeLimit, NegativeLimitsOtherThanMinusOneAreRefusedFirst) {
    // The second input would fail on its own in detection, so getting the limit's message shows
    // that the limit is checked before the data is looked at.
    const std::string inputs[] = {compress(std::string("abc"), 6, dfGzip), "not compressed at all"};
    for (const std::string& in : inputs) {
        for (auto format : {dfDetect, dfZlib, dfGzip, dfDeflate}) {
            for (int64_t limit : {int64_t{-2}, int64_t{-1000}, INT64_MIN}) {
                SCOPED_TRACE("format " + std::to_string(format) + " limit " + std::to_string(limit));
                EXPECT_EQ(whole(in, format, {limit}).error, "Invalid size limit");
                EXPECT_EQ(streamed(in, format, {limit}).outcome.error, "Invalid size limit");
            }
        }
    }
}

TEST(SizeLimit, ErrorsCarryTheirKind) {
    const std::string packed = compress(std::string(1000, 'x'), 6, dfZlib);
    const auto ignore = [](const uint8_t*, int64_t) {};
    // The output is 1000 bytes, so 999 is one short, while the -2 further down is refused as an
    // argument.
    EXPECT_EQ(codeOf([&] { uncompress(bytesOf(packed), sizeOf(packed), dfZlib, {999}); }), ErrorCode::sizeLimit);
    EXPECT_EQ(codeOf([&] { uncompressStream(bytesOf(packed), sizeOf(packed), dfZlib, ignore, {999}); }),
              ErrorCode::sizeLimit);
    EXPECT_EQ(codeOf([&] { uncompress(bytesOf(packed), sizeOf(packed), dfZlib, {-2}); }),
              ErrorCode::invalidArgument);
    EXPECT_EQ(codeOf([&] { uncompressStream(bytesOf(packed), sizeOf(packed), dfZlib, ignore, {-2}); }),
              ErrorCode::invalidArgument);
}

// The limit counts the whole output, across gzip members.
TEST(SizeLimit, CountsEveryGzipMember) {
    const std::string a = testing::textLike(5000, 1), b = testing::textLike(7000, 2);
    const std::string two = compress(a, 6, dfGzip) + compress(b, 1, dfGzip);
    const int64_t total = sizeOf(a) + sizeOf(b);
    EXPECT_EQ(whole(two, dfGzip, {total}).bytes, a + b);
    EXPECT_EQ(whole(two, dfGzip, {total - 1}).error, "Uncompressed data exceeds the size limit");
    // The first member alone uses up this limit, so the failure can only come from counting on
    // into the second.
    EXPECT_EQ(whole(two, dfGzip, {sizeOf(a)}).error, "Uncompressed data exceeds the size limit");
    EXPECT_EQ(streamed(two, dfGzip, {total}).outcome.bytes, a + b);
    EXPECT_EQ(streamed(two, dfGzip, {total - 1}).outcome.error, "Uncompressed data exceeds the size limit");
    // With one member only, the first member's size is enough.
    EXPECT_EQ(whole(two, dfGzip, {sizeOf(a), true}).bytes, a);
    EXPECT_EQ(streamed(two, dfGzip, {sizeOf(a), true}).outcome.bytes, a);
}

// consumed is where the stream with its container ends: the next member's
// start with singleMember, the end of the final block for raw DEFLATE.
TEST(UncompressStream, ConsumedTellsWhereTheStreamEnded) {
    const std::string a = testing::textLike(100000, 4), b = testing::randomBytes(1000, 5);
    const std::string first = compress(a, 6, dfGzip), second = compress(b, 6, dfGzip);
    const std::string both = first + second;

    // No limit, first member only: the second member behind it must be neither decoded nor
    // counted.
    Streamed s = streamed(both, dfGzip, {-1, true});
    EXPECT_EQ(s.outcome, (Outcome{a, ""}));
    EXPECT_EQ(s.result.consumed, sizeOf(first));
    EXPECT_EQ(whole(both, dfGzip, {-1, true}), (Outcome{a, ""}));
    // Starting again at consumed must land exactly on the next member's header, or detection would
    // fail. A caller can walk through the members this way.
    s = streamed(both.substr(static_cast<size_t>(s.result.consumed)), dfDetect, {-1, true});
    EXPECT_EQ(s.outcome, (Outcome{b, ""}));
    EXPECT_EQ(s.result.consumed, sizeOf(second));
    s = streamed(both, dfGzip);
    EXPECT_EQ(s.outcome, (Outcome{a + b, ""}));
    EXPECT_EQ(s.result.consumed, sizeOf(both));

    const std::string raw = compress(a, 6, dfDeflate);
    // Raw DEFLATE has no trailer, so only the final block marks the end. Whatever follows, even
    // another valid stream, must not change consumed, including bytes the decoder may have read
    // ahead.
    for (const std::string& after : {std::string(), std::string("trailing"), compress(b, 6, dfDeflate)}) {
        s = streamed(raw + after, dfDeflate);
        EXPECT_EQ(s.outcome, (Outcome{a, ""}));
        EXPECT_EQ(s.result.consumed, sizeOf(raw));
    }
    const std::string zlib = compress(a, 6, dfZlib);
    s = streamed(zlib, dfZlib);
    EXPECT_EQ(s.result.consumed, sizeOf(zlib));
    EXPECT_EQ(s.result.produced, sizeOf(a));
    // The checksum follows the stream and ends the input: bytes between
    // them are read as a wrong checksum, after the whole content went out.
    const std::string padded = zlib.substr(0, zlib.size() - 4) + "pad!" + zlib.substr(zlib.size() - 4);
    s = streamed(padded, dfZlib);
    EXPECT_EQ(s.outcome, (Outcome{a, "Checksum verification failed"}));
    // The same failure leaves no bytes here, because uncompress returns nothing when it throws,
    // whereas the sink above had received all of a.
    EXPECT_EQ(whole(padded, dfZlib), (Outcome{"", "Checksum verification failed"}));
}

// Derives from nothing, so a handler for BrovikError or std::exception would not catch it.
struct SinkFailure {};

// What the sink throws comes back unchanged, std::bad_alloc too, and ends
// the decoding at once.
TEST(UncompressStream, WhatTheSinkThrowsPassesThroughUnchanged) {
    // A piece holds at most streamPieceSize bytes, so this content needs at least three sink
    // calls. A decoder that went on after the first throw would show in the count.
    const std::string packed = compress(testing::textLike(3 * streamPieceSize), 6, dfGzip);
    int calls = 0;
    EXPECT_THROW(uncompressStream(bytesOf(packed), sizeOf(packed), dfGzip,
                                  [&](const uint8_t*, int64_t) {
                                      ++calls;
                                      throw SinkFailure{};
                                  }),
                 SinkFailure);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(uncompressStream(bytesOf(packed), sizeOf(packed), dfGzip,
                                  [&](const uint8_t*, int64_t) { throw std::bad_alloc(); }),
                 std::bad_alloc);
    // A BrovikError from the sink has the library's own type, so it could be mistaken for a
    // decoding error; its message must still come through as it was.
    const std::string message = testing::messageOf([&] {
        uncompressStream(bytesOf(packed), sizeOf(packed), dfGzip,
                         [&](const uint8_t*, int64_t) { throw BrovikError("the sink's own message"); });
    });
    EXPECT_EQ(message, "the sink's own message");
}

// Without a sink the output is only decoded and verified: the size, the
// checksums and every error are still there.
TEST(UncompressStream, EmptySinkVerifiesOnly) {
    const std::string text = testing::textLike(500000, 6);
    const std::string packed = compress(text, 6, dfGzip);
    // The counts must not depend on a sink taking the bytes: produced still gives the full decoded
    // size.
    const StreamResult r = uncompressStream(bytesOf(packed), sizeOf(packed), dfGzip, OutputSink());
    EXPECT_EQ(r.produced, sizeOf(text));
    EXPECT_EQ(r.consumed, sizeOf(packed));
    // Damages only the stored CRC. The data still decodes, so the error can come from nothing but
    // the verification.
    const std::string bad = withFlippedByte(packed, packed.size() - 8);
    EXPECT_EQ(testing::messageOf([&] { uncompressStream(bytesOf(bad), sizeOf(bad), dfGzip, OutputSink()); }),
              "Checksum verification failed");
}

}  // namespace
}  // namespace brovik
