// Decoding the data of one input, as a stream, the way gzip treats what
// follows the compressed data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "brovik.h"
#include "files.h"

namespace brovik::cli {

// Receives the decoded bytes in pieces; what it throws passes through.
using ByteSink = std::function<void(const uint8_t* data, int64_t len)>;

// Bytes after a zlib or raw DEFLATE stream: a second stream is not read, so
// the file is refused rather than half decoded.
class TrailingStreamData : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One byte after the last gzip member, too short to start another: gzip
// reads it as a member cut short.
class StrayByte : public std::runtime_error {
public:
    StrayByte() : std::runtime_error("unexpected end of file") {}
};

// A failed read of the input; `error` is the errno value.
struct ReadFailure {
    int error;
};

struct Decoded {
    int64_t members = 0;          // gzip members decoded (1 for a zlib or raw DEFLATE stream); runs of
                                  // members decoded on threads count as one
    bool trailingData = false;    // bytes other than zeros followed the last gzip member, not decoded
    int64_t lastMemberSize = 0;   // bytes decoded from the last member, as gzip -l gives it
    uint32_t lastMemberCrc = 0;   // with `lastMemberCrc` asked: the CRC-32 of what the last member decoded to
    int64_t headerSize = 0;       // bytes of the first member's header, 0 when there is none
};

struct DecodeSettings {
    std::optional<CompressedDataFormat> format;  // unset: gzip or zlib as recognised from the data
    // -dcf: data that is not compressed, and whatever follows the last
    // member, is copied to the sink unchanged.
    bool passThrough = false;
    // More than one: the whole gzip members of a regular file are decoded on
    // this many threads, in windows of the file, with the bytes and errors
    // of one thread. The member sizes of `Decoded` are then not known.
    int threads = 1;
    bool lastMemberCrc = false;  // -l gives it; it costs a pass over the output
};

// Decodes `head`, the first bytes read from `input`, and the rest of it, in
// pieces, to `sink`: in the format asked for, or gzip or zlib as recognised
// from the data. A gzip file is read member by member; zero bytes after the
// last member are padding and ignored, other bytes are reported in the
// result. Decoding errors are the library's BrovikError; a failed read is
// thrown as ReadFailure. Memory holds a piece of the input (a window of it on
// threads) and the decoder, whatever the input's size.
Decoded decodeInput(InputFile& input, std::string& head, const DecodeSettings& settings, const ByteSink& sink);

}  // namespace brovik::cli
