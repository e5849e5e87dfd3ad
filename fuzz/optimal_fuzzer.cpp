// The near-optimal levels: every stream decodes back, with Brovik and with
// zlib, and compressing again gives the same bytes.
//
// Input layout: byte 0 picks the level (10..12) and the container, the rest
// is the input. Byte 1, when 0xC0 or above, asks for 2 + (byte 1 & 0x1F)
// copies of the rest instead (at most 64 KiB), so that short inputs still
// give matches across the window; the parse is slow, so inputs stay small.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "brovik.h"
#include "format_name.h"

namespace {

constexpr brovik::CompressedDataFormat formats[] = {brovik::dfDeflate, brovik::dfZlib, brovik::dfGzip};
constexpr int64_t maxInput = int64_t{64} << 10;

struct Case {
    int64_t level;
    brovik::CompressedDataFormat format;
};

[[noreturn]] void finding(const Case& c, const char* what, const std::string& detail) {
    std::fprintf(stderr, "optimal finding (level %lld, %s): %s: %s\n", static_cast<long long>(c.level),
                 formatName(c.format), what, detail.c_str());
    std::abort();
}

std::string inputOf(const uint8_t* data, size_t size) {
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[1] < 0xC0 || size < 3) return rest.substr(0, maxInput);
    const std::string payload = rest.substr(1);
    std::string out;
    const int64_t copies = 2 + (data[1] & 0x1F);
    for (int64_t k = 0; k < copies && static_cast<int64_t>(out.size()) < maxInput; ++k) out += payload;
    out.resize(std::min<size_t>(out.size(), maxInput));
    return out;
}

// zlib's inflate of the whole stream (windowBits -15 raw, 15 zlib, 31 gzip).
bool zlibDecodes(const std::string& stream, int windowBits, const std::string& expected) {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return false;
    std::string out(expected.size() + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t produced = out.size() - z.avail_out;
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    out.resize(produced);
    return whole && out == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Case c{10 + data[0] % 3, formats[(data[0] / 3) % 3]};
    const std::string input = inputOf(data, size);
    const brovik::CompressOptions options{.threads = 1, .optimalLevel = c.level};
    std::string compressed;
    try {
        compressed = brovik::compress(input, brovik::levelBest, c.format, options);
        if (brovik::compress(input, brovik::levelBest, c.format, options) != compressed)
            finding(c, "compressing again gave other bytes", std::to_string(input.size()) + " bytes of input");
        if (brovik::uncompress(compressed, c.format) != input) finding(c, "Brovik decoded other bytes", "");
    } catch (const std::exception& e) {
        finding(c, "raised", e.what());
    }
    const int windowBits = c.format == brovik::dfDeflate ? -15 : c.format == brovik::dfZlib ? 15 : 31;
    if (!zlibDecodes(compressed, windowBits, input)) finding(c, "zlib did not decode the input back", "");
    return 0;
}
