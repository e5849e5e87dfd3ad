// Throughput of the CRC-32 and Adler-32 paths against zlib's, over one 64 MiB
// buffer in a single call and in 4 KiB calls. The 4 KiB figures include the
// CPUID query that every dispatcher call makes; the direct SIMD entries show
// the same work without it, and Cpuid alone shows what one query costs.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "brovik/adler32.h"
#include "brovik/adler32_simd.h"
#include "brovik/crc.h"
#include "brovik/crc32_simd.h"
#include "brovik/internal.h"

namespace {

// Times CRC-32 and Adler-32 functions by passing them as plain function pointers to two Google
// Benchmark drivers. Both drivers first drop entries whose instruction set the processor lacks,
// then fetch a shared pseudo-random buffer, which is filled on first use and only read afterwards,
// so the fill stays outside the timed loops. Small wrappers give each library call the same
// signature and the same start and finish conventions. The drivers report throughput over the
// whole buffer, so their figures compare directly.
constexpr int64_t bufferBytes = int64_t{64} << 20;
// The buffer length must stay a multiple of this: 67108864 / 4096 gives exactly 16384 calls, with
// no short last call that would read past the end.
constexpr int64_t callBytes = 4096;

// The fixed seed gives the same bytes on every run. Each 64-bit word is spread lowest byte first,
// so 0x0807060504030201 is stored as 01, 02, up to 08. The inner loop writes eight bytes without a
// bound check, which requires a buffer length divisible by 8.
const std::vector<uint8_t>& randomBuffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> bytes(bufferBytes);
        std::mt19937_64 engine(42);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = engine();
            for (size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
        return bytes;
    }();
    return buffer;
}

bool hasCarrylessMultiply() {
    // CPUID leaf 1 reports PCLMULQDQ in ECX bit 1 and SSE4.1 in bit 19, and the carry-less path
    // needs both: 0x80002 passes, 0x80000 alone does not.
    const uint32_t ecx = brovik::cpuid(1, 0).ecx;
    return ((ecx >> 1) & 1) && ((ecx >> 19) & 1);
}

bool hasSsse3() { return (brovik::cpuid(1, 0).ecx >> 9) & 1; }

// This overload works on the raw CRC register, so the wrapper supplies the all-ones preset and the
// final complement that CRC-32 defines.
uint32_t crcTableWorker(const uint8_t* p, int64_t n) { return ~brovik::crc32(p, n, 0xFFFFFFFF); }
uint32_t crcDispatcher(const uint8_t* p, int64_t n) { return brovik::crc32(p, n); }
uint32_t crcCarrylessDirect(const uint8_t* p, int64_t n) { return ~brovik::crc32_sse41_pcmul(p, n, 0xFFFFFFFF); }
uint32_t crcZlib(const uint8_t* p, int64_t n) {
    return static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}

uint32_t adlerPortable(const uint8_t* p, int64_t n) { return brovik::adler32Portable(p, n); }
uint32_t adlerDispatcher(const uint8_t* p, int64_t n) { return brovik::adler32(p, n); }
uint32_t adlerSsse3Direct(const uint8_t* p, int64_t n) { return brovik::adler32_ssse3(p, n); }
uint32_t adlerZlib(const uint8_t* p, int64_t n) {
    return static_cast<uint32_t>(::adler32(1, p, static_cast<uInt>(n)));
}

using Checksum = uint32_t (*)(const uint8_t*, int64_t);

// Recognises the direct SIMD wrappers by function address. A new direct entry needs its own
// condition here, or it would run unsupported instructions on older processors.
bool skipUnsupported(benchmark::State& state, Checksum checksum) {
    const bool unsupported = (checksum == crcCarrylessDirect && !hasCarrylessMultiply()) ||
                             (checksum == adlerSsse3Direct && !hasSsse3());
    if (unsupported) state.SkipWithError("processor lacks the instruction set");
    return unsupported;
}

void wholeBuffer(benchmark::State& state, Checksum checksum) {
    if (skipUnsupported(state, checksum)) return;
    const auto& buffer = randomBuffer();
    for (auto _ : state) benchmark::DoNotOptimize(checksum(buffer.data(), bufferBytes));
    state.SetBytesProcessed(state.iterations() * bufferBytes);
}

void callsOf4KiB(benchmark::State& state, Checksum checksum) {
    if (skipUnsupported(state, checksum)) return;
    const auto& buffer = randomBuffer();
    for (auto _ : state) {
        uint32_t combined = 0;
        // Folding the results together with XOR makes every call's value count, so the compiler
        // cannot drop any of them.
        for (int64_t pos = 0; pos < bufferBytes; pos += callBytes) combined ^= checksum(buffer.data() + pos, callBytes);
        benchmark::DoNotOptimize(combined);
    }
    state.SetBytesProcessed(state.iterations() * bufferBytes);
}

void cpuidQuery(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(brovik::cpuid(1, 0));
}

}  // namespace

BENCHMARK_CAPTURE(wholeBuffer, crc32_tableWorker, crcTableWorker)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeBuffer, crc32_dispatcher, crcDispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeBuffer, crc32_zlib, crcZlib)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, crc32_tableWorker, crcTableWorker)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, crc32_dispatcher, crcDispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, crc32_carrylessDirect, crcCarrylessDirect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, crc32_zlib, crcZlib)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(wholeBuffer, adler32_portable, adlerPortable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeBuffer, adler32_dispatcher, adlerDispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeBuffer, adler32_zlib, adlerZlib)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, adler32_portable, adlerPortable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, adler32_dispatcher, adlerDispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, adler32_ssse3Direct, adlerSsse3Direct)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callsOf4KiB, adler32_zlib, adlerZlib)->Unit(benchmark::kMillisecond);

// Sets no byte count, since a query processes no data; the result is time per call.
BENCHMARK(cpuidQuery);

BENCHMARK_MAIN();
