/*
 * Recognises, checks and writes the two-byte zlib header and the big-endian checksum trailer;
 * reading and recognition share the constants and the modulo test below.
 */
#include "brovik/zlib.h"

#include "brovik/errors.h"

namespace brovik {

namespace {

constexpr uint8_t methodDeflate = 8;
constexpr uint8_t largestWindowInfo = 7;
constexpr uint8_t flagDictionary = 0x20;

// For 78 01, 0x78 * 256 + 1 = 30721 = 31 * 991, so the check holds.
bool headerCheckHolds(const uint8_t* header) { return (header[0] * 256 + header[1]) % 31 == 0; }

}  // namespace

bool looksLikeZlibHeader(const uint8_t* header) {
    return (header[0] & 0x0F) == methodDeflate && (header[0] >> 4) <= largestWindowInfo && headerCheckHolds(header);
}

void checkZlibHeader(const uint8_t* header) {
    if ((header[0] & 0x0F) != methodDeflate) raise(errors::unsupportedMethod);
    if ((header[0] >> 4) > largestWindowInfo) raise(errors::invalidCompressionInfo);
    if (!headerCheckHolds(header)) raise(errors::invalidHeader);
    // Only this function tests the dictionary bit: 78 20 passes looksLikeZlibHeader but raises
    // here.
    if (header[1] & flagDictionary) raise(errors::presetDictionary);
}

uint32_t zlibTrailerChecksum(const uint8_t* trailer) {
    return uint32_t{trailer[0]} << 24 | uint32_t{trailer[1]} << 16 | uint32_t{trailer[2]} << 8 | trailer[3];
}

void appendZlibHeader(std::string& out) { out.append("\x78\x01", zlibHeaderSize); }

void appendZlibTrailer(std::string& out, uint32_t adler) {
    // Shifts 24, 16, 8, 0 give the order zlibTrailerChecksum reads.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xFF));
}

}  // namespace brovik
