// Brovik's decoder against zlib's on arbitrary bytes taken as a raw DEFLATE
// stream: whenever zlib decodes the stream completely, Brovik must give the
// same bytes, and where zlib runs out of input without having found anything
// wrong, Brovik must fail too (or it decoded bits that are not there). Brovik deliberately accepts some streams that zlib rejects
// (incomplete codes in which only assigned codes occur, a literal/length code
// without the end-of-block symbol, ...), so a Brovik success where zlib fails
// is no finding.
//
// The encoder is checked against zlib's decoder on the way: the input bytes,
// and what zlib decoded from them (realistic data whenever the input was a
// valid stream), are compressed by Brovik, and zlib must read them back.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "brovik.h"

namespace {

constexpr int64_t levelCount = 12;  // -2 to 9
// Larger outputs of zlib are not recompressed: the check gains nothing from
// them and ASan makes them slow.
constexpr size_t maxRecompressed = size_t{1} << 20;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "differential finding: %s: %s\n", what, detail.c_str());
    std::abort();
}

struct ZlibOutcome {
    bool complete = false;   // Z_STREAM_END reached
    bool truncated = false;  // all input used, no error, no end
    std::string message;     // why not complete
    std::string out;
};

ZlibOutcome zlibInflateRaw(const uint8_t* data, size_t size) {
    ZlibOutcome outcome;
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) finding("inflateInit2 failed", "");
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    constexpr size_t step = 1 << 16;
    for (;;) {
        const size_t have = outcome.out.size();
        outcome.out.resize(have + step);
        stream.next_out = reinterpret_cast<Bytef*>(outcome.out.data() + have);
        stream.avail_out = static_cast<uInt>(step);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        outcome.out.resize(have + step - stream.avail_out);
        if (rc == Z_STREAM_END) {
            outcome.complete = true;
            break;
        }
        if (rc != Z_OK) {
            outcome.truncated = rc == Z_BUF_ERROR && stream.avail_in == 0;
            outcome.message = stream.msg != nullptr ? stream.msg : "zlib error " + std::to_string(rc);
            break;
        }
    }
    inflateEnd(&stream);
    return outcome;
}

std::optional<std::string> brovikInflate(const uint8_t* data, size_t size, std::string& message) {
    try {
        return brovik::uncompress(data, static_cast<int64_t>(size), brovik::dfDeflate);
    } catch (const brovik::BrovikError& e) {
        message = e.what();
    } catch (const std::exception& e) {
        finding("exception other than BrovikError", e.what());
    }
    return std::nullopt;
}

std::string sizes(const std::string& expected, const std::string& actual) {
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return "expected " + std::to_string(expected.size()) + " bytes, got " + std::to_string(actual.size()) +
           ", first difference at " + std::to_string(at);
}

// Brovik's raw DEFLATE output must be a stream that zlib reads back whole.
void checkEncoderAgainstZlib(const std::string& plain, int64_t level) {
    std::string compressed;
    try {
        compressed = brovik::compress(plain, level, brovik::dfDeflate);
    } catch (const std::exception& e) {
        finding("compress failed", e.what());
    }
    const ZlibOutcome back = zlibInflateRaw(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size());
    const std::string where = " (level " + std::to_string(level) + ", " + std::to_string(plain.size()) + " bytes)";
    if (!back.complete) finding("zlib rejects Brovik's output", back.message + where);
    if (back.out != plain) finding("zlib decodes Brovik's output to other bytes", sizes(plain, back.out) + where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ZlibOutcome peer = zlibInflateRaw(data, size);
    std::string brovikMessage;
    const std::optional<std::string> ours = brovikInflate(data, size, brovikMessage);
    if (peer.complete) {
        if (!ours) finding("Brovik rejects a stream that zlib decodes", brovikMessage);
        if (*ours != peer.out) finding("Brovik and zlib decode the stream to different bytes", sizes(peer.out, *ours));
    }
    if (peer.truncated && ours)
        finding("Brovik decodes a stream that ends too early for zlib", std::to_string(ours->size()) + " bytes");

    if (size == 0) return 0;
    checkEncoderAgainstZlib(std::string(reinterpret_cast<const char*>(data), size), data[0] % levelCount - 2);
    if (peer.complete && !peer.out.empty() && peer.out.size() <= maxRecompressed)
        checkEncoderAgainstZlib(peer.out, data[size - 1] % levelCount - 2);
    return 0;
}
