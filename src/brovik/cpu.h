// The processor's features, detected once, and the switch that forces the
// portable paths.
#pragma once

#include <cstdint>

namespace brovik {

// What the SIMD paths need, each with the operating system's support for its
// registers where that matters.
struct CpuFeatures {
    bool ssse3 = false;
    bool carrylessMultiply = false;  // PCLMULQDQ and SSE4.1
    bool avx2 = false;               // AVX2, with the YMM registers saved by the operating system
    bool vpclmulqdq = false;         // carry-less multiplication on YMM registers, with AVX2 and PCLMULQDQ
    bool bmi2 = false;               // flag-free shifts and bit extraction on general registers
};

// Asks the processor (CPUID, XGETBV) afresh. CPUID traps to the hypervisor on
// virtual machines, about a microsecond a call, so the library asks once.
CpuFeatures detectCpuFeatures();

// The processor's features, detected on the first call (thread-safe).
const CpuFeatures& processorFeatures();

// True when the environment variable BROVIK_DISABLE_SIMD, read once, is set
// to anything but empty or "0": the library then takes only its portable
// paths, so that one machine can test both.
bool simdDisabled();

// The features the library's paths are chosen by: the processor's, or none
// when SIMD is disabled.
const CpuFeatures& cpuFeatures();

}  // namespace brovik
