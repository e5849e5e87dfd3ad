// The fast decoder loop against the generic loop alone, on arbitrary bytes as
// a raw DEFLATE stream and as a zlib or gzip file: both must give the same
// bytes or the same message, into a growing result and into the caller's
// buffer, and the caller's buffer must agree with uncompress and stay within
// its capacity.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brovik.h"
#include "brovik/decode.h"
#include "format_name.h"

namespace {

using brovik::DecoderPath;

struct Outcome {
    std::string bytes;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

constexpr char tooSmall[] = "Output buffer too small";
constexpr size_t guardBytes = 32;
constexpr uint8_t guard = 0xA5;
// Buffers for streams that fail: large enough for most of what such a
// stream produces before failing, small enough for every run.
constexpr int64_t failingCapacity = 1 << 16;

[[noreturn]] void finding(brovik::CompressedDataFormat format, const char* what, const Outcome& a, const Outcome& b) {
    std::fprintf(stderr, "paths finding (%s): %s: %zu bytes / \"%s\" against %zu bytes / \"%s\"\n", formatName(format),
                 what, a.bytes.size(), a.error.c_str(), b.bytes.size(), b.error.c_str());
    std::abort();
}

Outcome grown(const uint8_t* data, int64_t size, brovik::CompressedDataFormat format, DecoderPath path) {
    Outcome o;
    try {
        o.bytes = brovik::uncompressWith(data, size, format, path);
    } catch (const brovik::BrovikError& e) {
        o.error = e.what();
    }
    return o;
}

Outcome into(const uint8_t* data, int64_t size, brovik::CompressedDataFormat format, int64_t capacity,
             DecoderPath path) {
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + guardBytes, guard);
    Outcome o;
    try {
        const int64_t n = brovik::uncompressIntoWith(data, size, format, buffer.data(), capacity, path);
        if (n < 0 || n > capacity) std::abort();
        o.bytes.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    } catch (const brovik::BrovikError& e) {
        o.error = e.what();
    }
    for (size_t i = 0; i < guardBytes; ++i)
        if (buffer[static_cast<size_t>(capacity) + i] != guard) {
            std::fprintf(stderr, "paths finding (%s): written past capacity %lld\n", formatName(format),
                         static_cast<long long>(capacity));
            std::abort();
        }
    return o;
}

void check(const uint8_t* data, int64_t size, brovik::CompressedDataFormat format) {
    const Outcome fast = grown(data, size, format, DecoderPath::fast);
    const Outcome generic = grown(data, size, format, DecoderPath::genericOnly);
    if (!(fast == generic)) finding(format, "fast and generic loops differ", fast, generic);

    std::vector<int64_t> capacities;
    if (fast.error.empty()) {
        const auto n = static_cast<int64_t>(fast.bytes.size());
        capacities = {n, n - 1, n / 2, n - 300};
    } else {
        capacities = {failingCapacity, 1000};
    }
    for (int64_t capacity : capacities) {
        if (capacity < 0) continue;
        const Outcome a = into(data, size, format, capacity, DecoderPath::fast);
        const Outcome b = into(data, size, format, capacity, DecoderPath::genericOnly);
        if (!(a == b)) finding(format, "fast and generic loops differ into a buffer", a, b);
        const bool fits = fast.error.empty() && capacity >= static_cast<int64_t>(fast.bytes.size());
        // What fits is what uncompress gives; what does not fit is too
        // small, or fails as uncompress does before it overflows.
        if (fits && !(a == fast)) finding(format, "uncompressInto differs from uncompress", a, fast);
        if (!fits && a.error != tooSmall && a.error != fast.error)
            finding(format, "uncompressInto fails otherwise than uncompress", a, fast);
        if (!fits && a.error.empty()) finding(format, "uncompressInto fits what does not fit", a, fast);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(data, static_cast<int64_t>(size), brovik::dfDeflate);
    check(data, static_cast<int64_t>(size), brovik::dfDetect);
    return 0;
}
