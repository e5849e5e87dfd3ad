#include "brovik/optimal_simd.h"

#include <immintrin.h>

#define BROVIK_AVX2 __attribute__((target("avx2")))
#define BROVIK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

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

namespace {

// Masked lanes neither load nor store, so a span's tail needs no scalar loop
// and the prices past its end are never read. The zero-masked conversion and
// shift: GCC 12 warns of the plain ones' undefined source.
struct OfferAvx512 {
    BROVIK_AVX512 void operator()(Arrival* slots, const uint32_t* lengthPrices, int64_t first, int64_t last,
                                  uint32_t base, uint32_t distance) const {
        const __m512i bases = _mm512_set1_epi64(base);
        const __m512i lanes = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
        for (int64_t length = first; length <= last; length += 8) {
            const int64_t left = last - length + 1;
            const __mmask8 mask = left >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << left) - 1);
            const __m256i prices = _mm256_maskz_loadu_epi32(mask, lengthPrices + length);
            const __m512i priced = _mm512_add_epi64(_mm512_maskz_cvtepu32_epi64(mask, prices), bases);
            const __m512i steps = _mm512_add_epi64(_mm512_set1_epi64(int64_t{distance} << 16 | length), lanes);
            const __m512i candidates = _mm512_or_si512(_mm512_maskz_slli_epi64(mask, priced, 32), steps);
            const __m512i current = _mm512_maskz_loadu_epi64(mask, slots + length);
            const __mmask8 cheaper = _mm512_mask_cmplt_epu64_mask(mask, candidates, current);
            _mm512_mask_storeu_epi64(slots + length, cheaper, candidates);
        }
    }
};

}  // namespace

BROVIK_AVX512 void relaxArrivalsAvx512(const ParseView& view, Arrival* arrival) {
    relaxArrivals(view, arrival, OfferAvx512{});
}

}  // namespace brovik
