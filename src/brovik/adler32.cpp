#include "brovik/adler32.h"

#include "brovik/adler32_simd.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

constexpr uint32_t adlerModulus = 65521;

// The largest run of bytes after which neither unreduced sum can pass
// 2^32 - 1: 255 * n * (n + 1) / 2 + (n + 1) * 65520 <= 2^32 - 1.
constexpr int64_t bytesPerReduction = 5552;

struct AdlerSums {
    uint32_t s1;
    uint32_t s2;
};

inline AdlerSums addBytes(AdlerSums sums, const uint8_t* p, int64_t count) {
    const uint8_t* const stepsEnd = p + (count & ~int64_t{7});
    const uint8_t* const end = p + count;
    uint32_t s1 = sums.s1, s2 = sums.s2;
    for (; p != stepsEnd; p += 8) {
        s1 += p[0]; s2 += s1;
        s1 += p[1]; s2 += s1;
        s1 += p[2]; s2 += s1;
        s1 += p[3]; s2 += s1;
        s1 += p[4]; s2 += s1;
        s1 += p[5]; s2 += s1;
        s1 += p[6]; s2 += s1;
        s1 += p[7]; s2 += s1;
    }
    for (; p != end; ++p) {
        s1 += *p;
        s2 += s1;
    }
    return {s1, s2};
}

inline AdlerSums reduce(AdlerSums sums) { return {sums.s1 % adlerModulus, sums.s2 % adlerModulus}; }

}  // namespace

uint32_t adler32Portable(const uint8_t* src, int64_t len) {
    AdlerSums sums{1, 0};
    for (; len >= bytesPerReduction; len -= bytesPerReduction, src += bytesPerReduction)
        sums = reduce(addBytes(sums, src, bytesPerReduction));
    if (len > 0) sums = addBytes(sums, src, len);
    sums = reduce(sums);
    return (sums.s2 << 16) | sums.s1;
}

// A length of 0 or less yields 1 on either path, so the answer never depends
// on the processor.
uint32_t adler32(const uint8_t* src, int64_t len) {
    const uint32_t ecx = cpuid(1, 0).ecx;
    if (!hasSsse3(ecx) || len <= 0) return adler32Portable(src, len);
    if (len >= wideAdlerMinimum && wideVectorFeatures(ecx).avx2) return adler32_avx2(src, len);
    return adler32_ssse3(src, len);
}

// With A's sums (a1, a2) and B's (b1, b2) over n bytes: s1 = a1 + b1 - 1, and
// every byte of B adds a1 - 1 more to s2 than it did alone.
uint32_t adler32Update(uint32_t adler, const uint8_t* src, int64_t len) {
    if (len <= 0) return adler;
    const uint32_t piece = adler32(src, len);
    const uint64_t a1 = adler & 0xFFFF, a2 = adler >> 16;
    const uint64_t b1 = piece & 0xFFFF, b2 = piece >> 16;
    const uint64_t n = static_cast<uint64_t>(len) % adlerModulus;
    const uint64_t s1 = (a1 + b1 + adlerModulus - 1) % adlerModulus;
    const uint64_t s2 = (a2 + b2 + n * (a1 + adlerModulus - 1)) % adlerModulus;
    return static_cast<uint32_t>(s2 << 16 | s1);
}

}  // namespace brovik
