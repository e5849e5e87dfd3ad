// The gzip container of RFC 1952: its member header, its trailer and its
// recognition, for reading and for writing.
#pragma once

#include <cstdint>
#include <string>

#include "brovik/output.h"

namespace brovik {

constexpr int64_t gzipFixedHeaderSize = 10;
constexpr int64_t gzipTrailerSize = 8;
// Fewer bytes than the fixed header and a trailer cannot be a member.
constexpr int64_t gzipShortestMember = gzipFixedHeaderSize + gzipTrailerSize;

constexpr uint8_t gzipFlagHeaderCrc = 0x02;
constexpr uint8_t gzipFlagExtra = 0x04;
constexpr uint8_t gzipFlagName = 0x08;
constexpr uint8_t gzipFlagComment = 0x10;
constexpr int64_t gzipHeaderCrcSize = 2;

// Whether a member's first four bytes read as gzip with no reserved flag:
// the recognition of an unnamed format.
bool looksLikeGzipHeader(const uint8_t* header);

// Checks the fixed header's identification, method and flags and returns
// the flags; raises for each fault in turn.
uint8_t checkGzipFixedHeader(const uint8_t* header);

// Compares a member's CRC-32 and size with its trailer's.
void checkGzipTrailer(const uint8_t* trailer, const MemberTotals& member);

// The size the last four bytes give (of the last member, modulo 2^32),
// capped by what DEFLATE can expand the input to; 0 for an input whose fixed
// header fails. It is untrusted: a growing result reserves it, nothing more.
int64_t gzipExpectedSize(const uint8_t* src, int64_t len);

// Index of the first zero byte at or after `pos` and before `len`, or -1.
int64_t findZeroByte(const uint8_t* src, int64_t len, int64_t pos);

// The same, raising the cut-input error when there is none.
int64_t nextZeroByte(const uint8_t* src, int64_t len, int64_t pos);

// The header Brovik writes (no name, no time) and the trailer of a member
// whose data has CRC-32 `crc` and `length` bytes.
void appendGzipHeader(std::string& out);
void appendGzipTrailer(std::string& out, uint32_t crc, int64_t length);

}  // namespace brovik
