#include "brovik/crc.h"

#include "brovik/cpu.h"
#include "brovik/crc32_simd.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr uint32_t reflectedPolynomial = 0xEDB88320;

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

uint32_t crc32Tables(const uint8_t* src, int64_t len, uint32_t crc) {
    if (len <= 0) return crc;
    const uint8_t* const groupsEnd = src + (len & ~int64_t{7});
    const uint8_t* const end = src + len;
    for (; src != groupsEnd; src += 8) crc = crcEightBytes(src, crc);
    for (; src != end; ++src) crc = crcOneByte(*src, crc);
    return crc;
}

namespace {

struct CrcSelection {
    std::array<CrcPath, 2> paths;
    size_t count = 0;
};

CrcSelection selectCrcPaths() {
    const CpuFeatures& cpu = cpuFeatures();
    CrcSelection s;
    if (cpu.vpclmulqdq) s.paths[s.count++] = {"vpclmulqdq", wideCarrylessMinimum, crc32_avx2_vpclmul};
    if (cpu.carrylessMultiply) s.paths[s.count++] = {"pclmulqdq", carrylessMinimum, crc32_sse41_pcmul};
    return s;
}

}  // namespace

std::span<const CrcPath> crcPaths() {
    static const CrcSelection selection = selectCrcPaths();
    return {selection.paths.data(), selection.count};
}

uint32_t crc32Advance(uint32_t reg, const uint8_t* src, int64_t len) {
    for (const CrcPath& path : crcPaths()) {
        if (len < path.minimum) continue;
        const int64_t head = len & ~int64_t{15};
        reg = path.advance(src, head, reg);
        src += head;
        len -= head;
        break;
    }
    return crc32Tables(src, len, reg);
}

uint32_t crc32Running(uint32_t crc, const uint8_t* src, int64_t len) {
    if (len <= 0) return crc;
    return ~crc32Advance(~crc, src, len);
}

}  // namespace brovik
