// Error codes: each kind of failure carries its own code beside its
// unchanged message, and a BrovikError made from a message alone finds the
// code the library gives that message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "brovik.h"
#include "brovik/errors.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::codeOf;
using testing::fromHex;
using testing::messageOf;

// Drives the library into its failures and checks both the message and the error code that reach
// the caller. Damaged streams and bad compression arguments sit in tables of rows, and a loop
// hands each row's call to messageOf and to codeOf. The later tests work without compressed data:
// they build a BrovikError from a text, or raise the entries of errors::table directly. What ties
// them together is the table's order, because a text listed twice resolves to its first entry.
struct ErrorCase {
    const char* name;
    // Held as std::string because the streams contain zero bytes, which would cut a character
    // pointer short.
    std::string input;
    CompressedDataFormat format;
    const char* message;
    // Checked apart from the message because the text does not settle it: "Invalid buffer, unable
    // to uncompress" is expected with truncatedInput in some rows and with badBlockData in others.
    ErrorCode code;
};

TEST(ErrorCodes, EachKindOfDecodingFailure) {
    const std::string gzipMember = compress(std::string("some text for the error codes"), 6, dfGzip);
    const std::string zlibStream = compress(std::string("some text for the error codes"), 6, dfZlib);
    // Takes the string by value, so each damaged row starts from an intact stream. The position
    // must lie inside the string.
    auto withByte = [](std::string s, size_t at, char value) {
        s[at] = value;
        return s;
    };
    // The gzip trailer is the last 8 bytes: CRC-32 at gzipEnd - 8, then ISIZE at gzipEnd - 4, both
    // little-endian. The text has 29 bytes, so the top byte of ISIZE, at gzipEnd - 1, is 0;
    // setting it to 1 claims 29 + 2^24 bytes while the CRC still matches.
    const size_t gzipEnd = gzipMember.size();
    // Some rows also fix which check wins. A zlib header passes its check when its two bytes, read
    // big-endian, are a multiple of 31. 0x7701 leaves 23 and 0x8801 leaves 4, so both fail it, yet
    // the method and CINFO errors are expected instead. 0x7800 leaves 30 and has nothing else
    // wrong, so it gets "Invalid header". 0x7820 is 31 * 992, so only its dictionary flag is left
    // to object to. In the stored block, LEN 5 needs NLEN FA FF, and FB FF is one off.
    const ErrorCase cases[] = {
        {"zlib of five bytes", fromHex("78 01 03 00 00"), dfZlib, "Invalid buffer, unable to uncompress",
         ErrorCode::truncatedInput},
        {"gzip of 17 bytes", std::string(17, '\x1F'), dfGzip, "Invalid buffer, unable to uncompress",
         ErrorCode::truncatedInput},
        {"gzip cut in its trailer", gzipMember.substr(0, gzipMember.size() - 3), dfGzip,
         "Invalid buffer, unable to uncompress", ErrorCode::truncatedInput},
        {"fixed block cut short", fromHex("CB 48 CD C9 C9 57 28 CF 2F CA 49 51 C8 40"), dfDeflate,
         "Cannot read further, at end of buffer", ErrorCode::truncatedInput},
        {"empty raw stream", "", dfDeflate, "Invalid buffer, unable to uncompress", ErrorCode::truncatedInput},
        {"stream ends after a non-final block", fromHex("00 00 00 FF FF"), dfDeflate,
         "Invalid buffer, unable to uncompress", ErrorCode::truncatedInput},
        {"stored LEN/NLEN mismatch", fromHex("01 05 00 FB FF 68 65 6C 6C 6F"), dfDeflate,
         "Invalid buffer, unable to uncompress", ErrorCode::badBlockData},
        {"distance beyond the output", fromHex("4B 04 42 00"), dfDeflate, "Invalid buffer, unable to uncompress",
         ErrorCode::badBlockData},
        {"unassigned code length code", fromHex("05 00 80 20 00 00 00 00 00 00 00 00"), dfDeflate,
         "Invalid symbol", ErrorCode::badBlockData},
        {"block type 3", fromHex("07"), dfDeflate, "Invalid block header", ErrorCode::badBlockData},
        {"not zlib or gzip", "plain text, not compressed", dfDetect, "Unable to detect compressed data format",
         ErrorCode::badHeader},
        {"zlib header check", fromHex("78 00 03 00 00 00 00 01"), dfZlib, "Invalid header", ErrorCode::badHeader},
        {"zlib method 7", fromHex("77 01 03 00 00 00 00 01"), dfZlib, "Unsupported compression method",
         ErrorCode::badHeader},
        {"zlib CINFO 8", fromHex("88 01 03 00 00 00 00 01"), dfZlib, "Invalid compression info",
         ErrorCode::badHeader},
        {"gzip ID1", withByte(gzipMember, 0, 0x1E), dfGzip, "Failed gzip identification values check",
         ErrorCode::badHeader},
        {"gzip reserved flag", withByte(gzipMember, 3, 0x20), dfGzip,
         "Reserved flag bits set", ErrorCode::badHeader},
        {"zlib preset dictionary", fromHex("78 20 03 00 00 00 00 01"), dfZlib,
         "Preset dictionary is not yet supported", ErrorCode::unsupported},
        {"gzip FEXTRA longer than the buffer", fromHex("1F 8B 08 04 00 00 00 00 00 00 FF FF") + "12345678", dfGzip,
         "Invalid buffer, unable to uncompress", ErrorCode::truncatedInput},
        {"gzip CRC-32", withByte(gzipMember, gzipEnd - 8, ~gzipMember[gzipEnd - 8]), dfGzip, "Checksum verification failed", ErrorCode::badChecksum},
        {"gzip ISIZE", withByte(gzipMember, gzipEnd - 1, 1), dfGzip, "Size verification failed", ErrorCode::badChecksum},
        {"zlib Adler-32", withByte(zlibStream, zlibStream.size() - 1, ~zlibStream.back()), dfZlib, "Checksum verification failed", ErrorCode::badChecksum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs twice, once for the message and once for the code, so it must fail the same way
        // both times.
        auto call = [&] { uncompress(c.input, c.format); };
        EXPECT_EQ(messageOf(call), c.message);
        EXPECT_EQ(codeOf(call), c.code);
    }
}

TEST(ErrorCodes, BadArgumentsToCompress) {
    const std::string data = "abc";
    // The pointer form takes a signed length, which lets the rows below pass a negative one; a
    // std::string cannot express that.
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    struct Case {
        const char* message;
        // std::function gives the differently typed lambdas one type, so they fit in one array.
        // They capture data and p by reference, and both outlive the loop.
        std::function<void()> call;
    };
    const Case cases[] = {
        {"Invalid compression level 10", [&] { compress(data, 10, dfGzip); }},
        {"Invalid compression level -3", [&] { compress(data, -3, dfZlib); }},
        {"Invalid data format dfDetect", [&] { compress(data, 6, dfDetect); }},
        // Every value that is not one of the three formats is named so.
        {"Invalid data format dfDetect", [&] { compress(data, 6, CompressedDataFormat(7)); }},
        {"Invalid data format dfDetect", [&] { compress(data, 6, CompressedDataFormat(4), CompressOptions{2}); }},
        {"Invalid data format dfDetect", [&] { compressBound(3, 6, CompressedDataFormat(255)); }},
        {"Invalid data format dfDetect", [&] { Compressor(6, CompressedDataFormat(7)); }},
        // A negative length, the same at every entry point.
        {"Invalid buffer length", [&] { compress(p, -1, 6, dfGzip); }},
        {"Invalid buffer length", [&] { compress(p, INT64_MIN, 6, dfDeflate); }},
        {"Invalid buffer length", [&] { compress(p, -1, 6, dfZlib, CompressOptions{4}); }},
        {"Invalid buffer length", [&] { compressBound(-1, 6, dfGzip); }},
        {"Invalid buffer length",
         [&] {
             Compressor compressor(1, dfGzip, CompressOptions{2});
             std::string out;
             // The constructor arguments are valid, so the length error has to come from this
             // write.
             compressor.write(p, INT64_MIN, out);
         }},
        {"Invalid thread count", [&] { compress(data, 6, dfGzip, CompressOptions{-1}); }},
        {"Compression already finished",
         [&] {
             // Built inside the lambda because the call runs twice: a shared Compressor would
             // already be finished on the second run, and finish itself could then be what fails.
             Compressor compressor;
             std::string out;
             compressor.finish(out);
             compressor.write(data, out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(messageOf(c.call), c.message);
        // Case has no code field because one code is expected for all the rows.
        EXPECT_EQ(codeOf(c.call), ErrorCode::invalidArgument);
    }
}

// Code written against the message alone (throw BrovikError("...")) gets
// the code the table gives that message.
TEST(ErrorCodes, MessageAloneFindsItsCode) {
    // The rows mark the edges of the lookup. "Invalid compression level 12" matches by its prefix
    // plus a level, while the bare prefix does not. An added "!" also breaks the match, and a text
    // that matches nothing becomes internal.
    const std::pair<const char*, ErrorCode> cases[] = {
        {"Output buffer too small", ErrorCode::outputTooSmall},
        {"Uncompressed data exceeds the size limit", ErrorCode::sizeLimit},
        {"Invalid size limit", ErrorCode::invalidArgument},
        {"Out of memory", ErrorCode::outOfMemory},
        {"Invalid thread count", ErrorCode::invalidArgument},
        {"Invalid compression level 12", ErrorCode::invalidArgument},
        {"Checksum verification failed", ErrorCode::badChecksum},
        // A text listed under two kinds takes its first, the decoder's.
        {"Invalid buffer, unable to uncompress", ErrorCode::badBlockData},
        {"Invalid compression level ", ErrorCode::internal},  // the prefix without a level
        {"Checksum verification failed!", ErrorCode::internal},
        {"some text the library never raises", ErrorCode::internal},
    };
    for (const auto& [message, code] : cases) {
        SCOPED_TRACE(message);
        // The braces matter: with parentheses this line would declare a function taking a
        // std::string named message.
        const BrovikError fromString{std::string(message)};
        const BrovikError fromChars{message};
        EXPECT_EQ(fromString.code(), code);
        EXPECT_EQ(fromChars.code(), code);
        // Compares characters, since what() returns a pointer that need not equal the one passed
        // in.
        EXPECT_STREQ(fromChars.what(), message);
    }
}

// Every table entry raises its own text and code, and a message alone finds
// that code unless an earlier entry shares the text.
TEST(ErrorCodes, TableEntriesRaiseTheirTextAndCode) {
    // Goes by index because the duplicate check below needs to know which entries come earlier.
    for (size_t i = 0; i < errors::table.size(); ++i) {
        const ErrorEntry& entry = errors::table[i];
        SCOPED_TRACE(entry.text);
        // Stands in for the variable end of a message, such as the level. It stays empty for the
        // other entries, so entry.text + detail is the full expected message either way.
        const std::string detail = entry.takesDetail ? "7" : "";
        auto call = [&] { entry.takesDetail ? raise(entry, detail) : raise(entry); };
        EXPECT_EQ(messageOf(call), entry.text + detail);
        EXPECT_EQ(codeOf(call), entry.code);
        bool shared = false;
        // Looks only at earlier entries, so the first of two equal texts still gets its lookup
        // checked and only the later one skips it. The later one has already shown above that
        // raise keeps its own code.
        for (size_t k = 0; k < i; ++k) shared |= std::string(errors::table[k].text) == entry.text;
        if (!shared) {
            // Includes the detail, because a prefix without one is not found and would give
            // internal.
            EXPECT_EQ(BrovikError(entry.text + detail).code(), entry.code);
        }
    }
}

}  // namespace
}  // namespace brovik
