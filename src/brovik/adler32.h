// Adler-32 of RFC 1950.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace brovik {

using AdlerRun = uint32_t (*)(const uint8_t* src, int64_t len, uint32_t adler);

// The function of the kernel chosen for this processor, once the first call
// has chosen it (before, a function that chooses it, stores it here and runs
// it). Threads that race on the first calls all store the same function.
// Inline through adler32Running, a call costs one load and one indirect call.
extern std::atomic<AdlerRun> chosenAdlerRun;

// The running Adler-32 as zlib keeps it: start with 1, pass each result to
// the next call. `len` <= 0 leaves `adler` as it is.
inline uint32_t adler32Running(uint32_t adler, const uint8_t* src, int64_t len) {
    if (len <= 0) return adler;
    return chosenAdlerRun.load(std::memory_order_relaxed)(src, len, adler);
}

// The Adler-32 of A followed by B from adler1 = Adler-32 of A, adler2 =
// Adler-32 of B and len2 = the length of B, as zlib's adler32_combine64 gives
// it (0xFFFFFFFF for a negative len2).
uint32_t adler32OfConcatenation(uint32_t adler1, uint32_t adler2, int64_t len2);

// The portable loop alone; continues `adler` like adler32Running.
uint32_t adler32Portable(const uint8_t* src, int64_t len, uint32_t adler = 1);

struct CpuFeatures;

// A way to continue the Adler-32 value over any length, and the processors it
// runs on.
struct AdlerKernel {
    const char* name;
    bool (*runsOn)(const CpuFeatures& cpu);
    AdlerRun run;
};

// Every kernel, widest first; the last, the portable loop, runs anywhere.
std::span<const AdlerKernel> adlerKernels();

// The first kernel of adlerKernels() that runs on `cpu`.
const AdlerKernel& chooseAdlerKernel(const CpuFeatures& cpu);

// The kernel adler32Running takes, chosen from cpuFeatures() on first use.
const AdlerKernel& adlerKernel();

}  // namespace brovik
