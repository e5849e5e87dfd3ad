// Brovik: whole-buffer compression and decompression in raw DEFLATE
// (RFC 1951), zlib (RFC 1950) and gzip (RFC 1952).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brovik/common.h"

namespace brovik {

// Decompresses `len` bytes at `src`. With dfDetect the format is recognised
// from the first bytes (zlib or gzip; raw DEFLATE is never guessed).
BROVIK_API std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat);
BROVIK_API std::string uncompress(const std::string& src, CompressedDataFormat dataFormat = dfDetect);
BROVIK_API std::vector<uint8_t> uncompress(const std::vector<uint8_t>& src,
                                           CompressedDataFormat dataFormat = dfDetect);

// Decompresses `len` bytes at `src` into the caller's `capacity` bytes at
// `dst` and returns how many it wrote. Nothing is allocated for the output
// and nothing is written past `capacity`; output that does not fit raises
// BrovikError "Output buffer too small". Otherwise the bytes and the errors
// are those of uncompress.
BROVIK_API int64_t uncompressInto(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, uint8_t* dst,
                                  int64_t capacity);

// Compresses `len` bytes at `src` at `level` (-2 to 9, see common.h) into the
// container `dataFormat`, which must not be dfDetect.
BROVIK_API std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat);
BROVIK_API std::string compress(const std::string& src, int64_t level = levelDefault,
                                CompressedDataFormat dataFormat = dfGzip);
BROVIK_API std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level = levelDefault,
                                         CompressedDataFormat dataFormat = dfGzip);

}  // namespace brovik
