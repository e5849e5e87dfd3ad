#include "brovik/adler32.h"

#include <iterator>

#include "brovik/adler32_simd.h"
#include "brovik/cpu.h"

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

uint32_t adler32Portable(const uint8_t* src, int64_t len, uint32_t adler) {
    AdlerSums sums = reduce({adler & 0xFFFF, adler >> 16});
    for (; len >= bytesPerReduction; len -= bytesPerReduction, src += bytesPerReduction)
        sums = reduce(addBytes(sums, src, bytesPerReduction));
    if (len > 0) sums = addBytes(sums, src, len);
    sums = reduce(sums);
    return (sums.s2 << 16) | sums.s1;
}

// Sum 1 of A B is sum1(A) + sum1(B) - 1 (both start at 1); every byte of B
// also adds sum1(A) - 1 once more to sum 2.
uint32_t adler32OfConcatenation(uint32_t adler1, uint32_t adler2, int64_t len2) {
    if (len2 < 0) return 0xFFFFFFFF;
    const uint64_t a1 = adler1 & 0xFFFF, a2 = adler1 >> 16;
    const uint64_t b1 = adler2 & 0xFFFF, b2 = adler2 >> 16;
    const uint64_t lengthModulo = static_cast<uint64_t>(len2) % adlerModulus;
    const uint64_t s1 = (a1 + b1 + adlerModulus - 1) % adlerModulus;
    const uint64_t s2 = (a2 + b2 + lengthModulo * ((a1 + adlerModulus - 1) % adlerModulus)) % adlerModulus;
    return static_cast<uint32_t>(s2 << 16 | s1);
}

namespace {

// The 512-bit path needs VNNI: without it (the first AVX-512 processors) it
// would gain little over AVX2 and lower the clock.
constexpr AdlerKernel kernels[] = {
    {"avx512-vnni", [](const CpuFeatures& cpu) { return cpu.avx512vnni; }, adler32_avx512_vnni},
    {"avx2", [](const CpuFeatures& cpu) { return cpu.avx2; }, adler32_avx2},
    {"ssse3", [](const CpuFeatures& cpu) { return cpu.ssse3; }, adler32_ssse3},
    {"portable", [](const CpuFeatures&) { return true; }, adler32Portable},
};

}  // namespace

std::span<const AdlerKernel> adlerKernels() { return kernels; }

const AdlerKernel& chooseAdlerKernel(const CpuFeatures& cpu) { return firstKernelThatRuns<AdlerKernel>(kernels, cpu); }

const AdlerKernel& adlerKernel() {
    static const AdlerKernel& chosen = chooseAdlerKernel(cpuFeatures());
    return chosen;
}

namespace {

uint32_t chooseThenRun(const uint8_t* src, int64_t len, uint32_t adler) {
    const AdlerRun run = adlerKernel().run;
    chosenAdlerRun.store(run, std::memory_order_relaxed);
    return run(src, len, adler);
}

}  // namespace

std::atomic<AdlerRun> chosenAdlerRun{chooseThenRun};

}  // namespace brovik
