// Brovik: whole-buffer compression and decompression in raw DEFLATE
// (RFC 1951), zlib (RFC 1950) and gzip (RFC 1952).
#pragma once

#include <cstdint>
#include <functional>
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

struct UncompressOptions {
    // Past this many decoded bytes decoding stops with "Uncompressed data
    // exceeds the size limit"; -1: no limit.
    int64_t maxOutputSize = -1;
    // gzip: stop after the first member; StreamResult::consumed tells where
    // the next one begins.
    bool singleMember = false;
};

// As above, within the options' limits. Memory for the output stays within
// the limit plus a small constant.
BROVIK_API std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                                  const UncompressOptions& options);

// Receives the decoded bytes in order, in pieces of at most
// streamPieceSize bytes. An exception it throws passes through the library
// unchanged and ends the decoding.
using OutputSink = std::function<void(const uint8_t* data, int64_t len)>;

struct StreamResult {
    int64_t consumed;  // input bytes used: the whole stream with its container, trailer included
    int64_t produced;  // bytes handed to the sink
};

// The largest piece uncompressStream hands to its sink.
constexpr int64_t streamPieceSize = 256 << 10;

// Decodes like uncompress, with the same bytes and the same errors, holding
// only the 32 KiB window and a fixed buffer whatever the output size. Bytes
// decoded before an error may already have reached the sink.
BROVIK_API StreamResult uncompressStream(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                                         const OutputSink& sink, const UncompressOptions& options = {});

// Compresses `len` bytes at `src` at `level` (-2 to 9, see common.h) into the
// container `dataFormat`, which must not be dfDetect.
BROVIK_API std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat);
BROVIK_API std::string compress(const std::string& src, int64_t level = levelDefault,
                                CompressedDataFormat dataFormat = dfGzip);
BROVIK_API std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level = levelDefault,
                                         CompressedDataFormat dataFormat = dfGzip);

}  // namespace brovik
