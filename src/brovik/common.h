// Types every unit of the library shares: the container formats, the named
// compression levels and the library's single error type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Marks what a shared libbrovik exports; the library is built with hidden
// visibility, so everything else stays inside it.
#if defined(__GNUC__)
#define BROVIK_API __attribute__((visibility("default")))
#else
#define BROVIK_API
#endif

namespace brovik {

enum CompressedDataFormat : uint8_t { dfDetect = 0, dfZlib = 1, dfGzip = 2, dfDeflate = 3 };

// The levels of compress. The near-optimal levels 10 to 12 are asked for
// through CompressOptions::optimalLevel; as a level they raise "Invalid
// compression level".
constexpr int64_t levelHuffmanOnly = -2, levelDefault = -1, levelStore = 0, levelFastest = 1,
                  levelBest = 9;

// The input is coded in chunks of this many bytes, each on its own, so that
// pieces of it that start at a multiple of it can be coded apart and joined
// (see compressPart). Level 0 cuts its chunks as a whole number of the
// largest stored blocks, 65535 bytes, instead.
constexpr int64_t partChunkSize = 4194304;
constexpr int64_t storedPartChunkSize = 64 * 65535;

// The kind of a failure, for a program to switch on; what() says the same in
// words.
enum class ErrorCode : uint8_t {
    truncatedInput = 1,  // the data ends before the stream or its trailer does
    badHeader,           // not a stream of the format asked for, or a corrupt container header
    badChecksum,         // the trailer's checksum or size differs from the decoded data
    badBlockData,        // the DEFLATE data itself is invalid
    unsupported,         // a valid feature the library does not implement (preset dictionary, ...)
    invalidArgument,     // a level, format, length or other parameter out of its range
    sizeLimit,           // the decoded data would exceed the caller's size limit
    outOfMemory,         // memory for the result or the working state could not be had
    outputTooSmall,      // the caller's output buffer cannot hold the result
    internal,            // a fault inside the library, never caused by the input
};

// Every failure of the library is raised as this type; what() is the message,
// a short fixed English sentence that callers may compare against, and code()
// its kind.
class BROVIK_API BrovikError : public std::runtime_error {
public:
    // The code is the one the library's error table gives this text (a text
    // it does not list is ErrorCode::internal).
    explicit BrovikError(const std::string& message);
    explicit BrovikError(const char* message);
    BrovikError(ErrorCode code, const std::string& message);

    ErrorCode code() const noexcept { return code_; }

private:
    ErrorCode code_;
};

}  // namespace brovik
