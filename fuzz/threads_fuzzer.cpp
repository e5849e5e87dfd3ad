// Decoding on four threads against one, on arbitrary bytes, with runs so
// small that every stream of a few members is cut into many: the result or
// the message, and what a sink receives before an error, must be those of
// one thread.
//
// Input: byte 0 picks the run input size (bits 0-1), the run output bound
// (bits 2-3), a size limit (bits 4-5), singleMember (bit 6) and dfDetect
// instead of dfGzip (bit 7); byte 1 the input of the chunks one stream is
// cut into (bits 0-1), their output bound (bits 2-3) and the format: that of
// byte 0, zlib or raw DEFLATE (bits 4-5); the rest is the compressed data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "brovik.h"
#include "brovik/decode.h"
#include "brovik/member_pool.h"

namespace {

struct Outcome {
    std::string bytes;  // the result, or what reached the sink
    std::string message;
    brovik::StreamResult result{0, 0};
    bool operator==(const Outcome& o) const {
        return bytes == o.bytes && message == o.message && result.consumed == o.result.consumed &&
               result.produced == o.result.produced;
    }
};

template <class Call>
Outcome run(Call call) {
    Outcome o;
    try {
        call(o);
    } catch (const brovik::BrovikError& e) {
        o.message = e.what();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "threads finding: exception other than BrovikError: %s\n", e.what());
        std::abort();
    }
    return o;
}

void compare(const char* form, const Outcome& one, const Outcome& many) {
    if (one == many) return;
    std::fprintf(stderr, "threads finding (%s): one thread %zu bytes '%s', four threads %zu bytes '%s'\n", form,
                 one.bytes.size(), one.message.c_str(), many.bytes.size(), many.message.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const uint8_t chunking = data[1];
    const uint8_t* src = data + 2;
    const auto len = static_cast<int64_t>(size - 2);
    constexpr int64_t runInputs[] = {1, 24, 100, 1000};
    constexpr int64_t runBounds[] = {32, 1000, 100000, int64_t{1} << 24};
    constexpr int64_t limits[] = {brovik::noSizeLimit, 0, 500, 20000};
    constexpr int64_t chunkInputs[] = {16, 90, 700, int64_t{1} << 40};
    constexpr int64_t chunkBounds[] = {64, 3000, 100000, int64_t{1} << 24};
    const brovik::MemberRunSizes sizes{.runInput = runInputs[control & 3],
                                       .runOutputBound = runBounds[control >> 2 & 3],
                                       .runsPerThread = 1,
                                       .streamChunkInput = chunkInputs[chunking & 3],
                                       .streamChunkOutputBound = chunkBounds[chunking >> 2 & 3]};
    const brovik::CompressedDataFormat formats[] = {control & 0x80 ? brovik::dfDetect : brovik::dfGzip,
                                                    brovik::dfZlib, brovik::dfDeflate, brovik::dfDeflate};
    const auto format = formats[chunking >> 4 & 3];
    brovik::UncompressOptions options{.maxOutputSize = limits[control >> 4 & 3], .singleMember = (control & 0x40) != 0};
    auto decode = [&](int threads) {
        options.threads = threads;
        return run([&](Outcome& o) {
            o.bytes = brovik::uncompressWith(src, len, format, brovik::DecoderPath::fast, options, sizes);
        });
    };
    auto stream = [&](int threads) {
        options.threads = threads;
        return run([&](Outcome& o) {
            o.result = brovik::uncompressStreamWith(
                src, len, format, [&](const uint8_t* p, int64_t n) { o.bytes.append(reinterpret_cast<const char*>(p), n); },
                options, sizes);
        });
    };
    compare("uncompress", decode(1), decode(4));
    compare("uncompressStream", stream(1), stream(4));
    return 0;
}
