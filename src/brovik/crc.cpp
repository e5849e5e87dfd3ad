#include "brovik/crc.h"

#include <iterator>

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

// Polynomials modulo the CRC polynomial in the reflected form the register
// uses: bit 31 is the coefficient of x^0, bit 0 that of x^31.
constexpr uint32_t polynomialOne = 0x80000000;

constexpr uint32_t multiplyModPolynomial(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = polynomialOne; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ reflectedPolynomial : b >> 1;  // b times x
    }
    return product;
}

// xToPowerOfTwo[k] = x^(2^k) modulo the polynomial, for every bit of a
// 64-bit byte count times the 8 bits of a byte.
constexpr size_t powersOfTwo = 64 + 3;

constexpr std::array<uint32_t, powersOfTwo> makePowersOfTwo() {
    std::array<uint32_t, powersOfTwo> powers{};
    powers[0] = polynomialOne >> 1;  // x
    for (size_t k = 1; k < powers.size(); ++k) powers[k] = multiplyModPolynomial(powers[k - 1], powers[k - 1]);
    return powers;
}

constexpr std::array<uint32_t, powersOfTwo> xToPowerOfTwo = makePowersOfTwo();

// x^(8 * bytes) modulo the polynomial: appending `bytes` zero bytes to a
// message multiplies its register by this.
uint32_t shiftByBytes(int64_t bytes) {
    uint32_t result = polynomialOne;
    auto remaining = static_cast<uint64_t>(bytes);
    for (size_t k = 3; remaining != 0; ++k, remaining >>= 1)
        if (remaining & 1) result = multiplyModPolynomial(result, xToPowerOfTwo[k]);
    return result;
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

// The presets and final complements of the two parts cancel out, so the
// finished values combine like raw registers.
uint32_t crc32OfConcatenation(uint32_t crc1, uint32_t crc2, int64_t len2) {
    if (len2 <= 0) return crc1 ^ crc2;
    return multiplyModPolynomial(shiftByBytes(len2), crc1) ^ crc2;
}

namespace {

// A fold that takes whole 16-byte blocks from `minimum` bytes on, with the
// table worker for the rest.
template <uint32_t (*fold)(const uint8_t*, int64_t, uint32_t), int64_t minimum>
uint32_t foldThenTables(const uint8_t* src, int64_t len, uint32_t reg) {
    if (len < minimum) return crc32Tables(src, len, reg);
    const int64_t head = len & ~int64_t{15};
    return crc32Tables(src + head, len - head, fold(src, head, reg));
}

constexpr CrcKernel kernels[] = {
    {"vpclmulqdq-512", [](const CpuFeatures& cpu) { return cpu.vpclmulqdq512; }, crc32_avx512_vpclmul},
    {"vpclmulqdq-256", [](const CpuFeatures& cpu) { return cpu.vpclmulqdq; },
     foldThenTables<crc32_avx2_vpclmul, wideCarrylessMinimum>},
    {"pclmulqdq", [](const CpuFeatures& cpu) { return cpu.carrylessMultiply; },
     foldThenTables<crc32_sse41_pcmul, carrylessMinimum>},
    {"tables", [](const CpuFeatures&) { return true; }, crc32Tables},
};

}  // namespace

std::span<const CrcKernel> crcKernels() { return kernels; }

const CrcKernel& chooseCrcKernel(const CpuFeatures& cpu) { return firstKernelThatRuns<CrcKernel>(kernels, cpu); }

const CrcKernel& crcKernel() {
    static const CrcKernel& chosen = chooseCrcKernel(cpuFeatures());
    return chosen;
}

namespace {

uint32_t chooseThenAdvance(const uint8_t* src, int64_t len, uint32_t reg) {
    const CrcAdvance advance = crcKernel().advance;
    chosenCrcAdvance.store(advance, std::memory_order_relaxed);
    return advance(src, len, reg);
}

}  // namespace

std::atomic<CrcAdvance> chosenCrcAdvance{chooseThenAdvance};

}  // namespace brovik
