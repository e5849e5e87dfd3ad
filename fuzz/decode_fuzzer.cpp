// Arbitrary bytes through uncompress in every format. Only a result or a
// BrovikError with one of the library's decoding messages may come out, and a
// result can never be larger than DEFLATE's greatest expansion allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "brovik.h"
#include "format_name.h"

namespace {

constexpr std::string_view decodingMessages[] = {
    "Invalid buffer, unable to uncompress",
    "Cannot read further, at end of buffer",
    "Must be at a byte boundary",
    "Invalid block header",
    "Invalid symbol",
    "Unable to detect compressed data format",
    "Unsupported compression method",
    "Invalid compression info",
    "Invalid header",
    "Preset dictionary is not yet supported",
    "Checksum verification failed",
    "Failed gzip identification values check",
    "Reserved flag bits set",
    "Size verification failed",
};

// A length code of 258 bytes with a one-bit distance code takes two bits.
constexpr int64_t maxExpansion = 1032;
constexpr int64_t expansionSlack = 64;

[[noreturn]] void finding(brovik::CompressedDataFormat format, const char* what, const char* detail) {
    std::fprintf(stderr, "decode finding (%s): %s: %s\n", formatName(format), what, detail);
    std::abort();
}

bool isDecodingMessage(std::string_view message) {
    for (std::string_view known : decodingMessages)
        if (message == known) return true;
    return false;
}

// The result, or nothing when the library rejected the input as it should.
std::optional<std::string> decode(const uint8_t* data, int64_t size, brovik::CompressedDataFormat format) {
    try {
        std::string result = brovik::uncompress(data, size, format);
        if (static_cast<int64_t>(result.size()) > maxExpansion * size + expansionSlack)
            finding(format, "result larger than DEFLATE can expand to", std::to_string(result.size()).c_str());
        return result;
    } catch (const brovik::BrovikError& e) {
        if (!isDecodingMessage(e.what())) finding(format, "unexpected BrovikError message", e.what());
    } catch (const std::exception& e) {
        finding(format, "exception other than BrovikError", e.what());
    } catch (...) {
        finding(format, "non-standard exception", "");
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto len = static_cast<int64_t>(size);
    const auto zlib = decode(data, len, brovik::dfZlib);
    const auto gzip = decode(data, len, brovik::dfGzip);
    decode(data, len, brovik::dfDeflate);
    const auto detected = decode(data, len, brovik::dfDetect);
    // dfDetect only picks a container; what it decodes must be what that
    // container's own reader decodes.
    if (detected && !(zlib && *zlib == *detected) && !(gzip && *gzip == *detected))
        finding(brovik::dfDetect, "result differs from what the zlib and gzip readers give", "");
    return 0;
}
