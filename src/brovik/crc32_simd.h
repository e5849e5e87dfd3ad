// CRC-32 by carry-less multiplication (PCLMULQDQ and SSE4.1, VPCLMULQDQ and
// AVX2, or VPCLMULQDQ and AVX-512).
#pragma once

#include <cstdint>

namespace brovik {

// Advances the raw CRC-32 register over `len` bytes. `len` must be a multiple
// of 16 and at least 64; only call it when CPUID reports PCLMULQDQ and SSE4.1.
uint32_t crc32_sse41_pcmul(const uint8_t* src, int64_t len, uint32_t crc);

// The same with 256-bit carry-less multiplication. `len` must be a multiple
// of 16 and at least 128; only call it when CPUID reports VPCLMULQDQ and AVX2
// and the operating system saves the YMM registers.
uint32_t crc32_avx2_vpclmul(const uint8_t* src, int64_t len, uint32_t crc);

// The same with 512-bit carry-less multiplication, over any length (none
// for `len` <= 0); only call it when CPUID reports VPCLMULQDQ and AVX-512 F,
// BW and VL and the operating system saves the ZMM and opmask registers.
uint32_t crc32_avx512_vpclmul(const uint8_t* src, int64_t len, uint32_t crc);

}  // namespace brovik
