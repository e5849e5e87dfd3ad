/*
 * Builds and takes apart the gzip member header and recognises gzip and zlib data by its first
 * bytes. The writer lays down the ten fixed bytes, then the name if there is one. The reader moves
 * one offset over the optional fields in the order the format lays them out, so that where it ends
 * is the header's size.
 */
#include "header.h"

#include <cstring>

namespace brovik::cli {

namespace {

constexpr uint8_t flagHeaderCrc = 0x02;
constexpr uint8_t flagExtra = 0x04;
constexpr uint8_t flagName = 0x08;
constexpr uint8_t flagComment = 0x10;
constexpr uint8_t osUnix = 3;

// Moves `pos` past the zero-terminated string there; false when it has no end.
bool skipString(const uint8_t* src, int64_t len, int64_t& pos) {
    // Also keeps the length below from going negative, for instance after an extra field that
    // claims more bytes than there are.
    if (pos >= len) return false;
    const void* zero = std::memchr(src + pos, 0, static_cast<size_t>(len - pos));
    if (zero == nullptr) return false;
    pos = static_cast<const uint8_t*>(zero) - src + 1;
    return true;
}

}  // namespace

std::string gzipHeader(const std::string& name, int64_t mtime) {
    if (mtime < 0 || mtime > UINT32_MAX) mtime = 0;
    std::string header = {0x1F, static_cast<char>(0x8B), 8, static_cast<char>(name.empty() ? 0 : flagName)};
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>(mtime >> shift));
    header.push_back(0);  // XFL, as the library writes it
    header.push_back(static_cast<char>(osUnix));
    if (!name.empty()) header.append(name.c_str(), name.size() + 1);
    return header;
}

std::optional<MemberHeader> readGzipHeader(const uint8_t* src, int64_t len) {
    if (len < fixedHeaderSize || !startsLikeGzip(src, len)) return std::nullopt;
    MemberHeader header;
    const uint8_t flags = src[3];
    header.mtime = uint32_t{src[4]} | uint32_t{src[5]} << 8 | uint32_t{src[6]} << 16 | uint32_t{src[7]} << 24;
    int64_t pos = fixedHeaderSize;
    if (flags & flagExtra) {
        if (len - pos < 2) return std::nullopt;
        // An extra field of 6 bytes moves the offset from 10 to 18; a length that runs past the
        // end is caught by the checks further down.
        pos += 2 + (src[pos] | src[pos + 1] << 8);
    }
    if (flags & flagName) {
        const int64_t start = pos;
        if (!skipString(src, len, pos)) return std::nullopt;
        // For "a.txt" from offset 10 the offset is now 16, and 16 - 1 - 10 leaves the 5 characters
        // without their zero.
        header.name.assign(reinterpret_cast<const char*>(src + start), static_cast<size_t>(pos - 1 - start));
    }
    if ((flags & flagComment) && !skipString(src, len, pos)) return std::nullopt;
    if (flags & flagHeaderCrc) pos += 2;
    if (pos > len) return std::nullopt;
    header.size = pos;
    return header;
}

bool startsLikeGzip(const uint8_t* src, int64_t len) { return len >= 2 && src[0] == 0x1F && src[1] == 0x8B; }

bool mayStartMember(const uint8_t* src) {
    constexpr uint8_t reservedFlags = 0xE0;
    const uint8_t extraFlags = src[8];
    return startsLikeGzip(src, fixedHeaderSize) && src[2] == 8 && (src[3] & reservedFlags) == 0 &&
           (extraFlags == 0 || extraFlags == 2 || extraFlags == 4);
}

// CM 8, a window of at most 32 KiB and the header check: what the library's
// format detection takes for zlib.
bool startsLikeZlib(const uint8_t* src, int64_t len) {
    // For the bytes 78 9C the sum is 120 * 256 + 156 = 30876, which is 31 * 996.
    return len >= 2 && (src[0] & 0x0F) == 8 && src[0] < 0x80 && (src[0] * 256 + src[1]) % 31 == 0;
}

}  // namespace brovik::cli
