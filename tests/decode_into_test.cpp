// Decoding into the caller's buffer, and the fast decoder loop held against
// the generic one at each point where it hands a block over.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brovik.h"
#include "brovik/decode.h"
#include "brovik/inflate.h"
#include "brovik/output.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::fromHex;
using testing::TestBits;

using testing::Outcome;

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Outcome decodeWith(const std::string& in, CompressedDataFormat format, DecoderPath path) {
    Outcome o;
    try {
        o.bytes = uncompressWith(bytesOf(in), static_cast<int64_t>(in.size()), format, path);
    } catch (const BrovikError& e) {
        o.error = e.what();
    }
    return o;
}

constexpr int64_t guardBytes = 64;
constexpr char guard = '\x5A';

// Decodes into a buffer of `capacity` bytes followed by guard bytes, which
// must come back untouched whatever happens.
Outcome decodeIntoWith(const std::string& in, CompressedDataFormat format, int64_t capacity, DecoderPath path) {
    std::string buffer(static_cast<size_t>(capacity + guardBytes), guard);
    auto* dst = reinterpret_cast<uint8_t*>(buffer.data());
    Outcome o;
    try {
        const int64_t n = uncompressIntoWith(bytesOf(in), static_cast<int64_t>(in.size()), format, dst, capacity, path);
        o.bytes = buffer.substr(0, static_cast<size_t>(n));
    } catch (const BrovikError& e) {
        o.error = e.what();
    }
    EXPECT_EQ(buffer.substr(static_cast<size_t>(capacity)), std::string(guardBytes, guard)) << "written past capacity";
    return o;
}

Outcome fits(const std::string& bytes) { return {bytes, ""}; }
Outcome fails(const std::string& message) { return {"", message}; }

std::string gzipMember(const std::string& deflateBody, const std::string& content) {
    std::string member = fromHex("1F 8B 08 00 00 00 00 00 00 00") + deflateBody;
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, bytesOf(content), static_cast<uInt>(content.size())));
    for (uint32_t v : {crc, static_cast<uint32_t>(content.size())})
        for (int shift = 0; shift < 32; shift += 8) member.push_back(static_cast<char>(v >> shift));
    return member;
}

TEST(UncompressInto, FitsAtExactCapacityAndFailsOneByteShort) {
    const std::string text = testing::textLike(100000) + testing::randomBytes(3000);
    for (auto format : {dfGzip, dfZlib, dfDeflate}) {
        for (int64_t level : {0, 1, 6, 9}) {
            SCOPED_TRACE(std::to_string(format) + " level " + std::to_string(level));
            const std::string packed = compress(text, level, format);
            const auto size = static_cast<int64_t>(text.size());
            EXPECT_EQ(decodeIntoWith(packed, format, size, DecoderPath::fast), fits(text));
            EXPECT_EQ(decodeIntoWith(packed, format, size + 1000, DecoderPath::fast), fits(text));
            EXPECT_EQ(decodeIntoWith(packed, format, size - 1, DecoderPath::fast), fails("Output buffer too small"));
            EXPECT_EQ(decodeIntoWith(packed, format, 0, DecoderPath::fast), fails("Output buffer too small"));
        }
    }
}

TEST(UncompressInto, PublicCallMatchesUncompress) {
    const std::string packed = compress(std::string("hello, hello, hello"), 6, dfGzip);
    uint8_t dst[19];
    ASSERT_EQ(uncompressInto(bytesOf(packed), static_cast<int64_t>(packed.size()), dfDetect, dst, 19), 19);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 19), "hello, hello, hello");

    // An empty result needs no buffer at all.
    const std::string empty = compress(std::string(), 6, dfZlib);
    EXPECT_EQ(uncompressInto(bytesOf(empty), static_cast<int64_t>(empty.size()), dfZlib, nullptr, 0), 0);
    EXPECT_EQ(testing::messageOf([&] { uncompressInto(bytesOf(empty), 8, dfZlib, dst, -1); }),
              "Invalid buffer length");
}

// The decoder reads the input while it writes the output: buffers that share
// a byte are refused before either is touched, and buffers that only touch
// are fine.
TEST(UncompressInto, RefusesOverlappingBuffers) {
    const std::string content = testing::textLike(3000);
    const std::string packed = compress(content, 6, dfDeflate);
    const auto n = static_cast<int64_t>(packed.size());
    const auto capacity = static_cast<int64_t>(content.size());
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity + n + capacity));
    uint8_t* const base = buffer.data() + capacity;
    std::memcpy(base, packed.data(), packed.size());
    struct Placement {
        const char* name;
        uint8_t* dst;
        const char* message;
    };
    const Placement placements[] = {
        {"the same buffer", base, "Input and output buffers overlap"},
        {"output inside the input", base + n / 2, "Input and output buffers overlap"},
        {"output ending inside the input", base - capacity + 1, "Input and output buffers overlap"},
    };
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.name);
        std::vector<uint8_t> before(buffer);
        EXPECT_EQ(testing::messageOf([&] { uncompressInto(base, n, dfDeflate, p.dst, capacity); }), p.message);
        EXPECT_EQ(testing::codeOf([&] { uncompressInto(base, n, dfDeflate, p.dst, capacity); }),
                  ErrorCode::invalidArgument);
        EXPECT_TRUE(buffer == before) << "a buffer was written";
    }
    std::vector<uint8_t> after(static_cast<size_t>(n) + content.size());
    std::memcpy(after.data(), packed.data(), packed.size());
    EXPECT_EQ(uncompressInto(after.data(), n, dfDeflate, after.data() + n, capacity), capacity);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), after.begin() + n));
}

TEST(UncompressInto, GivesTheErrorsOfUncompress) {
    const std::string hello = compress(std::string("hello"), 6, dfZlib);
    std::string badChecksum = hello;
    badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
    const std::string first = gzipMember(fromHex("CB 48 CD C9 C9 07 00"), "hello");
    // A second member's match may not reach into the first member.
    const std::string reachesBack = first + gzipMember(fromHex("4B 04 42 00"), "aaaa");
    std::string badSize = first;
    badSize[badSize.size() - 4] = 9;
    const std::pair<std::string, CompressedDataFormat> inputs[] = {
        {badChecksum, dfZlib},
        {first + first, dfGzip},
        {reachesBack, dfGzip},
        {first + badSize, dfGzip},
        {fromHex("4B 04 42 00"), dfDeflate},
        {fromHex("01 05 00 FA FF 68 65 6C"), dfDeflate},  // stored bytes run past the input
        {fromHex("CB 48 CD C9 C9 57 28 CF 2F CA 49 51 C8 40"), dfDeflate},
        {"not compressed", dfDetect},
    };
    for (const auto& [in, format] : inputs) {
        SCOPED_TRACE(testing::messageOf([&] { uncompress(in, format); }));
        const Outcome expected = decodeWith(in, format, DecoderPath::fast);
        EXPECT_EQ(decodeIntoWith(in, format, 1 << 16, DecoderPath::fast), expected);
    }
    // A stored block whose bytes are not all there fails for that, even in a
    // buffer too small for them.
    EXPECT_EQ(decodeIntoWith(fromHex("01 05 00 FA FF 68 65 6C"), dfDeflate, 2, DecoderPath::fast),
              fails("Cannot read further, at end of buffer"));
    EXPECT_EQ(decodeWith(first + first, dfGzip, DecoderPath::fast), fits("hellohello"));
    EXPECT_EQ(decodeWith(reachesBack, dfGzip, DecoderPath::fast), fails("Invalid buffer, unable to uncompress"));
}

// Fixed-code fields, most significant bit first for the codes.
void putFixedLiteral(TestBits& w, int literal) {
    if (literal < 144) w.putCode(0x30 + literal, 8);
    else w.putCode(0x190 + literal - 144, 9);
}

void putFixedMatch(TestBits& w, int lengthSymbol, uint32_t lengthExtra, int lengthExtraBits, int distanceSymbol,
                   uint32_t distanceExtra, int distanceExtraBits) {
    if (lengthSymbol < 280) w.putCode(lengthSymbol - 256, 7);
    else w.putCode(0xC0 + lengthSymbol - 280, 8);
    w.put(lengthExtra, lengthExtraBits);
    w.putCode(distanceSymbol, 5);
    w.put(distanceExtra, distanceExtraBits);
}

// A final fixed block: `prefix` as literals, then what `tail` writes, then
// the end-of-block code, then `junk` bytes after the stream (never read, but
// they keep the decoder away from the end of its input).
template <class Tail>
std::string fixedStream(const std::string& prefix, Tail tail, int junk) {
    TestBits w;
    w.put(1, 1);
    w.put(1, 2);
    for (unsigned char c : prefix) putFixedLiteral(w, c);
    tail(w);
    w.putCode(0, 7);
    return w.bytes + std::string(static_cast<size_t>(junk), '\xFF');
}

// A final dynamic block in which 'o' and the end of block have 15-bit codes;
// `cutBytes` bytes are cut off the end of the stream.
std::string longCodeStream(const std::string& text, int cutBytes) {
    std::vector<uint8_t> lengths(257, 0);
    for (int i = 0; i < 14; ++i) lengths['a' + i] = static_cast<uint8_t>(i + 1);
    lengths['o'] = 15;
    lengths[256] = 15;
    TestBits w;
    w.put(1, 1);
    w.put(2, 2);
    testing::putDynamicCodeLengths(w, lengths, {0});
    const auto codes = testing::canonicalCodes(lengths);
    for (unsigned char c : text) w.putCode(codes[c], lengths[c]);
    w.putCode(codes[256], 15);
    return w.bytes.substr(0, w.bytes.size() - static_cast<size_t>(cutBytes));
}

// Literals 'x' and 'y' and the end of block have 2-bit codes; the fourth
// 2-bit pattern is free.
std::string incompleteCodeStream(int literals, bool freePattern, int junk) {
    std::vector<uint8_t> lengths(257, 0);
    lengths['x'] = 2;
    lengths['y'] = 2;
    lengths[256] = 2;
    TestBits w;
    w.put(1, 1);
    w.put(2, 2);
    testing::putDynamicCodeLengths(w, lengths, {0});
    const auto codes = testing::canonicalCodes(lengths);
    for (int i = 0; i < literals; ++i) w.putCode(codes[i % 3 == 0 ? 'x' : 'y'], 2);
    w.putCode(freePattern ? 3 : codes[256], 2);
    return w.bytes + std::string(static_cast<size_t>(junk), '\0');
}

struct HandOverCase {
    std::string name;
    std::string input;
    Outcome expected;
};

std::vector<HandOverCase> handOverCases() {
    const std::string text(300, 'a');
    std::string abc;
    for (int i = 0; i < 600; ++i) abc.push_back(static_cast<char>('a' + i % 26));
    std::vector<HandOverCase> cases;
    // A match from exactly as far back as the output reaches, and from one
    // byte further, deep inside the input and near its end.
    for (int junk : {0, 200}) {
        const std::string j = " junk " + std::to_string(junk);
        // Distance code 17 is 385 + 7 extra bits.
        cases.push_back({"distance to the first byte" + j,
                         fixedStream(abc.substr(0, 400), [](TestBits& w) { putFixedMatch(w, 257, 0, 0, 17, 15, 7); }, junk),
                         fits(abc.substr(0, 400) + abc.substr(0, 3))});
        cases.push_back({"distance one beyond the output" + j,
                         fixedStream(abc.substr(0, 400), [](TestBits& w) { putFixedMatch(w, 257, 0, 0, 17, 16, 7); }, junk),
                         fails("Invalid buffer, unable to uncompress")});
        cases.push_back({"fixed distance code 30" + j,
                         fixedStream(text, [](TestBits& w) { putFixedMatch(w, 257, 0, 0, 30, 0, 0); }, junk),
                         fails("Invalid buffer, unable to uncompress")});
        cases.push_back({"fixed length symbol 286" + j,
                         fixedStream(text, [](TestBits& w) { w.putCode(0xC6, 8); }, junk),
                         fails("Invalid buffer, unable to uncompress")});
        cases.push_back({"incomplete code, free pattern met" + j, incompleteCodeStream(500, true, junk),
                         fails("Invalid buffer, unable to uncompress")});
        // 258 bytes at distance 1, the longest match, as the last symbol.
        cases.push_back({"long match at the end" + j,
                         fixedStream(text, [](TestBits& w) { putFixedMatch(w, 285, 0, 0, 0, 0, 0); }, junk),
                         fits(std::string(558, 'a'))});
    }
    std::string incomplete;
    for (int i = 0; i < 500; ++i) incomplete.push_back(i % 3 == 0 ? 'x' : 'y');
    cases.push_back({"incomplete code, only assigned patterns", incompleteCodeStream(500, false, 0), fits(incomplete)});
    const std::string longText = "abcdefghijklmnoonmlkjihgfedcba" + std::string(40, 'o') + "ab";
    cases.push_back({"long codes up to the end of the input", longCodeStream(longText, 0), fits(longText)});
    for (int cut : {1, 2})
        cases.push_back({"long code cut by " + std::to_string(cut) + " bytes", longCodeStream(longText, cut),
                         fails("Cannot read further, at end of buffer")});
    cases.push_back({"fixed block cut short", fixedStream(text, [](TestBits& w) { putFixedMatch(w, 285, 0, 0, 0, 0, 0); }, 0).substr(0, 290),
                     fails("Cannot read further, at end of buffer")});
    return cases;
}

TEST(DecoderPaths, FastLoopHandsOverExactlyAtEachEdge) {
    for (const HandOverCase& c : handOverCases()) {
        SCOPED_TRACE(c.name);
        for (auto path : {DecoderPath::fast, DecoderPath::genericOnly}) {
            EXPECT_EQ(decodeWith(c.input, dfDeflate, path), c.expected);
            if (!c.expected.error.empty()) continue;
            // The output's end as the edge: the last symbol ends exactly at
            // capacity, or one byte beyond it.
            const auto size = static_cast<int64_t>(c.expected.bytes.size());
            EXPECT_EQ(decodeIntoWith(c.input, dfDeflate, size, path), c.expected);
            EXPECT_EQ(decodeIntoWith(c.input, dfDeflate, size - 1, path), fails("Output buffer too small"));
        }
    }
}

// Every capacity around the end of a stream that ends in long matches, so
// that the fast loop's room margin falls at every offset of a symbol.
TEST(DecoderPaths, EveryCapacityNearTheEndGivesAllOrTooSmall) {
    const std::string text = testing::textLike(3000) + std::string(2000, 'z') + testing::textLike(500, 3);
    const std::string packed = compress(text, 6, dfDeflate) + std::string(100, '\0');
    const auto size = static_cast<int64_t>(text.size());
    for (int64_t capacity = size - 700; capacity <= size + 2; ++capacity) {
        for (auto path : {DecoderPath::fast, DecoderPath::genericOnly}) {
            const Outcome o = decodeIntoWith(packed, dfDeflate, capacity, path);
            ASSERT_EQ(o, capacity >= size ? fits(text) : fails("Output buffer too small")) << "capacity " << capacity;
        }
    }
}

// A window that hands everything but its last 32 KiB to a sink whenever the
// decoder asks for room, as a streaming owner of the target would: the
// loops must pick up the moved write position, and matches must still reach
// exactly as far back as before.
struct SlidingWindow {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(historyKept + 65535 + 1024);
    std::string sink;
    int64_t slides = 0;
};

void slide(OutputTarget& t, int64_t needed, int64_t) {
    auto& w = *static_cast<SlidingWindow*>(t.owner);
    const int64_t history = historyLength(t);
    const int64_t kept = std::min(history, historyKept);
    w.sink.append(reinterpret_cast<const char*>(t.start), static_cast<size_t>(history - kept));
    std::memmove(t.start, t.pos - kept, static_cast<size_t>(kept));
    t.pos = t.start + kept;
    t.end = t.start + w.buffer.size();
    ++w.slides;
    if (roomLeft(t) < needed) throw BrovikError("Output buffer too small");
}

std::string inflateThroughWindow(const std::string& in, DecoderPath path, int64_t& slides) {
    SlidingWindow w;
    OutputTarget t{w.buffer.data(), w.buffer.data(), w.buffer.data() + w.buffer.size(), slide, &w};
    inflate(t, bytesOf(in), static_cast<int64_t>(in.size()), 0, path);
    w.sink.append(reinterpret_cast<const char*>(t.start), static_cast<size_t>(historyLength(t)));
    slides = w.slides;
    return w.sink;
}

TEST(OutputTarget, ASlidingWindowGivesTheBytesOfAGrowingResult) {
    // Text whose matches reach far back, random stretches, and a long run.
    const std::string text = testing::textLike(400000) + testing::randomBytes(70000) + std::string(100000, 'r') +
                             testing::textLike(300000, 9);
    for (int64_t level : {0, 1, 6, 9}) {
        const std::string packed = compress(text, level, dfDeflate);
        for (auto path : {DecoderPath::fast, DecoderPath::genericOnly}) {
            SCOPED_TRACE("level " + std::to_string(level));
            int64_t slides = 0;
            ASSERT_EQ(inflateThroughWindow(packed, path, slides), text);
            EXPECT_GT(slides, 5);
        }
    }
    // A distance beyond the output still fails through such a window.
    int64_t slides = 0;
    EXPECT_EQ(testing::messageOf([&] { inflateThroughWindow(fromHex("4B 04 42 00"), DecoderPath::fast, slides); }),
              "Invalid buffer, unable to uncompress");
}

}  // namespace
}  // namespace brovik
