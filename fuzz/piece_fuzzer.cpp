// The Decompressor fed in pieces against the whole-buffer entry points, on
// arbitrary bytes: for random cuts, the sink gets exactly what
// uncompressStream hands it (before an error too), the same error is raised
// and the same totals come back; and the bytes or the message are those of
// uncompress.
//
// Input: byte 0 picks the format (bits 0-1), singleMember (bit 2) and a size
// limit (bits 3-4); bytes 1 and 2 seed the cuts and bound the pieces' size;
// the rest is the compressed data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>

#include "brovik.h"
#include "format_name.h"

namespace {

struct Outcome {
    bool ok = false;
    std::string bytes;  // the result, or what reached the sink
    std::string message;
    brovik::StreamResult result{0, 0};
};

[[noreturn]] void finding(brovik::CompressedDataFormat format, const char* what, const std::string& detail) {
    std::fprintf(stderr, "piece finding (%s): %s: %s\n", formatName(format), what, detail.c_str());
    std::abort();
}

template <class Call>
Outcome run(brovik::CompressedDataFormat format, Call call) {
    Outcome o;
    try {
        call(o);
        o.ok = true;
    } catch (const brovik::BrovikError& e) {
        o.message = e.what();
    } catch (const std::exception& e) {
        finding(format, "exception other than BrovikError", e.what());
    }
    return o;
}

std::string describe(const Outcome& o) {
    return std::to_string(o.bytes.size()) + " bytes, " + (o.ok ? "ok" : o.message) + ", consumed " +
           std::to_string(o.result.consumed) + ", produced " + std::to_string(o.result.produced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const auto format = static_cast<brovik::CompressedDataFormat>(data[0] & 3);
    constexpr int64_t limits[] = {-1, 0, 1000, 70000};
    const brovik::UncompressOptions options{limits[(data[0] >> 3) & 3], (data[0] & 4) != 0};
    std::minstd_rand random(data[1] | uint32_t{data[2]} << 8);
    // Pieces from single bytes up to a few KiB, so that cuts fall in every
    // part of a stream: headers, symbols, stored blocks and trailers.
    const uint32_t largestPiece = 1 + (uint32_t{1} << (data[2] % 13));
    const uint8_t* src = data + 3;
    const auto len = static_cast<int64_t>(size - 3);

    auto sinkInto = [&](Outcome& o) {
        return [&o, format](const uint8_t* piece, int64_t n) {
            if (n <= 0 || n > brovik::streamPieceSize) finding(format, "piece size", std::to_string(n));
            o.bytes.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
        };
    };
    const Outcome streamed = run(format, [&](Outcome& o) {
        o.result = brovik::uncompressStream(src, len, format, sinkInto(o), options);
    });
    const Outcome pieced = run(format, [&](Outcome& o) {
        brovik::Decompressor d(format, options);
        const brovik::OutputSink sink = sinkInto(o);
        for (int64_t at = 0; at < len;) {
            const int64_t n = std::min<int64_t>(len - at, 1 + random() % largestPiece);
            d.write(src + at, n, sink);
            at += n;
        }
        o.result = d.finish(sink);
    });
    if (streamed.ok != pieced.ok || streamed.message != pieced.message || streamed.bytes != pieced.bytes ||
        streamed.result.consumed != pieced.result.consumed || streamed.result.produced != pieced.result.produced)
        finding(format, "pieces differ from the whole stream", describe(pieced) + " against " + describe(streamed));

    const Outcome whole = run(format, [&](Outcome& o) { o.bytes = brovik::uncompress(src, len, format, options); });
    if (whole.ok != pieced.ok || whole.message != pieced.message || (whole.ok && whole.bytes != pieced.bytes))
        finding(format, "pieces differ from uncompress", describe(pieced) + " against " + describe(whole));
    return 0;
}
