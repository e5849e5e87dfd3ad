// The packaging tests' consumer: an application that knows Brovik only through
// its installed headers and library. It round-trips data through every
// container and every form of the entry points, checks the checksums, the
// bound and the version, and expects a BrovikError with its code, across the
// library boundary, for bad input. The CMake consumers build it as C++20, the
// pkg-config one as C++20 and as C++17, so both the span forms and a
// pre-C++20 build of the header are covered.
#include <brovik.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

}  // namespace

int main() {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\n";
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    for (brovik::CompressedDataFormat format : {brovik::dfGzip, brovik::dfZlib, brovik::dfDeflate}) {
        const std::string packed = brovik::compress(data, brovik::levelDefault, format);
        if (packed.size() >= data.size() / 2 || brovik::uncompress(packed, format) != data) {
            std::fprintf(stderr, "round trip failed in format %d\n", format);
            return 1;
        }
        if (brovik::compress(std::string_view(data), brovik::levelDefault, format) != packed ||
            brovik::uncompress(std::string_view(packed), format) != data)
            return failed("the string_view forms differ");
#if __cplusplus >= 202002L
        const std::vector<uint8_t> fromSpan = brovik::compress(std::span<const uint8_t>(bytes), brovik::levelDefault, format);
        if (std::string(fromSpan.begin(), fromSpan.end()) != packed ||
            brovik::uncompress(std::span<const uint8_t>(fromSpan), format) != bytes)
            return failed("the span forms differ");
#endif
        const auto len = static_cast<int64_t>(data.size());
        if (static_cast<int64_t>(packed.size()) > brovik::compressBound(len, brovik::levelDefault, format))
            return failed("compressBound is below the output");
    }
    // Threads and streaming give the single-threaded bytes.
    const std::string single = brovik::compress(data, 6, brovik::dfGzip);
    brovik::Compressor compressor(6, brovik::dfGzip, brovik::CompressOptions{2});
    std::string streamed;
    compressor.write(data.substr(0, 1000), streamed);
    compressor.write(data.substr(1000), streamed);
    compressor.finish(streamed);
    if (brovik::compress(data, 6, brovik::dfGzip, brovik::CompressOptions{0}) != single || streamed != single)
        return failed("threaded or streamed output differs");
    // The nine digits' check values, in one call and continued across two.
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    if (brovik::crc32(0, digits, 9) != 0xCBF43926u || brovik::crc32(brovik::crc32(0, digits, 4), digits + 4, 5) != 0xCBF43926u)
        return failed("crc32 differs from the check value");
    if (brovik::adler32(1, digits, 9) != 0x091E01DEu || brovik::adler32(brovik::adler32(1, digits, 2), digits + 2, 7) != 0x091E01DEu)
        return failed("adler32 differs from the check value");
    if (brovik::crc32Combine(brovik::crc32(0, digits, 4), brovik::crc32(0, digits + 4, 5), 5) != 0xCBF43926u ||
        brovik::adler32Combine(brovik::adler32(1, digits, 2), brovik::adler32(1, digits + 2, 7), 7) != 0x091E01DEu)
        return failed("the combined checksums differ from the check values");
    if (std::strcmp(brovik::version(), BROVIK_VERSION_STRING) != 0 ||
        std::to_string(BROVIK_VERSION_MAJOR) + "." + std::to_string(BROVIK_VERSION_MINOR) + "." +
                std::to_string(BROVIK_VERSION_PATCH) != BROVIK_VERSION_STRING)
        return failed("the library's version differs from its header's");
    try {
        brovik::uncompress(std::string("not compressed data"));
        return failed("no error for bad input");
    } catch (const brovik::BrovikError& e) {
        if (std::string(e.what()) != "Unable to detect compressed data format" ||
            e.code() != brovik::ErrorCode::badHeader) {
            std::fprintf(stderr, "unexpected error: %s (code %d)\n", e.what(), static_cast<int>(e.code()));
            return 1;
        }
    }
    try {
        std::string truncated = brovik::compress(data, 6, brovik::dfGzip);
        truncated.resize(truncated.size() / 2);
        brovik::uncompress(truncated, brovik::dfGzip);
        return failed("no error for truncated input");
    } catch (const brovik::BrovikError& e) {
        if (e.code() != brovik::ErrorCode::truncatedInput) return failed("truncated input without its code");
    }
    std::puts("brovik consumer: ok");
    return 0;
}
