// The Decompressor against uncompressStream: for each way of cutting an
// input into pieces, the same bytes reach the sink, the same error is raised
// and the same totals come back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::fromHex;

// Everything a decoding run shows to its caller, so two runs compare with one equality. A run that
// throws leaves result at -1, -1, so two failing runs are equal when they raise the same text
// after delivering the same bytes.
struct PieceOutcome {
    std::string bytes;  // what reached the sink, before an error too
    std::string error;
    StreamResult result{-1, -1};
    bool operator==(const PieceOutcome& o) const {
        return bytes == o.bytes && error == o.error && result.consumed == o.result.consumed &&
               result.produced == o.result.produced;
    }
};

// Used by gtest when a comparison fails. It prints the number of bytes and not the bytes, since an
// outcome here can hold over 200000 of them.
std::ostream& operator<<(std::ostream& os, const PieceOutcome& r) {
    return os << r.bytes.size() << " bytes, error \"" << r.error << "\", consumed " << r.result.consumed;
}

// The sink keeps a reference, so the string must outlive it. It also checks the sink's own
// contract on each call: no piece is empty and none is longer than streamPieceSize.
OutputSink appendTo(std::string& bytes) {
    return [&bytes](const uint8_t* data, int64_t len) {
        EXPECT_GT(len, 0) << "empty piece";
        EXPECT_LE(len, streamPieceSize);
        bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    };
}

// The reference side of each comparison. Bytes delivered before an error stay in the outcome,
// because the sink appends straight to r.bytes.
PieceOutcome wholeStream(const std::string& in, CompressedDataFormat format, const UncompressOptions& options) {
    PieceOutcome r;
    try {
        r.result = uncompressStream(testing::bytes(in), static_cast<int64_t>(in.size()), format, appendTo(r.bytes),
                                    options);
    } catch (const BrovikError& e) {
        r.error = e.what();
    }
    return r;
}

// Feeds `in` cut before each offset in `cuts` (increasing), then finishes.
PieceOutcome pieces(Decompressor& d, const std::string& in, const std::vector<size_t>& cuts) {
    PieceOutcome r;
    const OutputSink sink = appendTo(r.bytes);
    try {
        size_t from = 0;
        for (size_t cut : cuts) {
            // A cut of 0 makes the first write empty, and a cut at the end makes the last one
            // empty, which the tests use on purpose. Cuts out of order would make cut - from wrap
            // around.
            d.write(std::string_view(in).substr(from, cut - from), sink);
            from = cut;
        }
        d.write(std::string_view(in).substr(from), sink);
        // Finishing stays inside the try because a truncated input can only be told from a slow
        // one here. The totals are stored only if this call returns.
        r.result = d.finish(sink);
    } catch (const BrovikError& e) {
        r.error = e.what();
    }
    return r;
}

// Decodes with a decompressor made for this one run. It is constructed outside the try of the
// other overload, so refused options would leave as an exception and not as an outcome.
PieceOutcome pieces(const std::string& in, CompressedDataFormat format, const UncompressOptions& options,
           const std::vector<size_t>& cuts) {
    Decompressor d(format, options);
    return pieces(d, in, cuts);
}

std::vector<size_t> everyByte(size_t n) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i) cuts.push_back(i);
    return cuts;
}

// Piece lengths run from 1 to largest, so the cuts rise strictly and stay below n; largest must
// not be 0. The fixed seed and the plain remainder give the same cuts on each platform, which the
// standard distributions do not promise.
std::vector<size_t> randomCuts(size_t n, uint32_t seed, size_t largest) {
    std::mt19937 random(seed);
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
        at += 1 + random() % largest;
        if (at >= n) return cuts;
        cuts.push_back(at);
    }
}

struct PieceCase {
    const char* name;
    std::string input;
    CompressedDataFormat format;
    UncompressOptions options{};
};

// The ten fixed bytes are followed by a two-byte length of 5, the five bytes it announces, two
// texts that end in a zero byte and two bytes of header checksum, 34 bytes in all. The explicit
// lengths 5 and 10 keep the closing zeros, which a plain literal would lose.
std::string gzipHeaderWithFields() {
    // FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT: every optional field.
    return fromHex("1F 8B 08 1F 00 00 00 00 00 03") + fromHex("05 00") + "extra" + std::string("name\0", 5) +
           std::string("a comment\0", 10) + fromHex("AB CD");
}

std::vector<PieceCase> pieceCases() {
    const std::string text = testing::textLike(150000);
    const std::string noise = testing::randomBytes(70000, 3);
    // 60000 bytes of text, 70000 of noise and 90000 of text, so one input has both compressible
    // and incompressible stretches.
    const std::string mixed = text.substr(0, 60000) + noise + text.substr(60000);
    std::vector<PieceCase> cases;
    for (auto format : {dfDeflate, dfZlib, dfGzip}) {
        for (int64_t level : {levelStore, levelFastest, levelDefault, levelHuffmanOnly}) {
            cases.push_back({"level", compress(mixed, level, format), format});
        }
        cases.push_back({"empty", compress(std::string(), 6, format), format});
        cases.push_back({"one byte", compress(std::string("x"), 6, format), format});
        const std::string packed = compress(mixed, 6, format);
        cases.push_back({"cut midway", packed.substr(0, packed.size() / 2), format});
        cases.push_back({"cut one byte short", packed.substr(0, packed.size() - 1), format});
        std::string corrupt = packed;
        // Flips one bit in the middle. No particular error is expected of it; the pieces only have
        // to behave as the whole input does.
        corrupt[corrupt.size() / 2] ^= 0x40;
        cases.push_back({"corrupt midway", corrupt, format});
        const std::string stored = compress(mixed, 0, format);
        cases.push_back({"stored cut midway", stored.substr(0, stored.size() / 2), format});
        cases.push_back({"limited", packed, format, {100000, false}});
        // The limit equals the decoded size of 220000 bytes, the boundary next to the case above,
        // whose limit of 100000 is too small.
        cases.push_back({"limited to the size", packed, format, {static_cast<int64_t>(mixed.size()), false}});
        cases.push_back({"nothing", "", format});
    }
    // The window bits select zlib's container: -15 writes raw DEFLATE, 15 a zlib stream and 31,
    // which is 16 + 15, a gzip member.
    for (auto [bits, format] : {std::pair{-15, dfDeflate}, {15, dfZlib}, {31, dfGzip}}) {
        for (int strategy : {Z_FIXED, Z_RLE}) {
            cases.push_back({"zlib strategy", testing::zlibDeflate(mixed, 6, bits, strategy), format});
        }
    }
    cases.push_back({"detect zlib", compress(text, 6, dfZlib), dfDetect});
    cases.push_back({"detect gzip", compress(text, 6, dfGzip), dfDetect});
    cases.push_back({"detect nothing", "plain text, no header", dfDetect});
    // A complete empty zlib stream in eight bytes: header, an empty block and the checksum 1. It
    // is shorter than the ten bytes of a gzip header, so detection cannot wait for that many.
    cases.push_back({"detect a short zlib stream", fromHex("78 01 03 00 00 00 00 01"), dfDetect});

    const std::string gz = testing::zlibDeflate(text, 6, 31);
    const std::string gzEmpty = testing::zlibDeflate("", 6, 31);
    // Swaps the plain ten-byte header that zlib writes for the one with optional fields; the
    // compressed data and the trailer stay valid.
    const std::string withFields = gzipHeaderWithFields() + gz.substr(10);
    cases.push_back({"gzip members, one empty, one with every field", gz + gzEmpty + withFields, dfGzip});
    cases.push_back({"gzip single member of two", gz + gzEmpty, dfGzip, {-1, true}});
    cases.push_back({"gzip member then garbage", gz + "garbage after it", dfGzip});
    // The trailer is eight bytes, so dropping three leaves the CRC and one byte of the size.
    cases.push_back({"gzip cut in the trailer", gz.substr(0, gz.size() - 3), dfGzip});
    cases.push_back({"gzip cut in the name", withFields.substr(0, 16), dfGzip});
    cases.push_back({"gzip cut in the extra field", withFields.substr(0, 13), dfGzip});
    std::string wrongCrc = gz;
    // The trailer starts eight bytes before the end with the CRC, so this changes the CRC and
    // leaves the size after it intact.
    wrongCrc[gz.size() - 8] ^= 1;
    cases.push_back({"gzip wrong CRC", wrongCrc, dfGzip});

    const std::string zlib = compress(text, 6, dfZlib);
    cases.push_back({"zlib then bytes", zlib + "tail", dfZlib});
    cases.push_back({"zlib cut in the checksum", zlib.substr(0, zlib.size() - 2), dfZlib});
    // The block holds "a", whose checksum is 00 62 00 62. Its first byte is left out, so three
    // bytes stand where four are needed.
    cases.push_back({"zlib short by one", fromHex("78 9c 4b 04 00 62 00 62"), dfZlib});
    // A stray byte sits between the empty block and its checksum, while the last four bytes of the
    // input are still the right checksum.
    cases.push_back({"zlib byte between", fromHex("78 9c 03 00 ff 00 00 00 01"), dfZlib});
    cases.push_back({"raw then bytes", compress(text, 6, dfDeflate) + "ignored", dfDeflate});
    cases.push_back({"raw stored then bytes", compress(noise, 0, dfDeflate) + "ignored", dfDeflate});
    return cases;
}

TEST(Decompressor, EveryCutGivesTheBytesAndErrorOfUncompressStream) {
    for (const PieceCase& c : pieceCases()) {
        SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(c.format));
        const PieceOutcome expected = wholeStream(c.input, c.format, c.options);
        const size_t n = c.input.size();
        EXPECT_EQ(pieces(c.input, c.format, c.options, {}), expected) << "one piece";
        EXPECT_EQ(pieces(c.input, c.format, c.options, everyByte(n)), expected) << "single bytes";
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            EXPECT_EQ(pieces(c.input, c.format, c.options, randomCuts(n, seed, 3000)), expected) << "seed " << seed;
        }
    }
}

TEST(Decompressor, EachSingleCutOfShortStreams) {
    const std::string text = testing::textLike(3000);
    std::vector<PieceCase> cases = {
        {"zlib", compress(text, 6, dfZlib), dfZlib},
        {"gzip with every field", gzipHeaderWithFields() + compress(text, 1, dfGzip).substr(10), dfGzip},
        {"raw stored then bytes", compress(text, 0, dfDeflate) + "after", dfDeflate},
        {"two gzip members", compress(text, 6, dfGzip) + compress("", 6, dfGzip), dfDetect},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PieceOutcome expected = wholeStream(c.input, c.format, c.options);
        // Guards the comparisons below: if the whole input failed, equal errors would pass without
        // the cuts having been tried on a valid stream.
        ASSERT_EQ(expected.error, "");
        // Both ends are included, which covers an empty first write and an empty last write.
        // ASSERT stops at the first bad cut instead of reporting thousands.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            ASSERT_EQ(pieces(c.input, c.format, c.options, {cut}), expected) << "cut at " << cut;
            // The same cut short of the end must fail as the whole does.
            const std::string prefix = c.input.substr(0, cut);
            ASSERT_EQ(pieces(prefix, c.format, c.options, {cut / 2}), wholeStream(prefix, c.format, c.options))
                << "prefix of " << cut;
        }
    }
}

TEST(Decompressor, ResetDecodesTheNextStreamAndFinishedRefusesMore) {
    const std::string a = testing::textLike(50000, 4), b = testing::randomBytes(5000, 5);
    Decompressor d(dfGzip);
    const std::string ga = compress(a, 6, dfGzip), gb = compress(b, 9, dfGzip);
    EXPECT_EQ(pieces(d, ga, randomCuts(ga.size(), 7, 100)), wholeStream(ga, dfGzip, {}));
    std::string ignored;
    EXPECT_EQ(testing::messageOf([&] { d.write(ga, appendTo(ignored)); }), "Decompression already finished");
    EXPECT_EQ(testing::messageOf([&] { d.finish(appendTo(ignored)); }), "Decompression already finished");
    d.reset();
    EXPECT_EQ(pieces(d, gb, {}), wholeStream(gb, dfGzip, {}));
    // A failed stream closes the decompressor too, and reset reopens it.
    d.reset();
    EXPECT_EQ(pieces(d, "not gzip at all, long enough to be judged", {}).error,
              "Failed gzip identification values check");
    EXPECT_EQ(testing::messageOf([&] { d.finish(appendTo(ignored)); }), "Decompression already finished");
    d.reset();
    // Two members form one stream here, and the cut falls exactly between them, where the decoder
    // has to go on to the next header.
    EXPECT_EQ(pieces(d, ga + gb, {ga.size()}), wholeStream(ga + gb, dfGzip, {}));
}

TEST(Decompressor, RefusesWhatUncompressStreamRefuses) {
    EXPECT_EQ(testing::messageOf([] { Decompressor(dfGzip, {-2, false}); }), "Invalid size limit");
    Decompressor d(dfZlib);
    std::string ignored;
    EXPECT_EQ(testing::messageOf([&] { d.write(nullptr, -1, appendTo(ignored)); }), "Invalid buffer length");
}

// The reusable whole-message form gives what the free uncompressInto gives,
// message after message, errors included, and leaves the decompressor ready
// for a stream.
TEST(Decompressor, ReusedForWholeMessagesGivesWhatUncompressIntoGives) {
    const std::string text = testing::textLike(20000);
    for (auto format : {dfZlib, dfGzip, dfDeflate, dfDetect}) {
        SCOPED_TRACE(static_cast<int>(format));
        // Detection is a decoding format only, so its messages are written as zlib streams.
        const CompressedDataFormat made = format == dfDetect ? dfZlib : format;
        std::vector<std::string> messages;
        for (size_t size : {0, 1, 100, 1024, 20000}) {
            for (int64_t level : {levelStore, levelFastest, levelBest}) messages.push_back(compress(text.substr(0, size), level, made));
        }
        std::string corrupt = messages.back();
        corrupt[corrupt.size() / 2] ^= 0x10;
        messages.push_back(corrupt);
        // Messages are grouped by size with three levels each, so index 4 is the one-byte text at
        // levelFastest, here without its last byte.
        messages.push_back(messages[4].substr(0, messages[4].size() - 1));
        messages.push_back("not a stream");
        Decompressor d(format);
        // The second round starts after the three broken messages of the first, so state left
        // behind by a failure would show as a difference.
        for (int round = 0; round < 2; ++round) {
            for (const std::string& m : messages) {
                // 20000 just fits the largest message, while 99 is one byte too small for the
                // message of 100. A capacity error must therefore also match.
                for (int64_t capacity : {int64_t{20000}, int64_t{99}}) {
                    std::vector<uint8_t> a(static_cast<size_t>(capacity)), b(static_cast<size_t>(capacity));
                    int64_t na = -1, nb = -1;
                    const std::string ea = testing::messageOf([&] {
                        na = uncompressInto(testing::bytes(m), static_cast<int64_t>(m.size()), format, a.data(), capacity);
                    });
                    const std::string eb = testing::messageOf([&] {
                        nb = d.uncompressInto(testing::bytes(m), static_cast<int64_t>(m.size()), b.data(), capacity);
                    });
                    ASSERT_EQ(eb, ea);
                    ASSERT_EQ(nb, na);
                    // Compares the full buffers, which start as zeros, so bytes written past the
                    // result or before an error must agree too.
                    ASSERT_TRUE(a == b);
                }
            }
        }
        const std::string stream = compress(text, 6, made);
        EXPECT_EQ(pieces(d, stream, randomCuts(stream.size(), 9, 500)), wholeStream(stream, format, {}));
    }
}

// A whole message abandons whatever stream the decompressor was in: one
// half written, one finished, one that failed. The message decodes as on a
// new decompressor, and so does the next stream in pieces.
TEST(Decompressor, WholeMessageAbandonsTheStreamBeforeIt) {
    const std::string text = testing::textLike(50000);
    const std::string stream = compress(text, 6, dfGzip);
    const std::string message = compress(text.substr(0, 3000), 6, dfGzip);
    std::string broken = stream;
    broken[broken.size() / 2] ^= 0x10;
    struct Before {
        const char* what;
        std::string input;
        bool finish;
    };
    const Before befores[] = {
        {"half written", stream.substr(0, stream.size() / 2), false},
        {"finished", stream, true},
        {"failed", broken, true},
        // Cut inside an extra field of 200 bytes: a member without one must
        // not skip what was left of it.
        {"cut in its extra field", fromHex("1f8b0804000000000003c800") + std::string(10, 'x'), true},
    };
    for (const Before& before : befores) {
        SCOPED_TRACE(before.what);
        Decompressor d(dfGzip);
        std::string ignored;
        // Only the state left in the decompressor matters here. messageOf catches the error that
        // the broken inputs raise, and its text is dropped.
        testing::messageOf([&] {
            d.write(before.input, appendTo(ignored));
            if (before.finish) d.finish(appendTo(ignored));
        });
        std::vector<uint8_t> out(4000);
        const int64_t n =
            d.uncompressInto(testing::bytes(message), static_cast<int64_t>(message.size()), out.data(), 4000);
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), text.substr(0, 3000));
        // There is no reset before this stream, so the whole message must itself have left the
        // decompressor at a clean start.
        EXPECT_EQ(pieces(d, stream, randomCuts(stream.size(), 5, 700)), wholeStream(stream, dfGzip, {}));
    }
}

// The header's example.
TEST(Decompressor, TheDocumentedExampleDecodesPipedPieces) {
    const std::string content = testing::textLike(300000);
    const std::string packed = compress(content, 6, dfGzip);
    std::string decoded;
    const OutputSink sink = [&](const uint8_t* data, int64_t size) {
        decoded.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    };
    brovik::Decompressor decompressor(brovik::dfGzip);
    for (size_t at = 0; at < packed.size(); at += 4096) {
        // The piece is a copy that dies at the end of each round, so this fails if the
        // decompressor goes on reading input from an earlier write. The last piece is shorter, as
        // substr stops at the end.
        const std::string piece = packed.substr(at, 4096);
        decompressor.write(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int64_t>(piece.size()), sink);
    }
    const brovik::StreamResult r = decompressor.finish(sink);
    EXPECT_EQ(decoded, content);
    EXPECT_EQ(r.consumed, static_cast<int64_t>(packed.size()));
    EXPECT_EQ(r.produced, static_cast<int64_t>(content.size()));
}

}  // namespace
}  // namespace brovik
