#include "decode.h"

#include <algorithm>
#include <string>

#include "header.h"

namespace brovik::cli {

namespace {

// The one call into the library's decoder: decodes the stream at `src` (one
// gzip member when `singleMember`) and returns the input bytes it used.
int64_t decodeStream(const uint8_t* src, int64_t len, CompressedDataFormat format, const ByteSink& sink,
                     bool singleMember) {
    UncompressOptions options;
    options.singleMember = singleMember;
    return uncompressStream(src, len, format, sink, options).consumed;
}

// Where the zlib stream at `src` ends, its checksum included, found by
// decoding its DEFLATE data with nothing written; -1 when that fails.
int64_t zlibStreamEnd(const uint8_t* src, int64_t len) {
    constexpr int64_t zlibHeaderSize = 2;
    constexpr int64_t zlibChecksumSize = 4;
    if (len < zlibHeaderSize) return -1;
    try {
        const StreamResult deflate = uncompressStream(src + zlibHeaderSize, len - zlibHeaderSize, dfDeflate,
                                                      [](const uint8_t*, int64_t) {});
        return zlibHeaderSize + deflate.consumed + zlibChecksumSize;
    } catch (const BrovikError&) {
        return -1;
    }
}

bool allZero(const uint8_t* src, int64_t len) { return std::all_of(src, src + len, [](uint8_t b) { return b == 0; }); }

const char* nameOf(CompressedDataFormat format) { return format == dfZlib ? "zlib" : "deflate"; }

// `first` is the format asked for, so that the first member fails as
// uncompress would fail on it; the members after it are gzip.
Decoded decodeGzipMembers(const uint8_t* src, int64_t len, CompressedDataFormat first, const ByteSink& sink,
                          bool passThrough) {
    Decoded decoded;
    int64_t pos = decodeStream(src, len, first, sink, true);
    for (decoded.members = 1; pos < len && startsLikeGzip(src + pos, len - pos); ++decoded.members)
        pos += decodeStream(src + pos, len - pos, dfGzip, sink, true);
    if (pos == len) return decoded;
    if (passThrough) sink(src + pos, len - pos);
    else decoded.trailingData = !allZero(src + pos, len - pos);
    return decoded;
}

}  // namespace

Decoded decodeData(const uint8_t* src, int64_t len, std::optional<CompressedDataFormat> format, const ByteSink& sink,
                   bool passThrough) {
    const CompressedDataFormat requested = format.value_or(dfDetect);
    CompressedDataFormat actual = requested;
    if (actual == dfDetect && startsLikeGzip(src, len)) actual = dfGzip;
    if (actual == dfDetect && startsLikeZlib(src, len)) actual = dfZlib;
    if (passThrough && (actual == dfDetect || (actual == dfGzip && !startsLikeGzip(src, len)))) {
        sink(src, len);
        return {};
    }
    if (actual == dfGzip) return decodeGzipMembers(src, len, requested, sink, passThrough);
    // Here the library raises its error for data it does not recognise.
    int64_t used = len;
    try {
        used = decodeStream(src, len, requested, sink, false);
    } catch (const BrovikError&) {
        // The library checks a zlib stream against the last four bytes, so
        // bytes after the stream show as a wrong checksum: say what it is.
        if (actual != dfZlib) throw;
        const int64_t end = zlibStreamEnd(src, len);
        if (end < 0 || end >= len) throw;
        used = end;
    }
    if (used < len)
        throw TrailingStreamData(std::to_string(len - used) + " bytes follow the " + nameOf(actual) +
                                 " stream, which only gzip files may have -- not decompressed");
    return {1, false};
}

}  // namespace brovik::cli
