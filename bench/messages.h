// Small messages: whole compress and uncompress calls on pieces of a file,
// the way a program that handles many records or packets calls a library.
#pragma once

#include <string>
#include <vector>

#include "timing.h"

namespace brovik::bench {

// The piece sizes measured, 100 B to 64 KiB.
const std::vector<size_t>& messageSizes();

// Jobs for the messages section: for each piece size and level 1 and 6,
// zlib-format compression by Brovik, zlib's compress2 and libdeflate with its
// compressor reused, and decoding of zlib's stream by Brovik, zlib's
// uncompress and libdeflate with its decompressor reused. A row's seconds are
// those of one message; its speed is in messages per second.
std::vector<Job> messageJobs(const std::string& name, const std::string& data, Failures& failures);

}  // namespace brovik::bench
