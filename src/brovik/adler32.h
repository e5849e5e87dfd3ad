// Adler-32 of RFC 1950.
#pragma once

#include <cstdint>

namespace brovik {

// Adler-32 of `len` bytes (1 for len <= 0); the SSSE3 path when the processor
// has it (AVX2 on long inputs where it can), else the portable loop.
uint32_t adler32(const uint8_t* src, int64_t len);

// Running form: the Adler-32 of the bytes behind `adler` (1 for none)
// followed by these `len` bytes. The piece goes through adler32 and the two
// values are combined.
uint32_t adler32Update(uint32_t adler, const uint8_t* src, int64_t len);

// Below this length adler32 does not ask about the AVX2 path: the extra CPUID
// query costs about a microsecond where the instruction traps to a
// hypervisor, more than the wider vectors save on a shorter input.
constexpr int64_t wideAdlerMinimum = 128 << 10;

// The portable loop alone.
uint32_t adler32Portable(const uint8_t* src, int64_t len);

}  // namespace brovik
