#include "brovik/crc32_simd.h"

#include <smmintrin.h>
#include <wmmintrin.h>

// Folding for the bit-reflected CRC-32: four 128-bit accumulators move 64
// bytes forward per step, then one accumulator 16 bytes per step, then a
// reduction to 64 bits and a Barrett reduction to the 32-bit register.
// Fold constants are (x^n mod P) * x^32, bit-reflected over 64 bits, shifted
// left by one; P is 0x104C11DB7.

namespace brovik {

namespace {

#define BROVIK_CLMUL __attribute__((target("sse4.1,pclmul")))

constexpr long long foldBy512Low = 0x154442BD4;   // x^544
constexpr long long foldBy512High = 0x1C6E41596;  // x^480
constexpr long long foldBy128Low = 0x1751997D0;   // x^160
constexpr long long foldBy128High = 0x0CCAA009E;  // x^96
constexpr long long reduce96To64 = 0x163CD6124;   // x^64
constexpr long long reflectedPoly = 0x1DB710641;  // P reversed over 33 bits
constexpr long long barrettMu = 0x1F7011641;      // floor(x^64 / P) reversed over 33 bits

BROVIK_CLMUL inline __m128i loadBlock(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// clmul(low(x), low(k)) xor clmul(high(x), high(k)).
BROVIK_CLMUL inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

BROVIK_CLMUL inline __m128i foldInto(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(fold(x, k), next);
}

// 128 bits to 64, then the Barrett reduction to 32; the result sits in lane 1.
BROVIK_CLMUL inline uint32_t reduceToRegister(__m128i x) {
    const __m128i k3k4 = _mm_set_epi64x(foldBy128High, foldBy128Low);
    const __m128i k5 = _mm_set_epi64x(0, reduce96To64);
    const __m128i polyMu = _mm_set_epi64x(barrettMu, reflectedPoly);
    const __m128i low32Mask = _mm_setr_epi32(-1, 0, -1, 0);

    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k3k4, 0x10));
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32Mask), k5, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32Mask), polyMu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32Mask), polyMu, 0x00);
    x = _mm_xor_si128(x, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

}  // namespace

BROVIK_CLMUL uint32_t crc32_sse41_pcmul(const uint8_t* src, int64_t len, uint32_t crc) {
    const __m128i k1k2 = _mm_set_epi64x(foldBy512High, foldBy512Low);
    const __m128i k3k4 = _mm_set_epi64x(foldBy128High, foldBy128Low);
    const uint8_t* const end = src + len;

    __m128i a1 = _mm_xor_si128(loadBlock(src), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i a2 = loadBlock(src + 16);
    __m128i a3 = loadBlock(src + 32);
    __m128i a4 = loadBlock(src + 48);
    src += 64;

    for (; end - src >= 64; src += 64) {
        a1 = foldInto(a1, k1k2, loadBlock(src));
        a2 = foldInto(a2, k1k2, loadBlock(src + 16));
        a3 = foldInto(a3, k1k2, loadBlock(src + 32));
        a4 = foldInto(a4, k1k2, loadBlock(src + 48));
    }

    __m128i x = foldInto(a1, k3k4, a2);
    x = foldInto(x, k3k4, a3);
    x = foldInto(x, k3k4, a4);
    for (; end - src >= 16; src += 16) x = foldInto(x, k3k4, loadBlock(src));

    return reduceToRegister(x);
}

#undef BROVIK_CLMUL

}  // namespace brovik
