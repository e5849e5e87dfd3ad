#include "brovik/gzip.h"

#include <algorithm>
#include <cstring>

#include "brovik/common.h"
#include "brovik/crc.h"
#include "brovik/errors.h"
#include "brovik/inflate.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

constexpr uint8_t flagHeaderCrc = 0x02;
constexpr uint8_t flagExtra = 0x04;
constexpr uint8_t flagName = 0x08;
constexpr uint8_t flagComment = 0x10;
constexpr uint8_t reservedFlags = 0xE0;
constexpr int64_t trailerSize = 8;

// Validates the header of the member at `start` and returns the index of its
// DEFLATE data.
int64_t skipMemberHeader(const uint8_t* src, int64_t len, int64_t start) {
    if (len - start < 18) raise(errors::truncated);
    const uint8_t* header = src + start;
    if (header[0] != 0x1F || header[1] != 0x8B) raise(errors::gzipIdentification);
    if (header[2] != 8) raise(errors::unsupportedMethod);
    const uint8_t flags = header[3];
    if (flags & reservedFlags) raise(errors::reservedFlags);

    int64_t pos = start + 10;
    // The extra field (every BGZF member has one) is skipped: a two-byte
    // little-endian length, then that many bytes, all inside the buffer.
    if (flags & flagExtra) {
        if (len - pos < 2) raise(errors::truncated);
        const int64_t extraLength = src[pos] | src[pos + 1] << 8;
        pos += 2;
        if (len - pos < extraLength) raise(errors::truncated);
        pos += extraLength;
    }
    if (flags & flagName) pos = nextZeroByte(src, len, pos) + 1;
    if (flags & flagComment) pos = nextZeroByte(src, len, pos) + 1;
    if (flags & flagHeaderCrc) pos += 2;  // skipped, not checked
    if (pos + trailerSize >= len) raise(errors::truncated);
    return pos;
}

// The member's trailer, which sits right after its DEFLATE stream, so that a
// following member is read too instead of being mistaken for the trailer.
const uint8_t* trailerAfter(const uint8_t* src, int64_t len, int64_t dataEnd) {
    if (dataEnd + trailerSize > len) raise(errors::truncated);
    return src + dataEnd;
}

void checkTrailer(const uint8_t* trailer, uint32_t crc, int64_t size) {
    if (crc != load32(trailer)) raise(errors::checksumMismatch);
    if (static_cast<uint32_t>(size) != load32(trailer + 4)) raise(errors::sizeMismatch);
}

}  // namespace

int64_t nextZeroByte(const uint8_t* src, int64_t len, int64_t pos) {
    if (pos < len) {
        const void* zero = std::memchr(src + pos, 0, static_cast<size_t>(len - pos));
        if (zero != nullptr) return static_cast<const uint8_t*>(zero) - src;
    }
    raise(errors::truncated);
}

int64_t gzipExpectedSize(const uint8_t* src, int64_t len) {
    // Nothing is reserved for an input whose fixed header already fails.
    if (len < 18 || src[0] != 0x1F || src[1] != 0x8B || src[2] != 8 || (src[3] & reservedFlags))
        return 0;
    return std::min<int64_t>(load32(src + len - 4), len * maxExpansion);
}

// A gzip file is a series of members; their contents are concatenated, and
// a match never reaches back into an earlier member.
void uncompressGzip(OutputTarget& out, const uint8_t* src, int64_t len, DecoderPath path, bool singleMember) {
    int64_t next = 0;
    do {
        const int64_t dataStart = skipMemberHeader(src, len, next);
        out.start = out.pos;
        const int64_t dataEnd = inflate(out, src, len, dataStart, path);
        const uint8_t* trailer = trailerAfter(src, len, dataEnd);
        checkTrailer(trailer, crc32Running(0, out.start, historyLength(out)), historyLength(out));
        next = dataEnd + trailerSize;
    } while (next < len && !singleMember);
}

int64_t uncompressGzipStream(StreamState& state, const uint8_t* src, int64_t len, bool singleMember) {
    int64_t next = 0;
    do {
        const int64_t dataStart = skipMemberHeader(src, len, next);
        OutputTarget out = streamTarget(state);
        startChecked(state, RunningChecksum::crc32);
        const int64_t dataEnd = inflateStreamed(out, state, src, len, dataStart);
        const uint8_t* trailer = trailerAfter(src, len, dataEnd);
        flushStream(out, state);
        checkTrailer(trailer, state.checksumValue, state.checkedLength);
        next = dataEnd + trailerSize;
    } while (next < len && !singleMember);
    return next;
}

}  // namespace brovik
