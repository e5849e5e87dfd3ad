#include "brovik/cpu.h"

#include <cpuid.h>

#include <cstdlib>
#include <string_view>

namespace brovik {

namespace {

struct CpuidResult {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidResult r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// XCR0, the register states the operating system saves; only valid to ask
// when CPUID reports OSXSAVE.
uint64_t extendedControlRegister0() {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}

bool bit(uint32_t value, int n) { return (value >> n) & 1; }

}  // namespace

CpuFeatures detectCpuFeatures() {
    CpuFeatures f;
    const uint32_t maxLeaf = cpuid(0, 0).eax;
    if (maxLeaf < 1) return f;
    const uint32_t ecx = cpuid(1, 0).ecx;
    const bool pclmulqdq = bit(ecx, 1), sse41 = bit(ecx, 19);
    f.ssse3 = bit(ecx, 9);
    f.carrylessMultiply = pclmulqdq && sse41;
    // BMI2 works on general registers: no operating-system state to check.
    const CpuidResult leaf7 = maxLeaf >= 7 ? cpuid(7, 0) : CpuidResult{};
    f.bmi2 = bit(leaf7.ebx, 8);
    const bool xsave = bit(ecx, 26), osxsave = bit(ecx, 27), avx = bit(ecx, 28);
    constexpr uint64_t xmmAndYmmState = 0x6;
    if (!(xsave && osxsave && avx) || (extendedControlRegister0() & xmmAndYmmState) != xmmAndYmmState) return f;
    f.avx2 = bit(leaf7.ebx, 5);
    f.vpclmulqdq = f.avx2 && pclmulqdq && bit(leaf7.ecx, 10);
    return f;
}

const CpuFeatures& processorFeatures() {
    static const CpuFeatures features = detectCpuFeatures();
    return features;
}

bool simdDisabled() {
    static const bool disabled = [] {
        const char* value = std::getenv("BROVIK_DISABLE_SIMD");
        return value != nullptr && *value != '\0' && std::string_view(value) != "0";
    }();
    return disabled;
}

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = simdDisabled() ? CpuFeatures{} : processorFeatures();
    return features;
}

}  // namespace brovik
