// Decoding on four threads against one, on arbitrary bytes, with runs so
// small that every stream of a few members is cut into many: the result or
// the message, and what a sink receives before an error, must be those of
// one thread, and so must what uncompressInto leaves in a buffer that holds
// the whole output or a byte less.
//
// Input: byte 0 picks the run input size (bits 0-1), the run output bound
// (bits 2-3), a size limit (bits 4-5), singleMember (bit 6) and dfDetect
// instead of dfGzip (bit 7); byte 1 the input of the chunks one stream is
// cut into (bits 0-1), their output bound (bits 2-3) and the format: that of
// byte 0, zlib or raw DEFLATE (bits 4-5); the rest is the compressed data.
// One pool of four threads is kept from input to input, as a caller keeps
// it from call to call, so that each input starts from the chunks and
// buffers the ones before it left.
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
                                       .streamChunkOutputBound = chunkBounds[chunking >> 2 & 3],
                                       .streamWritePart = chunking & 0x40 ? 100 : int64_t{2} << 20};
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
    // Into the caller's buffer: one just large enough for the whole output,
    // where BGZF members are decoded in place, and one a byte short.
    auto into = [&](int threads, int64_t capacity) {
        options.threads = threads;
        return run([&](Outcome& o) {
            std::string dst(static_cast<size_t>(capacity), '\0');
            const int64_t n = brovik::uncompressIntoWith(src, len, format, reinterpret_cast<uint8_t*>(dst.data()),
                                                         capacity, brovik::DecoderPath::fast, options, sizes);
            o.bytes = dst.substr(0, static_cast<size_t>(n));
        });
    };
    const Outcome whole = decode(1);
    compare("uncompress", whole, decode(4));
    static brovik::DecodePool kept(4);
    const brovik::UncompressOptions pooled{.maxOutputSize = options.maxOutputSize,
                                           .singleMember = options.singleMember,
                                           .pool = &kept};
    compare("uncompress on a kept pool", whole, run([&](Outcome& o) {
                o.bytes = brovik::uncompressWith(src, len, format, brovik::DecoderPath::fast, pooled, sizes);
            }));
    compare("uncompressStream", stream(1), stream(4));
    const auto full = static_cast<int64_t>(whole.bytes.size());
    for (int64_t capacity : {full, full > 0 ? full - 1 : int64_t{0}}) compare("uncompressInto", into(1, capacity), into(4, capacity));
    return 0;
}
