// Small helpers shared by the test files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brovik/common.h"
#include "brovik/internal.h"

namespace brovik::testing {

// What a decoding gave: its bytes, or the message it failed with.
struct Outcome {
    std::string bytes;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.error.empty() ? "bytes of size " + std::to_string(o.bytes.size()) : "error " + o.error);
}

// A program built with a sanitizer cannot start under an address-space
// limit: its shadow memory takes terabytes of address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool addressSpaceLimitWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool addressSpaceLimitWorks = false;
#else
constexpr bool addressSpaceLimitWorks = true;
#endif
#else
constexpr bool addressSpaceLimitWorks = true;
#endif

// "CB 48 CD" -> the three bytes; blanks are ignored.
inline std::string fromHex(const std::string& hex) {
    std::string out;
    int pending = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<char>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

// The message of the BrovikError that `call` raises, or "no error".
template <class Call>
std::string messageOf(Call call) {
    try {
        call();
    } catch (const BrovikError& e) {
        return e.what();
    }
    return "no error";
}

// The code of the BrovikError that `call` raises; `call` must raise one.
template <class Call>
ErrorCode codeOf(Call call) {
    try {
        call();
    } catch (const BrovikError& e) {
        return e.code();
    }
    throw std::logic_error("no BrovikError raised");
}

// The whole file at `path` ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Deterministic pseudo-random bytes (xorshift64*).
inline std::string randomBytes(int64_t n, uint64_t seed = 1) {
    std::string out(static_cast<size_t>(n), '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : out) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        c = static_cast<char>((x * 0x2545F4914F6CDD1Dull) >> 56);
    }
    return out;
}

// Compressible text: words drawn from a small vocabulary.
inline std::string textLike(int64_t n, uint64_t seed = 7) {
    static constexpr const char* words[] = {"the ", "deflate ", "stream ", "block ", "of ", "and ",
                                            "huffman ", "code ", "length ", "distance ", "window ",
                                            "literal ", "match ", "buffer.\n", "zlib ", "gzip "};
    const std::string noise = randomBytes(n, seed);
    std::string out;
    out.reserve(static_cast<size_t>(n) + 16);
    for (size_t i = 0; out.size() < static_cast<size_t>(n); ++i)
        out += words[static_cast<uint8_t>(noise[i % noise.size()]) % 16];
    out.resize(static_cast<size_t>(n));
    return out;
}

// Compressible text that the matchers get through quickly at every level: a
// block of words repeated, one byte in 700 changed.
inline std::string repetitiveText(int64_t n, uint64_t seed) {
    const std::string block = textLike(24000, seed);
    const std::string noise = randomBytes(n / 700 + 1, seed + 1);
    std::string out;
    out.reserve(static_cast<size_t>(n) + block.size());
    while (static_cast<int64_t>(out.size()) < n) out += block;
    out.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i += 700) out[static_cast<size_t>(i)] = noise[static_cast<size_t>(i / 700)];
    return out;
}

// Packs fields least significant bit first, independently of the library.
struct TestBits {
    std::string bytes;
    int bit = 0;
    void put(uint32_t value, int n) {
        for (int i = 0; i < n; ++i) {
            if (bit == 0) bytes.push_back('\0');
            if (value >> i & 1) bytes.back() = static_cast<char>(bytes.back() | (1 << bit));
            bit = (bit + 1) & 7;
        }
    }
    void putCode(uint32_t code, int length) {  // Huffman codes go most significant bit first
        for (int i = length - 1; i >= 0; --i) put(code >> i & 1, 1);
    }
};

inline std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths) {
    uint32_t count[16] = {}, next[16] = {};
    for (auto l : lengths) ++count[l];
    count[0] = 0;
    for (int l = 1; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// The code length part of a dynamic block header (after BFINAL and BTYPE):
// every code length goes out as itself, with a 4-bit code.
inline void putDynamicCodeLengths(TestBits& w, const std::vector<uint8_t>& litLenLengths,
                                  const std::vector<uint8_t>& distanceLengths) {
    w.put(static_cast<uint32_t>(litLenLengths.size() - 257), 5);
    w.put(static_cast<uint32_t>(distanceLengths.size() - 1), 5);
    w.put(15, 4);  // all 19 code length code lengths
    std::vector<uint8_t> clcl(19, 0);
    for (int s = 0; s < 16; ++s) clcl[s] = 4;
    for (int i = 0; i < 19; ++i) w.put(clcl[clclOrder[i]], 3);
    const auto clCodes = canonicalCodes(clcl);
    for (auto l : litLenLengths) w.putCode(clCodes[l], 4);
    for (auto l : distanceLengths) w.putCode(clCodes[l], 4);
}

// A raw DEFLATE stream of 1 + 258 * matches zero bytes at DEFLATE's greatest
// expansion, made in a moment whatever its size: one dynamic block with a
// literal 0, then matches of 258 at distance 1. Symbol 285 has the one-bit
// code 0 and the one distance code is 0 too, so every match is two zero bits
// and the body is zero bytes.
inline std::string zeroRunDeflate(int64_t matches) {
    std::vector<uint8_t> litLen(286, 0);
    litLen[0] = 2;
    litLen[256] = 2;
    litLen[285] = 1;
    TestBits w;
    w.put(1, 1);  // final
    w.put(2, 2);  // dynamic
    putDynamicCodeLengths(w, litLen, {1});
    const auto codes = canonicalCodes(litLen);
    w.putCode(codes[0], 2);
    int64_t zeroBits = 2 * matches;
    for (; zeroBits > 0 && w.bit != 0; --zeroBits) w.put(0, 1);
    w.bytes.append(static_cast<size_t>(zeroBits / 8), '\0');
    for (zeroBits %= 8; zeroBits > 0; --zeroBits) w.put(0, 1);
    w.putCode(codes[256], 2);
    return w.bytes;
}

inline int64_t zeroRunLength(int64_t matches) { return 1 + 258 * matches; }

inline void appendLittleEndian32(std::string& s, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) s.push_back(static_cast<char>(v >> shift));
}

inline void appendBigEndian32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}

}  // namespace brovik::testing
