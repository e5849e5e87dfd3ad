// Finding where a DEFLATE block may start in the middle of a stream, at any
// bit offset, without decoding what comes before it. Almost every offset is
// refused by a few bit tests; the rest by checking that the header's codes
// are ones an encoder writes. A candidate is only that: a decoder that
// starts there must still meet the end of the data before it exactly.
#pragma once

#include <cstdint>
#include <vector>

namespace brovik {

// Whether a non-final dynamic block can start at bit `bit` of the `len`
// bytes at `src`: the type bits, HLIT and HDIST in range, a complete
// code-length code, code lengths that it decodes to within the counts, an
// end-of-block code, and literal/length and distance codes that are
// complete (or a single code of one bit, or no distance code at all).
bool dynamicBlockCandidate(const uint8_t* src, int64_t len, int64_t bit);

// Whether a non-final stored block can start at bit `bit`: the type bits,
// then at the next byte boundary a LEN whose complement is NLEN, with the
// LEN bytes inside the input.
bool storedBlockCandidate(const uint8_t* src, int64_t len, int64_t bit);

// The first bit offset in [fromBit, toBit) where either may start, or toBit.
int64_t nextBlockCandidate(const uint8_t* src, int64_t len, int64_t fromBit, int64_t toBit);

// Every bit offset in [fromBit, toBit) where either may start, in order.
std::vector<int64_t> findBlockCandidates(const uint8_t* src, int64_t len, int64_t fromBit, int64_t toBit);

}  // namespace brovik
