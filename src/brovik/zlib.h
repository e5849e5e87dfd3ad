// The zlib container of RFC 1950: its header, its trailer and its
// recognition, for reading and for writing.
#pragma once

#include <cstdint>
#include <string>

namespace brovik {

constexpr int64_t zlibHeaderSize = 2;
constexpr int64_t zlibTrailerSize = 4;
// Fewer bytes than a header and a trailer cannot be a zlib stream.
constexpr int64_t zlibShortestStream = 6;


// Whether two bytes read as a zlib header that needs no dictionary test:
// method 8, a window of at most 32 KiB and the header check. The recognition
// of an unnamed format takes a stream for zlib by these alone.
bool looksLikeZlibHeader(const uint8_t* header);

// Checks the two header bytes; raises for each fault in turn.
void checkZlibHeader(const uint8_t* header);

// The checksum the trailer holds, most significant byte first.
uint32_t zlibTrailerChecksum(const uint8_t* trailer);

// The header Brovik writes (DEFLATE, a 32 KiB window, no dictionary) and
// the trailer of data whose Adler-32 is `adler`.
void appendZlibHeader(std::string& out);
void appendZlibTrailer(std::string& out, uint32_t adler);

}  // namespace brovik
