// When the 512-bit checksum loops ask for cache lines ahead themselves.
#pragma once

#include <cstdint>

namespace brovik {

// From this input length on, the data streams from memory, and a 512-bit
// loop outruns the hardware prefetcher: it asks for lines this far ahead
// (8 KiB beat 1 KiB by a fifth on 64 MiB). On shorter inputs, mostly in
// cache, the requests would only take load slots.
constexpr int64_t streamingBytes = 65536;
constexpr int64_t streamPrefetchBytes = 8192;

}  // namespace brovik
