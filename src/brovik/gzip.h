// The gzip container of RFC 1952, reading side.
#pragma once

#include <cstdint>

#include "brovik/inflate.h"
#include "brovik/output.h"

namespace brovik {

// Decodes every member of a gzip file into `out`, from its write position on.
void uncompressGzip(OutputTarget& out, const uint8_t* src, int64_t len, DecoderPath path);

// The size the last four bytes give (of the last member, modulo 2^32),
// capped by what DEFLATE can expand the input to; 0 for an input whose fixed
// header fails. It is untrusted: a growing result reserves it, nothing more.
int64_t gzipExpectedSize(const uint8_t* src, int64_t len);

// Index of the first zero byte at or after `pos` and before `len`.
int64_t nextZeroByte(const uint8_t* src, int64_t len, int64_t pos);

}  // namespace brovik
