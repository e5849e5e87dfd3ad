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

// The arrivals of the next sixteen positions stay in two registers, which
// take every literal and every short match length; only lengths past them
// go through memory. Each position's offers then rarely wait on the stores
// of the position before, which overlap them.
BROVIK_AVX512 void relaxArrivalsAvx512(const ParseView& view, Arrival* arrival) {
    constexpr int64_t window = 16;
    constexpr __mmask8 all = 0xFF;
    const int64_t n = view.n;
    const __m512i lengthsLow = _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 8);
    const __m512i lengthsHigh = _mm512_setr_epi64(9, 10, 11, 12, 13, 14, 15, 16);
    const __m512i pricesLow = _mm512_maskz_cvtepu32_epi64(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(view.lengthPrices + 1)));
    const __m512i pricesHigh = _mm512_maskz_cvtepu32_epi64(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(view.lengthPrices + 9)));
    const __m512i none = _mm512_set1_epi64(static_cast<int64_t>(unreachedArrival));
    // Lanes past the stretch's end stay unreached.
    const uint32_t inside = (1u << std::min<int64_t>(n, window)) - 1;
    __m512i low = _mm512_mask_loadu_epi64(none, static_cast<__mmask8>(inside), arrival + 1);
    __m512i high = _mm512_mask_loadu_epi64(none, static_cast<__mmask8>(inside >> 8), arrival + 9);
    Arrival current = arrival[0];
    const OfferAvx512 offerBeyond;
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t here = priceOfArrival(current);
        low = _mm512_mask_min_epu64(low, 1, low,
                                    _mm512_set1_epi64(static_cast<int64_t>(arrivalOf(here + view.literalPrices[view.bytes[i]], 1, 0))));
        int64_t shorter = 2;
        for (uint32_t k = view.first[i]; k < view.first[i + 1]; ++k) {
            const MatchFound m = view.matches[k];
            const int64_t longest = std::min<int64_t>(m.length, n - i);
            const uint32_t base = here + view.distancePrices[view.distanceCodes[k]];
            // Length l lands in lane l - 1.
            const int64_t top = std::min(longest, window);
            if (top > shorter) {
                const uint32_t lanes = ((1u << top) - 1) & ~((1u << shorter) - 1);
                const __m512i bases = _mm512_set1_epi64(base);
                const __m512i steps = _mm512_set1_epi64(int64_t{m.distance} << 16);
                const __m512i lowOffers = _mm512_or_si512(
                    _mm512_maskz_slli_epi64(all, _mm512_add_epi64(bases, pricesLow), 32), _mm512_or_si512(steps, lengthsLow));
                const __m512i highOffers = _mm512_or_si512(
                    _mm512_maskz_slli_epi64(all, _mm512_add_epi64(bases, pricesHigh), 32), _mm512_or_si512(steps, lengthsHigh));
                low = _mm512_mask_min_epu64(low, static_cast<__mmask8>(lanes), low, lowOffers);
                high = _mm512_mask_min_epu64(high, static_cast<__mmask8>(lanes >> 8), high, highOffers);
            }
            if (longest > window)
                offerBeyond(arrival + i, view.lengthPrices, std::max(shorter + 1, window + 1), longest, base, m.distance);
            shorter = m.length;
            if (longest < m.length) break;
        }
        // Position i + 1 has had all its offers: it leaves the registers, and
        // the one past them comes in.
        current = static_cast<Arrival>(_mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(__mmask8{0xF}, low, 0)));
        arrival[i + 1] = current;
        const int64_t incoming = i + 1 + window;
        const __m512i next = _mm512_set1_epi64(static_cast<int64_t>(incoming <= n ? arrival[incoming] : unreachedArrival));
        low = _mm512_maskz_alignr_epi64(all, high, low, 1);
        high = _mm512_maskz_alignr_epi64(all, next, high, 1);
    }
}

}  // namespace brovik
