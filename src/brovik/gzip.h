// The gzip container of RFC 1952, reading side.
#pragma once

#include <cstdint>

#include "brovik/inflate.h"
#include "brovik/inflate_stream.h"
#include "brovik/output.h"

namespace brovik {

// Decodes every member of a gzip file into `out`, from its write position
// on; only the first with `singleMember`.
void uncompressGzip(OutputTarget& out, const uint8_t* src, int64_t len, DecoderPath path, bool singleMember);

// The same through the streaming state, each member's CRC-32 and size
// running over the pieces. Returns the index after the last member read.
int64_t uncompressGzipStream(StreamState& state, const uint8_t* src, int64_t len, bool singleMember);

// The size the last four bytes give (of the last member, modulo 2^32),
// capped by what DEFLATE can expand the input to; 0 for an input whose fixed
// header fails. It is untrusted: a growing result reserves it, nothing more.
int64_t gzipExpectedSize(const uint8_t* src, int64_t len);

// Index of the first zero byte at or after `pos` and before `len`.
int64_t nextZeroByte(const uint8_t* src, int64_t len, int64_t pos);

}  // namespace brovik
