// uncompress(compress(x)) must give x back, for every level and container.
//
// Input layout: byte 0 picks the level (-2..9) and the container, byte 1 how
// the rest (the payload) is expanded, so that short inputs still cross the
// 32 KiB window and fast-matcher fragment and the 65535-byte stored block:
//   below 0xC0      the payload as it is;
//   0xC0 and above  2 + (byte 1 & 0x1F) copies of the payload, at most
//                   96 KiB; when bit 5 is set each copy after the first has
//                   one byte changed (near repeats break matches at places
//                   the matcher cannot predict).
// Larger inputs cost too much under the sanitizers: libFuzzer keeps many of
// them for their new hit counts and then spends most of its time on them.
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
constexpr int64_t levelCount = 12;  // -2 to 9
constexpr int64_t maxRepeated = int64_t{96} << 10;

struct Case {
    int64_t level;
    brovik::CompressedDataFormat format;
};

[[noreturn]] void finding(const Case& c, const char* what, const std::string& detail) {
    std::fprintf(stderr, "round trip finding (level %lld, %s): %s: %s\n", static_cast<long long>(c.level),
                 formatName(c.format), what, detail.c_str());
    std::abort();
}

// Copy k (from 1) of the payload differs from it in one byte.
void perturbCopy(std::string& out, int64_t copyStart, int64_t payloadLen, int64_t k) {
    const auto at = static_cast<int64_t>((static_cast<uint64_t>(k) * 2654435761u) % static_cast<uint64_t>(payloadLen));
    out[copyStart + at] = static_cast<char>(out[copyStart + at] ^ ((k & 0xFF) | 1));
}

std::string repeatPayload(const uint8_t* payload, int64_t payloadLen, int64_t total, bool perturb) {
    std::string out;
    out.reserve(static_cast<size_t>(total));
    for (int64_t k = 0; static_cast<int64_t>(out.size()) < total; ++k) {
        const int64_t copyStart = static_cast<int64_t>(out.size());
        const int64_t n = std::min(payloadLen, total - copyStart);
        out.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(n));
        if (perturb && k > 0 && n == payloadLen) perturbCopy(out, copyStart, payloadLen, k);
    }
    return out;
}

std::string expandedInput(uint8_t control, const uint8_t* payload, int64_t payloadLen) {
    if (control < 0xC0 || payloadLen == 0) return std::string(reinterpret_cast<const char*>(payload), payloadLen);
    const int64_t total = std::min(payloadLen * (2 + (control & 0x1F)), maxRepeated);
    return repeatPayload(payload, payloadLen, total, control & 0x20);
}

std::string firstDifference(const std::string& expected, const std::string& actual) {
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return "input " + std::to_string(expected.size()) + " bytes, result " + std::to_string(actual.size()) +
           " bytes, first difference at " + std::to_string(at);
}

void checkDecodes(const Case& c, const std::string& compressed, brovik::CompressedDataFormat readAs,
                  const std::string& input) {
    std::string back;
    try {
        back = brovik::uncompress(compressed, readAs);
    } catch (const std::exception& e) {
        finding(c, readAs == brovik::dfDetect ? "uncompress with dfDetect failed" : "uncompress failed", e.what());
    }
    if (back != input) finding(c, "round trip changed the data", firstDifference(input, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Case c{data[0] % levelCount - 2, formats[(data[0] / levelCount) % 3]};
    const std::string input = expandedInput(data[1], data + 2, static_cast<int64_t>(size) - 2);

    std::string compressed;
    try {
        compressed = brovik::compress(input, c.level, c.format);
    } catch (const std::exception& e) {
        finding(c, "compress failed", e.what());
    }
    checkDecodes(c, compressed, c.format, input);
    if (c.format != brovik::dfDeflate) checkDecodes(c, compressed, brovik::dfDetect, input);
    return 0;
}
