// Adler-32 with SSSE3 or AVX2, 64 bytes per step, or AVX-512 with VNNI, 256.
#pragma once

#include <cstdint>

namespace brovik {

// Only call it when CPUID reports SSSE3. Continues the Adler-32 value `adler`
// (1 to start) over any non-negative length and gives the portable loop's
// value; raises "Adler-32 len < 0" for a negative length.
uint32_t adler32_ssse3(const uint8_t* src, int64_t len, uint32_t adler = 1);

// The same with 32-byte vectors; only call it when CPUID reports AVX2 and the
// operating system saves the YMM registers.
uint32_t adler32_avx2(const uint8_t* src, int64_t len, uint32_t adler = 1);

// The same with 64-byte vectors; only call it when CPUID reports AVX-512 F,
// BW, VL and VNNI and the operating system saves the ZMM and opmask registers.
uint32_t adler32_avx512_vnni(const uint8_t* src, int64_t len, uint32_t adler = 1);

}  // namespace brovik
