// The largest output the encoder can give, for sizing a buffer before a call.
#pragma once

#include <cstdint>

#include "brovik/common.h"

namespace brovik {

// The most bytes `compress` can return for `len` input bytes at `level` in
// `dataFormat`. Raises what compress raises for a bad level, format or
// length, and "Invalid buffer length" when the bound would not fit in 64 bits.
int64_t compressBoundOf(int64_t len, int64_t level, CompressedDataFormat dataFormat);

}  // namespace brovik
