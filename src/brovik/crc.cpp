#include "brovik/crc.h"

#include "brovik/crc32_simd.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr uint32_t reflectedPolynomial = 0xEDB88320;
constexpr int64_t carrylessMinimum = 64;

constexpr uint32_t crcOfByte(uint32_t value) {
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ reflectedPolynomial : value >> 1;
    return value;
}

constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) tables[0][i] = crcOfByte(i);
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

// One step of eight bytes. The eight lookups do not depend on each other, so
// their loads overlap; the second word's half does not depend on the register
// at all and is combined last, keeping the chain from one step to the next
// short.
inline uint32_t crcEightBytes(const uint8_t* p, uint32_t crc) {
    const uint32_t first = load32(p) ^ crc;
    const uint32_t second = load32(p + 4);
    const uint32_t secondPart = (crcTables[3][second & 0xFF] ^ crcTables[2][(second >> 8) & 0xFF]) ^
                                (crcTables[1][(second >> 16) & 0xFF] ^ crcTables[0][second >> 24]);
    const uint32_t firstPart = (crcTables[7][first & 0xFF] ^ crcTables[6][(first >> 8) & 0xFF]) ^
                               (crcTables[5][(first >> 16) & 0xFF] ^ crcTables[4][first >> 24]);
    return firstPart ^ secondPart;
}

inline uint32_t crcOneByte(uint8_t byte, uint32_t crc) {
    return crcTables[0][(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

}  // namespace

constexpr CrcTables crcTables = makeCrcTables();

uint32_t crc32(const uint8_t* src, int64_t len, uint32_t crc) {
    if (len <= 0) return crc;
    const uint8_t* const groupsEnd = src + (len & ~int64_t{7});
    const uint8_t* const end = src + len;
    for (; src != groupsEnd; src += 8) crc = crcEightBytes(src, crc);
    for (; src != end; ++src) crc = crcOneByte(*src, crc);
    return crc;
}

uint32_t crc32Update(uint32_t crc, const uint8_t* src, int64_t len) {
    if (len <= 0) return crc;
    const uint32_t ecx = cpuid(1, 0).ecx;
    const bool fast = hasCarrylessMultiply(ecx) && len >= carrylessMinimum;
    const bool wide = fast && len >= wideCarrylessMinimum && wideVectorFeatures(ecx).vpclmulqdq;
    const int64_t head = fast ? (len & ~int64_t{15}) : 0;
    // The finished value is the complement of the register.
    uint32_t reg = ~crc;
    if (wide) reg = crc32_avx2_vpclmul(src, head, reg);
    else if (fast) reg = crc32_sse41_pcmul(src, head, reg);
    return ~crc32(src + head, len - head, reg);
}

uint32_t crc32(const uint8_t* src, int64_t len) { return crc32Update(0, src, len); }

}  // namespace brovik
