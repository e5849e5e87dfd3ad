// The processor's features, detected once, and the switches that turn them
// off for tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brovik {

// What the SIMD paths need, each with the operating system's support for its
// registers where that matters.
struct CpuFeatures {
    bool ssse3 = false;
    bool carrylessMultiply = false;  // PCLMULQDQ and SSE4.1
    bool avx2 = false;               // AVX2, with the YMM registers saved by the operating system
    bool vpclmulqdq = false;         // carry-less multiplication on YMM registers, with AVX2 and PCLMULQDQ
    bool bmi2 = false;               // flag-free shifts and bit extraction on general registers
    bool avx512 = false;             // AVX-512 F, BW and VL, with the ZMM and opmask registers saved
    bool vpclmulqdq512 = false;      // carry-less multiplication on ZMM registers, with AVX-512 and VPCLMULQDQ
    bool avx512vnni = false;         // byte dot products (VPDPBUSD) on ZMM registers, with AVX-512
    bool avx512vbmi = false;         // byte permutes and bit-field gathers (VPERMB, VPMULTISHIFTQB), with AVX-512
};

// Asks the processor (CPUID, XGETBV) afresh. CPUID traps to the hypervisor on
// virtual machines, about a microsecond a call, so the library asks once.
CpuFeatures detectCpuFeatures();

// The processor's features, detected on the first call (thread-safe).
const CpuFeatures& processorFeatures();

// `features` with the named ones turned off, and with them every feature that
// builds on one of them (AVX-512 on AVX2, VPCLMULQDQ on AVX2 and PCLMULQDQ,
// and so on). `names` is a comma-separated list of avx512, vpclmulqdq, avx2,
// pclmulqdq, ssse3 and bmi2, or "all"; other names are ignored.
CpuFeatures withoutFeatures(CpuFeatures features, std::string_view names);

// True when every name in the comma-separated list is one withoutFeatures knows.
bool knowsEveryFeatureName(std::string_view names);

// True when the environment variable BROVIK_DISABLE_SIMD, read once, is set
// to anything but empty or "0": the library then takes only its portable
// paths, so that one machine can test both.
bool simdDisabled();

// The features turned off for this process, read once: "all" when SIMD is
// disabled, else the environment variable BROVIK_CPU_DISABLE (for example
// "avx512,vpclmulqdq"), so that one machine can test every path.
std::string_view disabledFeatureNames();

// The features the library's paths are chosen by: the processor's, less the
// ones turned off.
const CpuFeatures& cpuFeatures();

// The first of `kernels`, widest first, whose features `cpu` has; the last
// is the portable one, which runs everywhere.
template <class Kernel>
const Kernel& firstKernelThatRuns(std::span<const Kernel> kernels, const CpuFeatures& cpu) {
    for (const Kernel& kernel : kernels)
        if (kernel.runsOn(cpu)) return kernel;
    return kernels.back();
}

}  // namespace brovik
