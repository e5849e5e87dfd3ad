/*
 * Works out which SIMD features the process may use and caches the answer. CPUID bits are combined
 * with the register states the operating system saves, then passed through one prerequisite step
 * that drops a feature whose foundations are absent. The names from the environment are then
 * cleared from that result, and the same step runs again so that dependents fall with them.
 * Function-local statics hold the detected set, the switches and the final set, so changing the
 * environment after first use has no effect.
 */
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
    // ECX = 0 selects XCR0; the result comes back split over EDX:EAX and is joined below.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}

bool bit(uint32_t value, int n) { return (value >> n) & 1; }

// A feature is only usable with the ones it builds on: the wider paths also
// run the narrower instructions.
CpuFeatures withPrerequisites(CpuFeatures f) {
    // The order matters: each line reads fields already settled above it, so one pass is enough.
    // Clearing ssse3 alone clears avx2, then avx512, then avx512vnni, while bmi2 stays.
    f.carrylessMultiply = f.carrylessMultiply && f.ssse3;
    f.avx2 = f.avx2 && f.ssse3;
    f.vpclmulqdq = f.vpclmulqdq && f.avx2 && f.carrylessMultiply;
    f.avx512 = f.avx512 && f.avx2;
    f.vpclmulqdq512 = f.vpclmulqdq512 && f.avx512 && f.vpclmulqdq;
    f.avx512vnni = f.avx512vnni && f.avx512;
    f.avx512vbmi = f.avx512vbmi && f.avx512;
    return f;
}

struct SwitchableFeature {
    std::string_view name;
    // A member pointer lets one loop clear whichever field a name stands for.
    bool CpuFeatures::*field;
};

constexpr SwitchableFeature switchableFeatures[] = {
    {"avx512", &CpuFeatures::avx512}, {"vpclmulqdq", &CpuFeatures::vpclmulqdq},
    {"avx2", &CpuFeatures::avx2},     {"pclmulqdq", &CpuFeatures::carrylessMultiply},
    {"ssse3", &CpuFeatures::ssse3},   {"bmi2", &CpuFeatures::bmi2},
};

constexpr std::string_view everyFeature = "all";

// Calls `visit` on each non-empty name of a comma-separated list.
template <typename Visit>
void forEachName(std::string_view names, Visit visit) {
    while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        if (!name.empty()) visit(name);
        // Without a comma the whole rest was the name, so the list ends; "a,,b" visits a and b.
        // Spaces are not trimmed, so " avx2" matches no name.
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
}

const char* environmentValue(const char* variable) {
    const char* value = std::getenv(variable);
    // A string_view must not be built from a null pointer, so an unset variable reads as empty.
    return value != nullptr ? value : "";
}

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
    // Below leaf 7 the zeroed result leaves this and the later leaf 7 features false.
    f.bmi2 = bit(leaf7.ebx, 8);
    const bool xsave = bit(ecx, 26), osxsave = bit(ecx, 27), avx = bit(ecx, 28);
    // This must come before XGETBV, which faults unless the system has enabled OSXSAVE. The
    // features found so far are kept.
    if (!(xsave && osxsave && avx)) return withPrerequisites(f);
    const uint64_t savedState = extendedControlRegister0();
    constexpr uint64_t xmmAndYmmState = 0x6;
    if ((savedState & xmmAndYmmState) != xmmAndYmmState) return withPrerequisites(f);
    f.avx2 = bit(leaf7.ebx, 5);
    f.vpclmulqdq = pclmulqdq && bit(leaf7.ecx, 10);
    // Opmask, the upper halves of ZMM0-15 and ZMM16-31, besides XMM and YMM.
    constexpr uint64_t zmmState = 0xE6;
    const bool avx512fBwVl = bit(leaf7.ebx, 16) && bit(leaf7.ebx, 30) && bit(leaf7.ebx, 31);
    f.avx512 = avx512fBwVl && (savedState & zmmState) == zmmState;
    // CPUID has no separate bit for the ZMM form; withPrerequisites clears it where avx512 is
    // missing.
    f.vpclmulqdq512 = f.vpclmulqdq;
    f.avx512vnni = bit(leaf7.ecx, 11);
    f.avx512vbmi = bit(leaf7.ecx, 1);
    return withPrerequisites(f);
}

const CpuFeatures& processorFeatures() {
    static const CpuFeatures features = detectCpuFeatures();
    return features;
}

CpuFeatures withoutFeatures(CpuFeatures features, std::string_view names) {
    forEachName(names, [&features](std::string_view name) {
        // This also clears the fields without a name of their own, such as avx512vnni, which
        // otherwise fall only with avx512.
        if (name == everyFeature) features = CpuFeatures{};
        for (const SwitchableFeature& s : switchableFeatures)
            if (name == s.name) features.*s.field = false;
    });
    return withPrerequisites(features);
}

bool knowsEveryFeatureName(std::string_view names) {
    // An empty list has no unknown name and gives true.
    bool known = true;
    forEachName(names, [&known](std::string_view name) {
        bool found = name == everyFeature;
        for (const SwitchableFeature& s : switchableFeatures) found = found || name == s.name;
        known = known && found;
    });
    return known;
}

bool simdDisabled() {
    static const bool disabled = [] {
        const std::string_view value = environmentValue("BROVIK_DISABLE_SIMD");
        // Only the exact text "0" counts as off; "false" disables SIMD too.
        return !value.empty() && value != "0";
    }();
    return disabled;
}

std::string_view disabledFeatureNames() {
    static const std::string_view names = simdDisabled() ? everyFeature : environmentValue("BROVIK_CPU_DISABLE");
    return names;
}

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = withoutFeatures(processorFeatures(), disabledFeatureNames());
    return features;
}

}  // namespace brovik
