#include "brovik/optimal_simd.h"

#include <immintrin.h>

#define BROVIK_AVX2 __attribute__((target("avx2")))

namespace brovik {

BROVIK_AVX2 void offerMatchLengthsAvx2(Arrival* slots, const uint32_t* lengthPrices, int64_t first, int64_t last,
                                       uint32_t base, uint32_t distance) {
    const __m256i bases = _mm256_set1_epi64x(base);
    const __m256i four = _mm256_set1_epi64x(4);
    const int64_t step = int64_t{distance} << 16 | first;
    __m256i steps = _mm256_setr_epi64x(step, step + 1, step + 2, step + 3);
    int64_t length = first;
    for (; length + 3 <= last; length += 4) {
        const __m128i prices = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengthPrices + length));
        const __m256i priced = _mm256_add_epi64(_mm256_cvtepu32_epi64(prices), bases);
        const __m256i candidates = _mm256_or_si256(_mm256_slli_epi64(priced, 32), steps);
        auto* at = reinterpret_cast<__m256i*>(slots + length);
        const __m256i current = _mm256_loadu_si256(at);
        // Both sides are positive as signed numbers.
        const __m256i cheaper = _mm256_cmpgt_epi64(current, candidates);
        _mm256_storeu_si256(at, _mm256_blendv_epi8(current, candidates, cheaper));
        steps = _mm256_add_epi64(steps, four);
    }
    offerMatchLengths(slots, lengthPrices, length, last, base, distance);
}

}  // namespace brovik
