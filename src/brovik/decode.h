// The decoding entry points with the choice of decoder loops, which the
// public ones fix to the fast path; the differential tests call them with the
// generic loop alone. Defined beside the public entry points.
#pragma once

#include <cstdint>
#include <string>

#include "brovik.h"
#include "brovik/common.h"
#include "brovik/inflate.h"
#include "brovik/member_pool.h"
#include "brovik/output.h"

namespace brovik {

// `sizes` cut a stream of many members into the runs that threads decode;
// tests make them small.
std::string uncompressWith(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, DecoderPath path,
                           const UncompressOptions& options = {}, const MemberRunSizes& sizes = {});

StreamResult uncompressStreamWith(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                                  const OutputSink& sink, const UncompressOptions& options,
                                  const MemberRunSizes& sizes);

// Raises "Input and output buffers overlap" when the two share a byte.
void checkSeparate(const uint8_t* src, int64_t len, const uint8_t* dst, int64_t capacity);

int64_t uncompressIntoWith(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, uint8_t* dst,
                           int64_t capacity, DecoderPath path, const UncompressOptions& options = {},
                           const MemberRunSizes& sizes = {});

}  // namespace brovik
