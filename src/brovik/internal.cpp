#include "brovik/internal.h"

#include <cpuid.h>

namespace brovik {

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidResult r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

namespace {

// XCR0, the register states the operating system saves; only valid to ask
// when CPUID reports OSXSAVE.
uint64_t extendedControlRegister0() {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}

}  // namespace

WideVectorFeatures wideVectorFeatures(uint32_t leaf1Ecx) {
    const bool pclmulqdq = (leaf1Ecx >> 1) & 1;
    const bool xsave = (leaf1Ecx >> 26) & 1;
    const bool osxsave = (leaf1Ecx >> 27) & 1;
    const bool avx = (leaf1Ecx >> 28) & 1;
    if (!(xsave && osxsave && avx)) return {false, false};
    constexpr uint64_t xmmAndYmmState = 0x6;
    if ((extendedControlRegister0() & xmmAndYmmState) != xmmAndYmmState) return {false, false};
    // XSAVE is enumerated by leaf 13, so a processor that reports it has leaf
    // 7 too and there is no need to ask leaf 0 for the highest leaf.
    const CpuidResult leaf7 = cpuid(7, 0);
    const bool avx2 = (leaf7.ebx >> 5) & 1;
    const bool vpclmulqdq = (leaf7.ecx >> 10) & 1;
    return {avx2, avx2 && vpclmulqdq && pclmulqdq};
}

}  // namespace brovik
