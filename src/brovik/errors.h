// The library's error table: every message it raises, once, with its kind.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "brovik/common.h"

namespace brovik {

struct ErrorEntry {
    ErrorCode code;
    const char* text;
    bool takesDetail = false;  // the raised message is the text followed by a detail, e.g. the level
};

namespace errors {

// One text, three kinds: the decoder's invalid data, a container or stream
// that ends too early, and the block writer's check of its token contract.
inline constexpr const char* invalidBufferText = "Invalid buffer, unable to uncompress";

inline constexpr ErrorEntry invalidData{ErrorCode::badBlockData, invalidBufferText};
inline constexpr ErrorEntry invalidSymbol{ErrorCode::badBlockData, "Invalid symbol"};
inline constexpr ErrorEntry invalidBlockHeader{ErrorCode::badBlockData, "Invalid block header"};
inline constexpr ErrorEntry truncated{ErrorCode::truncatedInput, invalidBufferText};
inline constexpr ErrorEntry endOfBuffer{ErrorCode::truncatedInput, "Cannot read further, at end of buffer"};
inline constexpr ErrorEntry undetectedFormat{ErrorCode::badHeader, "Unable to detect compressed data format"};
inline constexpr ErrorEntry unsupportedMethod{ErrorCode::badHeader, "Unsupported compression method"};
inline constexpr ErrorEntry invalidCompressionInfo{ErrorCode::badHeader, "Invalid compression info"};
inline constexpr ErrorEntry invalidHeader{ErrorCode::badHeader, "Invalid header"};
inline constexpr ErrorEntry gzipIdentification{ErrorCode::badHeader, "Failed gzip identification values check"};
inline constexpr ErrorEntry reservedFlags{ErrorCode::badHeader, "Reserved flag bits set"};
inline constexpr ErrorEntry presetDictionary{ErrorCode::unsupported, "Preset dictionary is not yet supported"};
inline constexpr ErrorEntry checksumMismatch{ErrorCode::badChecksum, "Checksum verification failed"};
inline constexpr ErrorEntry sizeMismatch{ErrorCode::badChecksum, "Size verification failed"};
inline constexpr ErrorEntry invalidFormat{ErrorCode::invalidArgument, "Invalid data format dfDetect"};
inline constexpr ErrorEntry invalidLength{ErrorCode::invalidArgument, "Invalid buffer length"};
inline constexpr ErrorEntry invalidLevel{ErrorCode::invalidArgument, "Invalid compression level ", true};
inline constexpr ErrorEntry negativeAdlerLength{ErrorCode::invalidArgument, "Adler-32 len < 0"};
inline constexpr ErrorEntry invalidSizeLimit{ErrorCode::invalidArgument, "Invalid size limit"};
inline constexpr ErrorEntry invalidThreadCount{ErrorCode::invalidArgument, "Invalid thread count"};
inline constexpr ErrorEntry invalidPartLength{ErrorCode::invalidArgument, "Invalid part length"};
inline constexpr ErrorEntry streamFinished{ErrorCode::invalidArgument, "Compression already finished"};
inline constexpr ErrorEntry decompressionFinished{ErrorCode::invalidArgument, "Decompression already finished"};
inline constexpr ErrorEntry buffersOverlap{ErrorCode::invalidArgument, "Input and output buffers overlap"};
inline constexpr ErrorEntry sizeLimitExceeded{ErrorCode::sizeLimit, "Uncompressed data exceeds the size limit"};
inline constexpr ErrorEntry outOfMemory{ErrorCode::outOfMemory, "Out of memory"};
inline constexpr ErrorEntry outputTooSmall{ErrorCode::outputTooSmall, "Output buffer too small"};
inline constexpr ErrorEntry tokenContract{ErrorCode::internal, invalidBufferText};
inline constexpr ErrorEntry noEndOfBlockCode{ErrorCode::internal, "Unexpected error while compressing"};
inline constexpr ErrorEntry notAtByteBoundary{ErrorCode::internal, "Must be at a byte boundary"};

// Looked up in this order by a message alone: a text listed twice takes its
// first kind.
inline constexpr std::array table = {
    invalidData,        invalidSymbol,     invalidBlockHeader, truncated,          endOfBuffer,
    undetectedFormat,   unsupportedMethod, invalidCompressionInfo, invalidHeader,  gzipIdentification,
    reservedFlags,      presetDictionary,  checksumMismatch,   sizeMismatch,
    invalidFormat,      invalidLength,     invalidLevel,       negativeAdlerLength, invalidSizeLimit,
    invalidThreadCount, streamFinished,    sizeLimitExceeded,  outOfMemory,        outputTooSmall,
    tokenContract,      noEndOfBlockCode,  notAtByteBoundary, decompressionFinished, buffersOverlap,
    invalidPartLength,
};

}  // namespace errors

// The kind the table gives a message: an exact text, or a text that takes a
// detail followed by one; anything else is ErrorCode::internal.
ErrorCode codeOfMessage(std::string_view message);

// "Out of memory", made once before any call: handing it on, even to
// another thread, allocates nothing.
std::exception_ptr outOfMemoryException() noexcept;

// Raise the entry's error; out of line, so that the checks stay small where
// they sit in hot code.
[[noreturn]] void raise(const ErrorEntry& entry);
[[noreturn]] void raise(const ErrorEntry& entry, const std::string& detail);

}  // namespace brovik
