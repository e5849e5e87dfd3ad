// The wide part of the block search: which of 64 bit offsets may start a
// dynamic block by their first header bits and code-length code.
#pragma once

#include <cstdint>

namespace brovik {

// Bytes from `at` that a 64-offset step reads.
constexpr int64_t headerStepReach = 96;

// Bit p set when offset p from bit 0 of `at` has BFINAL 0, BTYPE 2, HLIT
// and HDIST in range and a complete code-length code; `at` must have
// `headerStepReach` readable bytes. Needs AVX-512 with VBMI.
uint64_t dynamicHeaderOffsetsAvx512(const uint8_t* at);

// The same from the portable code, which the search takes without VBMI.
uint64_t dynamicHeaderOffsets(const uint8_t* at);

}  // namespace brovik
