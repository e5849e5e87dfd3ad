/*
 * Writes and checks the fixed header and trailer that frame a gzip member's DEFLATE data.
 * Recognition answers with a bool, while the check functions raise the specific error. None of the
 * functions that take only a pointer test its length, so callers must first have the whole field
 * at hand.
 */
#include "brovik/gzip.h"

#include <algorithm>
#include <cstring>

#include "brovik/errors.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

constexpr uint8_t id1 = 0x1F;
constexpr uint8_t id2 = 0x8B;
constexpr uint8_t methodDeflate = 8;
constexpr uint8_t reservedFlags = 0xE0;

void appendLittleEndian32(std::string& out, uint32_t v) {
    // Low byte first on any host: 0x01020304 is appended as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

bool looksLikeGzipHeader(const uint8_t* header) {
    return header[0] == id1 && header[1] == id2 && header[2] == methodDeflate && !(header[3] & reservedFlags);
}

uint8_t checkGzipFixedHeader(const uint8_t* header) {
    if (header[0] != id1 || header[1] != id2) raise(errors::gzipIdentification);
    if (header[2] != methodDeflate) raise(errors::unsupportedMethod);
    if (header[3] & reservedFlags) raise(errors::reservedFlags);
    return header[3];
}

void checkGzipTrailer(const uint8_t* trailer, const MemberTotals& member) {
    if (member.checksum != load32(trailer)) raise(errors::checksumMismatch);
    // The trailer holds the size modulo 2^32, so a member of 2^32 + 5 bytes must match a stored 5.
    if (static_cast<uint32_t>(member.length) != load32(trailer + 4)) raise(errors::sizeMismatch);
}

int64_t findZeroByte(const uint8_t* src, int64_t len, int64_t pos) {
    // Keeps len - pos positive, since a negative difference would become a huge size_t.
    if (pos >= len) return -1;
    const void* zero = std::memchr(src + pos, 0, static_cast<size_t>(len - pos));
    return zero == nullptr ? -1 : static_cast<const uint8_t*>(zero) - src;
}

int64_t nextZeroByte(const uint8_t* src, int64_t len, int64_t pos) {
    const int64_t zero = findZeroByte(src, len, pos);
    if (zero < 0) raise(errors::truncated);
    return zero;
}

int64_t gzipExpectedSize(const uint8_t* src, int64_t len) {
    // Nothing is reserved for an input whose fixed header already fails.
    if (len < gzipShortestMember || !looksLikeGzipHeader(src)) return 0;
    // The length test above keeps len - 4 inside the input.
    return std::min<int64_t>(load32(src + len - 4), len * maxExpansion);
}

void appendGzipHeader(std::string& out) {
    // 0x8B needs the cast because braces reject a constant that a signed char cannot hold; 0x1F
    // fits.
    constexpr char header[gzipFixedHeaderSize] = {id1, static_cast<char>(id2), methodDeflate, 0, 0, 0, 0, 0, 0, 0};
    out.append(header, sizeof header);
}

void appendGzipTrailer(std::string& out, uint32_t crc, int64_t length) {
    appendLittleEndian32(out, crc);
    appendLittleEndian32(out, static_cast<uint32_t>(length));
}

}  // namespace brovik
