#include "brovik/crc32_simd.h"

#include <immintrin.h>

#include "brovik/crc.h"
#include "brovik/streaming.h"

// Folding for the bit-reflected CRC-32: four 128-bit accumulators move 64
// bytes forward per step, then one accumulator 16 bytes per step, then a
// reduction to 64 bits and a Barrett reduction to the 32-bit register. The
// 256-bit path does the same with four 256-bit accumulators moving 128 bytes
// per step, each holding two 128-bit lanes that fold on their own, and ends on
// the 128-bit reduction. The 512-bit path moves 256 bytes per step with four
// 512-bit accumulators, joins them and their lanes with one multiplication
// each by the distance to the end, and folds a last partial block in by
// shifting the accumulator bytewise.
// Fold constants are (x^n mod P) * x^32, bit-reflected over 64 bits, shifted
// left by one; P is 0x104C11DB7. Moving a 128-bit value d bits forward takes
// x^(d+32) for its low half and x^(d-32) for its high half.

namespace brovik {

namespace {

#define BROVIK_CLMUL __attribute__((target("sse4.1,pclmul")))
#define BROVIK_VPCLMUL __attribute__((target("avx2,pclmul,vpclmulqdq")))
#define BROVIK_VPCLMUL512 __attribute__((target("avx512f,avx512bw,avx512vl,pclmul,vpclmulqdq")))

constexpr long long foldBy512Low = 0x154442BD4;   // x^544
constexpr long long foldBy512High = 0x1C6E41596;  // x^480
constexpr long long foldBy128Low = 0x1751997D0;   // x^160
constexpr long long foldBy128High = 0x0CCAA009E;  // x^96
constexpr long long foldBy1024Low = 0x1E88EF372;  // x^1056
constexpr long long foldBy1024High = 0x14A7FE880; // x^992
constexpr long long foldBy256Low = 0x0F1DA05AA;   // x^288
constexpr long long foldBy256High = 0x15A546366;  // x^224
constexpr long long foldBy2048Low = 0x11542778A;  // x^2080
constexpr long long foldBy2048High = 0x1322D1430; // x^2016
constexpr long long foldBy1536Low = 0x1821D8BC0;  // x^1568
constexpr long long foldBy1536High = 0x12E958AC4; // x^1504
constexpr long long foldBy384Low = 0x03DB1ECDC;   // x^416
constexpr long long foldBy384High = 0x174359406;  // x^352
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

// How far ahead the 256-bit loop asks for cache lines: on long inputs it runs
// at memory speed, and asking eight steps ahead keeps more lines in flight
// than the hardware prefetcher alone; a prefetch past the end never faults.
constexpr int64_t prefetchBytes = 1024;

BROVIK_VPCLMUL inline __m256i loadWideBlock(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// fold() on each 128-bit lane.
BROVIK_VPCLMUL inline __m256i foldInto(__m256i x, __m256i k, __m256i next) {
    const __m256i folded = _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
    return _mm256_xor_si256(folded, next);
}

BROVIK_VPCLMUL512 inline __m512i loadZmm(const uint8_t* p) { return _mm512_loadu_si512(p); }

// fold() on each 128-bit lane, the two products and `next` joined in one
// three-way exclusive or.
BROVIK_VPCLMUL512 inline __m512i foldInto(__m512i x, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                     0x96);
}

BROVIK_VPCLMUL512 inline __m512i foldConstant(long long high, long long low) {
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// Four accumulators of 64 consecutive bytes each, the earliest first, as one:
// each is moved to the end of the last.
BROVIK_VPCLMUL512 inline __m512i joinAccumulators(__m512i a1, __m512i a2, __m512i a3, __m512i a4) {
    const __m512i k1536 = foldConstant(foldBy1536High, foldBy1536Low);
    const __m512i k1024 = foldConstant(foldBy1024High, foldBy1024Low);
    const __m512i k512 = foldConstant(foldBy512High, foldBy512Low);
    const __m512i first = foldInto(a1, k1536, a4);
    const __m512i second = foldInto(a2, k1024, first);
    return foldInto(a3, k512, second);
}

// The four lanes of a 64-byte accumulator, each moved to the end of the last.
BROVIK_VPCLMUL512 inline __m128i joinLanes(__m512i z) {
    const __m512i k = _mm512_set_epi64(0, 0, foldBy128High, foldBy128Low, foldBy256High, foldBy256Low, foldBy384High,
                                       foldBy384Low);
    __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(z, k, 0x00), _mm512_clmulepi64_epi128(z, k, 0x11));
    moved = _mm512_mask_blend_epi64(0xC0, moved, z);  // the last lane stays where it is
    // The zero-masked extractions: GCC 12 warns of the plain ones' undefined source.
    const __m256i halves =
        _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, moved, 0), _mm512_maskz_extracti64x4_epi64(0xF, moved, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
}

// Byte selectors for _mm_shuffle_epi8: 16 bytes from `shuffleWindow + n`
// move a vector's first n bytes to its end; from `shuffleWindow + 16 + n`
// they move its last 16 - n bytes to its start. 0x80 gives a zero byte.
alignas(16) constexpr uint8_t shuffleWindow[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};

// The last 1 to 15 bytes, which end at `end`, after the 16 bytes held in `x`:
// the new last block is x's last 16 - n bytes followed by them, and x's first
// n bytes, 16 bytes before it, fold into it. At least 16 bytes precede `end`.
BROVIK_VPCLMUL512 inline __m128i foldPartialBlock(__m128i x, int64_t n, const uint8_t* end) {
    const __m128i toEnd = loadBlock(shuffleWindow + n);
    const __m128i toStart = loadBlock(shuffleWindow + 16 + n);
    const __m128i block = _mm_blendv_epi8(_mm_shuffle_epi8(x, toStart), loadBlock(end - 16), toStart);
    return foldInto(_mm_shuffle_epi8(x, toEnd), _mm_set_epi64x(foldBy128High, foldBy128Low), block);
}

// The first 64 bytes or more into one 16-byte block: 256 bytes per step while
// there are, then 64.
template <bool prefetch>
BROVIK_VPCLMUL512 inline __m128i foldWide(const uint8_t*& src, const uint8_t* end, uint32_t crc) {
    const __m512i k512 = foldConstant(foldBy512High, foldBy512Low);
    __m512i z = _mm512_xor_si512(loadZmm(src), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    src += 64;
    if (end - src >= 192) {
        const __m512i k2048 = foldConstant(foldBy2048High, foldBy2048Low);
        __m512i a2 = loadZmm(src), a3 = loadZmm(src + 64), a4 = loadZmm(src + 128);
        src += 192;
        for (; end - src >= 256; src += 256) {
            if constexpr (prefetch) {
                for (int64_t line = 0; line < 256; line += 64)
                    _mm_prefetch(reinterpret_cast<const char*>(src + streamPrefetchBytes + line), _MM_HINT_T0);
            }
            z = foldInto(z, k2048, loadZmm(src));
            a2 = foldInto(a2, k2048, loadZmm(src + 64));
            a3 = foldInto(a3, k2048, loadZmm(src + 128));
            a4 = foldInto(a4, k2048, loadZmm(src + 192));
        }
        z = joinAccumulators(z, a2, a3, a4);
    }
    for (; end - src >= 64; src += 64) z = foldInto(z, k512, loadZmm(src));
    return joinLanes(z);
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

BROVIK_VPCLMUL uint32_t crc32_avx2_vpclmul(const uint8_t* src, int64_t len, uint32_t crc) {
    const __m256i k1024 = _mm256_set_epi64x(foldBy1024High, foldBy1024Low, foldBy1024High, foldBy1024Low);
    const __m256i k256 = _mm256_set_epi64x(foldBy256High, foldBy256Low, foldBy256High, foldBy256Low);
    const __m128i k3k4 = _mm_set_epi64x(foldBy128High, foldBy128Low);
    const uint8_t* const end = src + len;

    __m256i a1 = _mm256_xor_si256(loadWideBlock(src), _mm256_setr_epi32(static_cast<int>(crc), 0, 0, 0, 0, 0, 0, 0));
    __m256i a2 = loadWideBlock(src + 32);
    __m256i a3 = loadWideBlock(src + 64);
    __m256i a4 = loadWideBlock(src + 96);
    src += 128;

    for (; end - src >= 128; src += 128) {
        _mm_prefetch(reinterpret_cast<const char*>(src + prefetchBytes), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(src + prefetchBytes + 64), _MM_HINT_T0);
        a1 = foldInto(a1, k1024, loadWideBlock(src));
        a2 = foldInto(a2, k1024, loadWideBlock(src + 32));
        a3 = foldInto(a3, k1024, loadWideBlock(src + 64));
        a4 = foldInto(a4, k1024, loadWideBlock(src + 96));
    }

    __m256i x = foldInto(a1, k256, a2);
    x = foldInto(x, k256, a3);
    x = foldInto(x, k256, a4);
    for (; end - src >= 32; src += 32) x = foldInto(x, k256, loadWideBlock(src));

    // The low lane holds the earlier 16 bytes.
    __m128i y = foldInto(_mm256_castsi256_si128(x), k3k4, _mm256_extracti128_si256(x, 1));
    if (end - src >= 16) y = foldInto(y, k3k4, loadBlock(src));
    return reduceToRegister(y);
}

namespace {

// 16 bytes or more.
template <bool prefetch>
BROVIK_VPCLMUL512 inline __attribute__((always_inline)) uint32_t advanceWide(const uint8_t* src, int64_t len,
                                                                             uint32_t crc) {
    const uint8_t* const end = src + len;
    __m128i x;
    if (len >= 64) {
        x = foldWide<prefetch>(src, end, crc);
    } else {
        x = _mm_xor_si128(loadBlock(src), _mm_cvtsi32_si128(static_cast<int>(crc)));
        src += 16;
    }
    const __m128i k3k4 = _mm_set_epi64x(foldBy128High, foldBy128Low);
    for (; end - src >= 16; src += 16) x = foldInto(x, k3k4, loadBlock(src));
    if (src != end) x = foldPartialBlock(x, end - src, end);
    return reduceToRegister(x);
}

// Inputs that stream from memory, first brought to a cache-line boundary:
// loads that straddle two lines cost two there. Apart, so that the call to
// the table worker costs shorter inputs no saved registers.
BROVIK_VPCLMUL512 __attribute__((noinline)) uint32_t advanceStreaming(const uint8_t* src, int64_t len, uint32_t crc) {
    const auto head = static_cast<int64_t>(-reinterpret_cast<uintptr_t>(src) & 63);
    crc = crc32Tables(src, head, crc);
    return advanceWide<true>(src + head, len - head, crc);
}

}  // namespace

BROVIK_VPCLMUL512 uint32_t crc32_avx512_vpclmul(const uint8_t* src, int64_t len, uint32_t crc) {
    if (len < 16) return crc32Tables(src, len, crc);
    if (len >= streamingBytes) return advanceStreaming(src, len, crc);
    return advanceWide<false>(src, len, crc);
}

#undef BROVIK_VPCLMUL512
#undef BROVIK_VPCLMUL
#undef BROVIK_CLMUL

}  // namespace brovik
