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

uint32_t readLittleEndian32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool allZero(const uint8_t* src, int64_t len) { return std::all_of(src, src + len, [](uint8_t b) { return b == 0; }); }

const char* nameOf(CompressedDataFormat format) { return format == dfZlib ? "zlib" : "deflate"; }

// `first` is the format asked for, so that the first member fails as
// uncompress would fail on it; the members after it are gzip.
Decoded decodeGzipMembers(const uint8_t* src, int64_t len, CompressedDataFormat first, const ByteSink& sink,
                          bool passThrough) {
    Decoded decoded;
    const std::optional<MemberHeader> header = readGzipHeader(src, len);
    decoded.headerSize = header ? header->size : 0;
    const ByteSink counted = [&](const uint8_t* data, int64_t n) {
        decoded.lastMemberSize += n;
        sink(data, n);
    };
    int64_t pos = 0;
    for (CompressedDataFormat format = first; pos == 0 || (pos < len && startsLikeGzip(src + pos, len - pos));
         format = dfGzip) {
        decoded.lastMemberSize = 0;
        pos += decodeStream(src + pos, len - pos, format, counted, true);
        decoded.lastMemberCrc = readLittleEndian32(src + pos - 8);
        ++decoded.members;
    }
    if (pos == len) return decoded;
    if (passThrough) {
        sink(src + pos, len - pos);
        return decoded;
    }
    if (len - pos == 1 && src[pos] != 0) throw StrayByte();
    decoded.trailingData = !allZero(src + pos, len - pos);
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

namespace brovik::cli {

// For now the whole input is read before it is decoded.
Decoded decodeInput(InputFile& input, std::string& head, std::optional<CompressedDataFormat> format,
                    const ByteSink& sink, bool passThrough) {
    constexpr size_t pieceSize = 1 << 20;
    std::string piece;
    for (;;) {
        if (int error = input.next(piece, pieceSize)) throw ReadFailure{error};
        if (piece.empty()) break;
        head += piece;
    }
    return decodeData(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int64_t>(head.size()), format, sink,
                      passThrough);
}

}  // namespace brovik::cli
