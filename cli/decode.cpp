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
    // Until the streaming decoder is in: the whole stream at once.
    (void)singleMember;
    const std::string out = uncompress(src, len, format);
    sink(reinterpret_cast<const uint8_t*>(out.data()), static_cast<int64_t>(out.size()));
    return len;
}

bool allZero(const uint8_t* src, int64_t len) { return std::all_of(src, src + len, [](uint8_t b) { return b == 0; }); }

const char* nameOf(CompressedDataFormat format) { return format == dfZlib ? "zlib" : "deflate"; }

Decoded decodeGzipMembers(const uint8_t* src, int64_t len, const ByteSink& sink, bool passThrough) {
    Decoded decoded;
    int64_t pos = 0;
    do {
        pos += decodeStream(src + pos, len - pos, dfGzip, sink, true);
        ++decoded.members;
    } while (pos < len && startsLikeGzip(src + pos, len - pos));
    if (pos == len) return decoded;
    if (passThrough) sink(src + pos, len - pos);
    else decoded.trailingData = !allZero(src + pos, len - pos);
    return decoded;
}

}  // namespace

Decoded decodeData(const uint8_t* src, int64_t len, std::optional<CompressedDataFormat> format, const ByteSink& sink,
                   bool passThrough) {
    CompressedDataFormat actual = format.value_or(dfDetect);
    if (actual == dfDetect && startsLikeGzip(src, len)) actual = dfGzip;
    if (actual == dfDetect && startsLikeZlib(src, len)) actual = dfZlib;
    if (passThrough && (actual == dfDetect || (actual == dfGzip && !startsLikeGzip(src, len)))) {
        sink(src, len);
        return {};
    }
    if (actual == dfGzip) return decodeGzipMembers(src, len, sink, passThrough);
    // Here the library raises its error for data it does not recognise.
    const int64_t used = decodeStream(src, len, actual, sink, false);
    if (used < len)
        throw TrailingStreamData(std::to_string(len - used) + " bytes follow the " + nameOf(actual) +
                                 " stream, which only gzip files may have -- not decompressed");
    return {1, false};
}

}  // namespace brovik::cli
