// Adler-32 of RFC 1950.
#pragma once

#include <cstdint>
#include <span>

namespace brovik {

// The running Adler-32 as zlib keeps it: start with 1, pass each result to
// the next call. `len` <= 0 leaves `adler` as it is.
uint32_t adler32Running(uint32_t adler, const uint8_t* src, int64_t len);

// The Adler-32 of A followed by B from adler1 = Adler-32 of A, adler2 =
// Adler-32 of B and len2 = the length of B, as zlib's adler32_combine64 gives
// it (0xFFFFFFFF for a negative len2).
uint32_t adler32OfConcatenation(uint32_t adler1, uint32_t adler2, int64_t len2);

// The portable loop alone; continues `adler` like adler32Running.
uint32_t adler32Portable(const uint8_t* src, int64_t len, uint32_t adler = 1);

// A vector path: it takes any length from `minimum` on.
struct AdlerPath {
    const char* name;
    int64_t minimum;
    uint32_t (*run)(const uint8_t* src, int64_t len, uint32_t adler);
};

// The vector paths this processor has, widest first, chosen once; the
// portable loop takes what none of them takes. Empty when SIMD is disabled.
std::span<const AdlerPath> adlerPaths();

// AVX2 takes every length: with the features known once there is no query to
// spread, and it is never slower than SSSE3 (4.5 against 4.4 GB/s at 32
// bytes, 9.9 against 7.9 at 256, 42.9 against 25.9 at 4 KiB, in cache).
constexpr int64_t wideAdlerMinimum = 0;

}  // namespace brovik
