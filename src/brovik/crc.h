// CRC-32 of RFC 1952 (reflected polynomial 0xEDB88320).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace brovik {

// crcTables[k][i]: the effect on the register of byte i followed by k zero bytes.
extern const std::array<std::array<uint32_t, 256>, 8> crcTables;

using CrcAdvance = uint32_t (*)(const uint8_t* src, int64_t len, uint32_t reg);

// The function of the kernel chosen for this processor, once the first call
// has chosen it (before, a function that chooses it, stores it here and runs
// it). Threads that race on the first calls all store the same function.
// Inline through crc32Advance, a call costs one load and one indirect call.
extern std::atomic<CrcAdvance> chosenCrcAdvance;

// Advances the raw register (neither preset nor complemented) over `len`
// bytes by the fastest path this processor has.
inline uint32_t crc32Advance(uint32_t reg, const uint8_t* src, int64_t len) {
    return chosenCrcAdvance.load(std::memory_order_relaxed)(src, len, reg);
}

// The running CRC-32 as zlib keeps it: start with 0, pass each result to the
// next call. `len` <= 0 leaves `crc` as it is.
inline uint32_t crc32Running(uint32_t crc, const uint8_t* src, int64_t len) {
    if (len <= 0) return crc;
    return ~crc32Advance(~crc, src, len);
}

// Table worker: advances the raw register over `len` bytes, eight at a time.
uint32_t crc32Tables(const uint8_t* src, int64_t len, uint32_t reg);

struct CpuFeatures;

// A way to advance the raw register over any length, and the processors it
// runs on.
struct CrcKernel {
    const char* name;
    bool (*runsOn)(const CpuFeatures& cpu);
    CrcAdvance advance;
};

// Every kernel, widest first; the last, the table worker, runs anywhere.
std::span<const CrcKernel> crcKernels();

// The first kernel of crcKernels() that runs on `cpu`.
const CrcKernel& chooseCrcKernel(const CpuFeatures& cpu);

// The kernel crc32Advance takes, chosen from cpuFeatures() on first use.
const CrcKernel& crcKernel();

// The 256-bit folds take any input from their shortest, 128 bytes: with the
// features known once there is no query to spread, and they beat the 128-bit
// folds at every length measured from there (11.6 against 9.5 GB/s at 128
// bytes, 16.7 against 10.2 at 256, 22.5 against 11.2 at 4 KiB, in cache).
constexpr int64_t wideCarrylessMinimum = 128;

// The 128-bit routine reads its first 64 bytes unconditionally; from there it
// beats the table worker (6.7 against 2.7 GB/s at 64 bytes).
constexpr int64_t carrylessMinimum = 64;

// The CRC-32 of A followed by B from crc1 = CRC-32 of A, crc2 = CRC-32 of B and
// len2 = the length of B, as zlib's crc32_combine64 gives it; a len2 of 0 or
// less stands for an empty B.
uint32_t crc32OfConcatenation(uint32_t crc1, uint32_t crc2, int64_t len2);

}  // namespace brovik
