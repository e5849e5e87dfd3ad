// CRC-32 of RFC 1952 (reflected polynomial 0xEDB88320).
#pragma once

#include <array>
#include <cstdint>

namespace brovik {

// crcTables[k][i]: the effect on the register of byte i followed by k zero bytes.
extern const std::array<std::array<uint32_t, 256>, 8> crcTables;

// The finished CRC-32 of `len` bytes (0 for len <= 0). Takes the carry-less
// multiplication path when the processor offers it (256-bit on long inputs
// where it can), else the table worker.
uint32_t crc32(const uint8_t* src, int64_t len);

// Running form: the finished CRC-32 of the bytes behind `crc` (0 for none)
// followed by these `len` bytes, on the same paths as crc32.
uint32_t crc32Update(uint32_t crc, const uint8_t* src, int64_t len);

// Below this length crc32 does not ask about the 256-bit path: the extra CPUID
// query costs about a microsecond where the instruction traps to a
// hypervisor, more than the wider folds save on a shorter input.
constexpr int64_t wideCarrylessMinimum = 32 << 10;

// Table worker: advances the raw register `crc` (neither preset nor
// complemented) over `len` bytes, eight at a time.
uint32_t crc32(const uint8_t* src, int64_t len, uint32_t crc);

}  // namespace brovik
