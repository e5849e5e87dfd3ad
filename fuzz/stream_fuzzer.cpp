// uncompressStream against uncompress on arbitrary bytes, with random size
// limits and gzip's single-member switch: the same bytes, or the same
// message, with the sink's pieces bounded and counted. And the limit itself:
// a limited call succeeds exactly when the unlimited one does with no more
// than the limit, and what reached the sink before an error is a prefix of
// what the unlimited call gives.
//
// Input: byte 0 picks the format (bits 0-1), singleMember (bit 2) and the
// kind of limit (bits 3-5); bytes 1 and 2 give the limit's value; the rest
// is the compressed data.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "brovik.h"
#include "format_name.h"

namespace {

constexpr const char* sizeLimitMessage = "Uncompressed data exceeds the size limit";

struct Outcome {
    bool ok = false;
    std::string bytes;  // the result, or for the stream what reached the sink
    std::string message;
    brovik::StreamResult result{0, 0};
};

[[noreturn]] void finding(brovik::CompressedDataFormat format, int64_t limit, const char* what,
                          const std::string& detail) {
    std::fprintf(stderr, "stream finding (%s, limit %lld): %s: %s\n", formatName(format),
                 static_cast<long long>(limit), what, detail.c_str());
    std::abort();
}

int64_t limitOf(uint8_t kind, uint32_t value) {
    switch (kind) {
        case 0:
        case 1: return -1;
        case 2: return value;
        case 3: return int64_t{value} << 4;
        case 4: return int64_t{value} << 8;
        case 5: return int64_t{value} << 10;
        case 6: return value % 64;
        default: return -2 - int64_t{value};  // refused
    }
}

template <class Call>
Outcome run(brovik::CompressedDataFormat format, int64_t limit, Call call) {
    Outcome o;
    try {
        call(o);
        o.ok = true;
    } catch (const brovik::BrovikError& e) {
        o.message = e.what();
    } catch (const std::exception& e) {
        finding(format, limit, "exception other than BrovikError", e.what());
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const auto format = static_cast<brovik::CompressedDataFormat>(data[0] & 3);
    const brovik::UncompressOptions options{limitOf((data[0] >> 3) & 7, data[1] | uint32_t{data[2]} << 8),
                                            (data[0] & 4) != 0};
    const int64_t limit = options.maxOutputSize;
    const uint8_t* src = data + 3;
    const auto len = static_cast<int64_t>(size - 3);

    const Outcome whole =
        run(format, limit, [&](Outcome& o) { o.bytes = brovik::uncompress(src, len, format, options); });
    const Outcome streamed = run(format, limit, [&](Outcome& o) {
        o.result = brovik::uncompressStream(src, len, format, [&](const uint8_t* piece, int64_t n) {
            if (n <= 0 || n > brovik::streamPieceSize) finding(format, limit, "piece size", std::to_string(n));
            o.bytes.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
        }, options);
    });

    if (whole.ok != streamed.ok || whole.message != streamed.message)
        finding(format, limit, "outcomes differ", (whole.ok ? "bytes" : whole.message) + " against " +
                                                      (streamed.ok ? "bytes" : streamed.message));
    if (whole.ok && whole.bytes != streamed.bytes) finding(format, limit, "bytes differ", "");
    if (streamed.ok) {
        if (streamed.result.produced != static_cast<int64_t>(streamed.bytes.size()))
            finding(format, limit, "produced is not what the sink got", std::to_string(streamed.result.produced));
        if (streamed.result.consumed <= 0 || streamed.result.consumed > len)
            finding(format, limit, "consumed outside the input", std::to_string(streamed.result.consumed));
    }
    if (limit < -1) {
        if (whole.message != "Invalid size limit") finding(format, limit, "negative limit accepted", whole.message);
        return 0;
    }
    if (limit >= 0 && static_cast<int64_t>(streamed.bytes.size()) > limit)
        finding(format, limit, "the sink got more than the limit", std::to_string(streamed.bytes.size()));
    if (limit < 0) return 0;

    // The limit against no limit at all.
    const Outcome free = run(format, -1, [&](Outcome& o) {
        o.bytes = brovik::uncompress(src, len, format, {-1, options.singleMember});
    });
    const bool fits = free.ok && static_cast<int64_t>(free.bytes.size()) <= limit;
    if (whole.ok != fits) finding(format, limit, "limit applied wrongly", whole.ok ? "passed" : whole.message);
    if (!whole.ok && whole.message != free.message && whole.message != sizeLimitMessage)
        finding(format, limit, "error differs from the unlimited call's", whole.message + " against " + free.message);
    if (free.ok && free.bytes.compare(0, streamed.bytes.size(), streamed.bytes) != 0)
        finding(format, limit, "the sink got bytes that are not the output's start", "");
    return 0;
}
