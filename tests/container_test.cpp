/*
 * Pins down the zlib and gzip framing around DEFLATE data: which headers and trailers uncompress
 * accepts, the exact message for those it refuses, and which check fires first when several would
 * fail. Inputs are either hand-written hex or members produced by the real zlib, often with one
 * byte altered by withByte. Refusals are gathered in FailureCase tables that a loop feeds through
 * errorOf. Later tests fix the bytes compress writes around its data, its argument checks, and the
 * agreement of the overloads with each other.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::fromHex;

// The uncompressed result is dropped; only the error text matters here, and it is compared in
// full, so rewording a library message breaks these tests.
std::string errorOf(const std::string& in, CompressedDataFormat format) {
    return testing::messageOf([&] { uncompress(in, format); });
}

// One refused input. The input is a std::string because it may hold zero bytes, while name and
// message are literals; name serves only to label a failing case.
struct FailureCase {
    const char* name;
    std::string input;
    CompressedDataFormat format;
    const char* message;
};

// A gzip member of `content` written by the real zlib, with optional header fields.
std::string zlibGzip(const std::string& content, const char* name = nullptr, const char* comment = nullptr,
                     bool headerCrc = false, bool text = false, const std::string* extra = nullptr) {
    // Value-initialised, so a field left alone stays zero. zlib takes a null pointer to mean that
    // the optional field is absent and leaves its flag bit clear.
    gz_header header{};
    // A null extra means no extra field, while an empty string still gives a non-null pointer, so
    // zlib sets the flag and writes a length of zero.
    if (extra != nullptr) {
        // gz_header has non-const pointers, hence the casts. It stores no copy, so the strings
        // must stay alive until zlibDeflate returns.
        header.extra = reinterpret_cast<Bytef*>(const_cast<char*>(extra->data()));
        header.extra_len = static_cast<uInt>(extra->size());
    }
    header.text = text;
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment));
    header.hcrc = headerCrc;
    header.os = 3;
    // 31 is zlib's window setting of 15 bits plus 16, which asks for a gzip wrapper; a gz_header
    // is usable only with that wrapper.
    return testing::zlibDeflate(content, 6, 31, Z_DEFAULT_STRATEGY, &header);
}

// Takes the string by value, so the caller's copy stays intact and calls can be nested to alter
// two bytes. The index must be below the size, as nothing checks it.
std::string withByte(std::string s, size_t index, uint8_t value) {
    s[index] = static_cast<char>(value);
    return s;
}

// A two-byte header, the final empty fixed block 03 00, and the Adler-32 of nothing, which is 1,
// stored high byte first.
const std::string emptyZlib = fromHex("78 01 03 00 00 00 00 01");
// The ten header bytes, one final empty fixed block and the trailer of nothing.
const std::string emptyGzip = fromHex("1F 8B 08 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00");

TEST(Detect, RecognisesZlibAndGzipOnly) {
    EXPECT_EQ(uncompress(emptyZlib), "");
    EXPECT_EQ(uncompress(emptyGzip), "");
    EXPECT_EQ(uncompress(zlibGzip("payload")), "payload");
    // "hello" as a bare fixed-Huffman block. It decodes when the format is named, and the same
    // bytes are refused under dfDetect in the table below.
    const std::string raw = fromHex("CB 48 CD C9 C9 07 00");
    EXPECT_EQ(uncompress(raw, dfDeflate), "hello");

    // 4 + 15 = 19 bytes, one more than the 18-byte case, so the flag 0x20 is the reason for the
    // refusal and not the length.
    const std::string gzip19 = fromHex("1F 8B 08 20") + std::string(15, '\0');
    // 0x7820 is 31 * 992, so the header check passes, and bit 0x20 of the second byte announces a
    // preset dictionary. At 7 bytes it is just long enough to be detected.
    const std::string preset = fromHex("78 20 00 00 00 00 00");
    const FailureCase cases[] = {
        {"raw DEFLATE is never guessed", raw, dfDetect, "Unable to detect compressed data format"},
        {"18-byte gzip member", emptyGzip.substr(0, 18), dfDetect, "Unable to detect compressed data format"},
        {"reserved gzip flag", gzip19, dfDetect, "Unable to detect compressed data format"},
        {"reserved gzip flag, told gzip", gzip19, dfGzip, "Reserved flag bits set"},
        {"gzip ID2 wrong, zlib not tried", fromHex("1F 8C") + std::string(17, '\0'), dfDetect,
         "Unable to detect compressed data format"},
        {"preset dictionary is recognised as zlib", preset, dfDetect, "Preset dictionary is not yet supported"},
        {"format value outside the enumeration", emptyZlib, static_cast<CompressedDataFormat>(7),
         "Unable to detect compressed data format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.input, c.format), c.message);
    }
    // The header 78 01 is complete from length 2 on, yet detection still refuses anything up to 6
    // bytes.
    for (size_t len = 0; len <= 6; ++len) {
        SCOPED_TRACE(len);
        EXPECT_EQ(errorOf(emptyZlib.substr(0, len), dfDetect), "Unable to detect compressed data format");
    }
}

TEST(Zlib, HeaderAndTrailerChecks) {
    // A valid empty block with its checksum. Put behind a two-byte header it leaves the header as
    // the only possible cause of an error.
    const std::string body = fromHex("03 00 00 00 00 01");
    // Several headers break more than one rule, to fix the order of the checks. 0x8801 leaves 4
    // when divided by 31 and 0x7701 leaves 23, yet the messages name the window size and the
    // method. In the last case 07 sets the final bit with the reserved block type 3, which is
    // reported before any checksum.
    const FailureCase cases[] = {
        {"wrong checksum", fromHex("78 01 03 00 00 00 00 02"), dfZlib, "Checksum verification failed"},
        {"five bytes", fromHex("78 01 03 00 00"), dfZlib, "Invalid buffer, unable to uncompress"},
        // The checksum is the four bytes right after the final block: fewer
        // is a cut stream, even where the block's last bytes would make up
        // the difference, and any byte between is read as a wrong checksum.
        {"two bytes after the final block", fromHex("78 01 03 00 00 01"), dfZlib,
         "Invalid buffer, unable to uncompress"},
        {"\"a\" without its checksum's first byte", fromHex("78 9c 4b 04 00 62 00 62"), dfZlib,
         "Invalid buffer, unable to uncompress"},
        {"empty stream one byte short", fromHex("78 9c 03 00 00 00 01"), dfZlib,
         "Invalid buffer, unable to uncompress"},
        {"a byte between the stream and its checksum", fromHex("78 9c 03 00 ff 00 00 00 01"), dfZlib,
         "Checksum verification failed"},
        {"method 7", fromHex("77 01") + body, dfZlib, "Unsupported compression method"},
        {"CINFO 8 is tested before the header check", fromHex("88 01") + body, dfZlib, "Invalid compression info"},
        {"header check", fromHex("78 00") + body, dfZlib, "Invalid header"},
        {"preset dictionary", fromHex("78 20") + body, dfZlib, "Preset dictionary is not yet supported"},
        {"trailing bytes", emptyZlib + "xyz", dfZlib, "Checksum verification failed"},
        {"decoder errors come first", fromHex("78 01 07 00 00 00 01"), dfZlib, "Invalid block header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.input, c.format), c.message);
    }
    // Valid headers other than the writer's 78 01: each is a multiple of 31, for example 0x789C =
    // 31 * 996. They carry different level hints, and 68 declares a 16 KB window instead of 32 KB.
    for (const char* header : {"78 9C", "78 DA", "78 5E", "68 81"}) {
        SCOPED_TRACE(header);
        EXPECT_EQ(uncompress(fromHex(header) + body, dfZlib), "");
        EXPECT_EQ(uncompress(fromHex(header) + body, dfDetect), "");
    }
}

TEST(Zlib, WriterFraming) {
    const std::string empty = compress(std::string(), levelDefault, dfZlib);
    EXPECT_EQ(empty.substr(0, 2), fromHex("78 01"));
    EXPECT_EQ(empty.substr(empty.size() - 4), fromHex("00 00 00 01"));
    const std::string abc = compress(std::string("abc"), 6, dfZlib);
    // Adler-32 of "abc": the low sum is 1 + 97 + 98 + 99 = 295 = 0x0127, the high sum is 98 + 196
    // + 295 = 589 = 0x024D, and the high half comes first.
    EXPECT_EQ(abc.substr(abc.size() - 4), fromHex("02 4D 01 27"));
}

TEST(Gzip, HeaderChecks) {
    const std::string member = zlibGzip("some content for the header tests");
    // Flag 0x08 promises a name. Overwriting everything after the ten fixed bytes, trailer
    // included, leaves no zero byte to end it, so the search must stop at the end of the buffer.
    std::string nameWithoutEnd = withByte(emptyGzip, 3, 0x08);
    for (size_t i = 10; i < nameWithoutEnd.size(); ++i) nameWithoutEnd[i] = 'n';
    // The FEXTRA inputs are 10 + 2 + 8 = 20 bytes, with the length stored low byte first. 09 00
    // claims 9 bytes where 8 remain; 08 00 fits exactly but leaves nothing for the DEFLATE data
    // and trailer. Flag 0x24 combines the reserved bit 0x20 with FEXTRA's 0x04.
    const FailureCase cases[] = {
        {"17 bytes", std::string(17, '\x1F'), dfGzip, "Invalid buffer, unable to uncompress"},
        {"18 bytes, no room for data", emptyGzip.substr(0, 18), dfGzip, "Invalid buffer, unable to uncompress"},
        {"ID2", withByte(member, 1, 0x8C), dfGzip, "Failed gzip identification values check"},
        {"ID1", withByte(member, 0, 0x1E), dfGzip, "Failed gzip identification values check"},
        {"CM 7", withByte(member, 2, 7), dfGzip, "Unsupported compression method"},
        {"FLG 0x20", withByte(member, 3, 0x20), dfGzip, "Reserved flag bits set"},
        {"reserved bits are tested before FEXTRA", withByte(member, 3, 0x24), dfGzip, "Reserved flag bits set"},
        {"FEXTRA longer than the buffer", fromHex("1F 8B 08 04 00 00 00 00 00 00 FF FF") + "12345678", dfGzip,
         "Invalid buffer, unable to uncompress"},
        {"FEXTRA ending one byte past the buffer", fromHex("1F 8B 08 04 00 00 00 00 00 00 09 00") + "12345678",
         dfGzip, "Invalid buffer, unable to uncompress"},
        {"FEXTRA filling the buffer, no room for data", fromHex("1F 8B 08 04 00 00 00 00 00 00 08 00") + "12345678",
         dfGzip, "Invalid buffer, unable to uncompress"},
        {"FNAME without its zero byte", nameWithoutEnd, dfGzip, "Invalid buffer, unable to uncompress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.input, c.format), c.message);
    }
}

TEST(Gzip, OptionalHeaderFieldsAreSkipped) {
    const std::string content = "content behind optional fields";
    // Only the text flag is set; it adds no bytes to the header and must not change the result.
    EXPECT_EQ(uncompress(zlibGzip(content, nullptr, nullptr, false, true)), content);
    std::string all = zlibGzip(content, "name.txt", "a comment", true);
    // 0x1A = 0x02 (header CRC) + 0x08 (name) + 0x10 (comment). The offset computed below holds
    // only if exactly these fields are present.
    ASSERT_EQ(static_cast<uint8_t>(all[3]), 0x1A);
    EXPECT_EQ(uncompress(all), content);
    // The header CRC16 sits right before the DEFLATE data; a wrong one is not checked.
    const size_t crc16 = 10 + sizeof "name.txt" + sizeof "a comment";
    // sizeof counts each terminating zero, so the offset is 10 + 9 + 10 = 29. Inverting the byte
    // guarantees that it differs from the right value.
    all[crc16] = static_cast<char>(~all[crc16]);
    EXPECT_EQ(uncompress(all, dfGzip), content);

    // The extra field (BGZF's, or empty) comes before the name and is skipped by its length.
    const std::string bgzfExtra = fromHex("42 43 02 00 1B 00");
    const std::string none;
    for (const std::string* extra : {&bgzfExtra, &none}) {
        SCOPED_TRACE(extra->size());
        const std::string withExtra = zlibGzip(content, "name.txt", "a comment", true, false, extra);
        // The earlier 0x1A plus 0x04 for the extra field, which must be set for the empty one too.
        ASSERT_EQ(static_cast<uint8_t>(withExtra[3]), 0x1E);
        EXPECT_EQ(uncompress(withExtra), content);
        // The second member carries an extra field but no name, comment or header CRC, so its
        // header has to be parsed afresh from its own flags.
        EXPECT_EQ(uncompress(withExtra + zlibGzip(content, nullptr, nullptr, false, false, extra)), content + content);
    }
}

TEST(Gzip, TrailerChecks) {
    // The last eight bytes are the CRC-32 and then the size, each low byte first, hence the
    // offsets n - 8 and n - 4 below. Flipping one bit always makes a value wrong. Cutting 3 bytes
    // leaves a partial trailer; cutting 10 takes the whole trailer and 2 bytes of DEFLATE data, so
    // the decoder itself runs out.
    const std::string member = zlibGzip("trailer checks");
    const size_t n = member.size();
    const FailureCase cases[] = {
        {"CRC-32", withByte(member, n - 8, member[n - 8] ^ 1), dfGzip, "Checksum verification failed"},
        {"ISIZE", withByte(member, n - 4, member[n - 4] ^ 1), dfGzip, "Size verification failed"},
        {"both: the CRC is tested first", withByte(withByte(member, n - 8, member[n - 8] ^ 1), n - 4, 0), dfGzip,
         "Checksum verification failed"},
        {"trailer cut short", member.substr(0, n - 3), dfGzip, "Invalid buffer, unable to uncompress"},
        {"DEFLATE data cut short", member.substr(0, n - 10), dfGzip, "Cannot read further, at end of buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.input, c.format), c.message);
    }
}

TEST(Gzip, ConcatenatedMembersAreReadWhole) {
    const std::string first = zlibGzip("first member\n");
    const std::string second = zlibGzip("second member\n", "b.txt");
    EXPECT_EQ(uncompress(first + first), "first member\nfirst member\n");
    EXPECT_EQ(uncompress(first + second + first), "first member\nsecond member\nfirst member\n");
    // Empty members add nothing to the output and do not end the reading, whether first or last.
    EXPECT_EQ(uncompress(emptyGzip + first + emptyGzip), "first member\n");

    // Bytes after the last member must form a valid member themselves.
    EXPECT_EQ(errorOf(first + std::string(2, '\0'), dfGzip), "Invalid buffer, unable to uncompress");
    // Thirty zero bytes are long enough for a member, so the identification bytes are what fails,
    // unlike the two bytes above, which are refused for their length.
    EXPECT_EQ(errorOf(first + std::string(30, '\0'), dfGzip), "Failed gzip identification values check");
    // The last byte is the top byte of the size, so 14 becomes 0x0900000E. The valid first member
    // does not save the call.
    EXPECT_EQ(errorOf(first + withByte(second, second.size() - 1, 9), dfGzip), "Size verification failed");
}

TEST(Gzip, WriterFraming) {
    // Ten header bytes with a zero time, a final stored block of length 0 with its complement FF
    // FF, then a zero CRC-32 and size: 10 + 5 + 8 = 23 bytes.
    EXPECT_EQ(compress(std::string(), levelDefault, dfGzip),
              fromHex("1F 8B 08 00 00 00 00 00 00 00 01 00 00 FF FF 00 00 00 00 00 00 00 00"));
    const std::string digits = compress(std::string("123456789"), 6, dfGzip);
    // The CRC-32 of the nine digits is 0xCBF43926, written low byte first and followed by the size
    // 9.
    EXPECT_EQ(digits.substr(digits.size() - 8), fromHex("26 39 F4 CB 09 00 00 00"));
}

TEST(Compress, RejectsDetectAndInvalidLevels) {
    // The range goes one past the valid levels -2 to 9 on both sides, showing that the format is
    // refused before the level is looked at.
    for (int64_t level = -3; level <= 10; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(testing::messageOf([&] { compress(std::string(), level, dfDetect); }),
                  "Invalid data format dfDetect");
    }
    for (auto format : {dfZlib, dfGzip, dfDeflate}) {
        for (int64_t level : {int64_t{10}, int64_t{-3}}) {
            EXPECT_EQ(testing::messageOf([&] { compress(std::string("x"), level, format); }),
                      "Invalid compression level " + std::to_string(level));
        }
    }
}

TEST(RawOverloads, NegativeLengthsAreRejected) {
    const uint8_t byte = 0x61;
    for (auto format : {dfZlib, dfGzip, dfDeflate}) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_EQ(testing::messageOf([&] { compress(&byte, -1, levelDefault, format); }), "Invalid buffer length");
    }
    // Every decoding entry point refuses a negative length before it reads
    // a byte: none of them may compute with it.
    uint8_t out[16];
    for (auto format : {dfDetect, dfZlib, dfGzip, dfDeflate}) {
        SCOPED_TRACE(static_cast<int>(format));
        // The minimum value is included because negating it, or subtracting from it, overflows
        // int64_t.
        for (int64_t len : {int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
            // std::function gives the differently typed lambdas one element type. They capture len
            // and format by reference, so they must be called within this iteration.
            const std::function<void()> calls[] = {
                [&] { uncompress(&byte, len, format); },
                [&] { uncompress(&byte, len, format, UncompressOptions{}); },
                [&] { uncompressInto(&byte, len, format, out, sizeof out); },
                [&] { uncompressStream(&byte, len, format, [](const uint8_t*, int64_t) {}); },
                [&] { Decompressor(format).write(&byte, len, [](const uint8_t*, int64_t) {}); },
            };
            for (const auto& call : calls) {
                EXPECT_EQ(testing::messageOf(call), "Invalid buffer length");
                EXPECT_EQ(testing::codeOf(call), ErrorCode::invalidArgument);
            }
        }
    }
}

TEST(Compress, RoundTripsAtEveryLevelAndFormatThroughEveryOverload) {
    // Covers no data, a single byte, compressible text, random bytes that hardly shrink, and a
    // long run followed by text.
    const std::string inputs[] = {"", "a", testing::textLike(5000), testing::randomBytes(3000),
                                  std::string(1000, 'z') + testing::textLike(3000)};
    for (const auto& input : inputs) {
        const std::vector<uint8_t> asVector(input.begin(), input.end());
        for (int64_t level = -2; level <= 9; ++level) {
            for (auto format : {dfZlib, dfGzip, dfDeflate}) {
                SCOPED_TRACE("size " + std::to_string(input.size()) + " level " + std::to_string(level) +
                             " format " + std::to_string(format));
                const std::string packed = compress(input, level, format);
                const std::vector<uint8_t> packedVector = compress(asVector, level, format);
                // The overloads must agree byte for byte, not merely decode to the same input.
                ASSERT_EQ(std::string(packedVector.begin(), packedVector.end()), packed);
                ASSERT_EQ(compress(std::string_view(input), level, format), packed);
                ASSERT_EQ(compress(std::span<const uint8_t>(asVector), level, format), packedVector);
                ASSERT_EQ(uncompress(packed, format), input);
                ASSERT_EQ(uncompress(packedVector, format), asVector);
                ASSERT_EQ(uncompress(std::string_view(packed), format), input);
                ASSERT_EQ(uncompress(std::span<const uint8_t>(packedVector), format), asVector);
                // Raw DEFLATE is left out because a call without a format cannot recognise it.
                if (format != dfDeflate) {
                    ASSERT_EQ(uncompress(packed), input);
                    ASSERT_EQ(uncompress(std::string_view(packed)), input);
                }
            }
        }
    }
}

}  // namespace
}  // namespace brovik
