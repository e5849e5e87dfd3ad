// Small helpers shared by the test files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brovik::testing {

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

}  // namespace brovik::testing
