#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brovik.h"
#include "brovik/adler32.h"
#include "brovik/adler32_simd.h"
#include "brovik/common.h"
#include "brovik/cpu.h"
#include "brovik/crc.h"
#include "brovik/crc32_simd.h"
#include "brovik/internal.h"

namespace brovik {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(byte(engine));
    return bytes;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The processor's own features: the routines called directly run whether
// or not BROVIK_DISABLE_SIMD keeps the dispatchers from them.
bool cpuHasCarrylessMultiply() { return processorFeatures().carrylessMultiply; }

bool cpuHasSsse3() { return processorFeatures().ssse3; }

bool cpuHasAvx2() { return processorFeatures().avx2; }

bool cpuHasWideCarrylessMultiply() { return processorFeatures().vpclmulqdq; }

struct NamedAdlerPath {
    const char* name;
    uint32_t (*adler)(const uint8_t*, int64_t, uint32_t);
};

// The SIMD routines this processor can run, each called directly.
std::vector<NamedAdlerPath> simdAdlerPaths() {
    std::vector<NamedAdlerPath> paths;
    if (cpuHasSsse3()) paths.push_back({"SSSE3", adler32_ssse3});
    if (cpuHasAvx2()) paths.push_back({"AVX2", adler32_avx2});
    if (processorFeatures().avx512vnni) paths.push_back({"AVX-512 VNNI", adler32_avx512_vnni});
    return paths;
}

// The reflected CRC-32 register bit by bit, with no table at all.
uint32_t crcBitwise(const uint8_t* p, int64_t len, uint32_t crc) {
    for (int64_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return crc;
}

// Adler-32 straight from its definition, reducing after every byte.
uint32_t adlerBytewise(const uint8_t* p, int64_t len) {
    uint32_t s1 = 1, s2 = 0;
    for (int64_t i = 0; i < len; ++i) {
        s1 = (s1 + p[i]) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return (s2 << 16) | s1;
}

// ---------------------------------------------------------------- CRC-32

TEST(Crc32, TablesGiveTheEffectOfOneByteFollowedByZeros) {
    EXPECT_EQ(crcTables[0][1], 0x77073096u);
    EXPECT_EQ(crcTables[0][2], 0xEE0E612Cu);
    EXPECT_EQ(crcTables[0][3], 0x990951BAu);
    EXPECT_EQ(crcTables[1][1], 0x191B3141u);
    EXPECT_EQ(crcTables[1][2], 0x32366282u);
    EXPECT_EQ(crcTables[1][3], 0x2B2D53C3u);
    for (int k = 0; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            Bytes input(static_cast<size_t>(k) + 1, 0);
            input[0] = static_cast<uint8_t>(i);
            ASSERT_EQ(crcTables[k][i], crcBitwise(input.data(), k + 1, 0)) << "table " << k << " entry " << i;
        }
    }
}

TEST(Crc32, KnownValues) {
    struct Case {
        Bytes input;
        uint32_t crc;
    };
    const Case cases[] = {
        {{}, 0x00000000},
        {bytesOf("123456789"), 0xCBF43926},
        {Bytes(1, 0x00), 0xD202EF8D},
        {bytesOf("abc"), 0x352441C2},
        {Bytes(64, 0x00), 0x758D6336},
        {bytesOf("The quick brown fox jumps over the lazy dog"), 0x414FA339},
    };
    for (const auto& c : cases) {
        const auto len = static_cast<int64_t>(c.input.size());
        EXPECT_EQ(crc32Running(0, c.input.data(), len), c.crc) << "length " << len;
        EXPECT_EQ(~crc32Tables(c.input.data(), len, 0xFFFFFFFF), c.crc) << "length " << len;
    }
}

TEST(Crc32, NonPositiveLengthReadsNothing) {
    EXPECT_EQ(crc32Running(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32Running(0, nullptr, -1), 0u);
    EXPECT_EQ(crc32Running(0, nullptr, INT64_MIN), 0u);
    EXPECT_EQ(crc32Tables(nullptr, 0, 0x12345678), 0x12345678u);
    EXPECT_EQ(crc32Tables(nullptr, -8, 0x12345678), 0x12345678u);
}

// Every short length, at every offset within an eight-byte word, through the
// dispatcher (carry-less head plus table tail where the processor allows) and
// through the table worker alone.
TEST(Crc32, BothPathsMatchTheBitwiseRegisterForShortInputsAtAnyAlignment) {
    const Bytes data = randomBytes(300 + 16, 1);
    for (int64_t offset = 0; offset < 8; ++offset) {
        const uint8_t* p = data.data() + offset;
        for (int64_t len = 0; len <= 300; ++len) {
            const uint32_t expected = ~crcBitwise(p, len, 0xFFFFFFFF);
            ASSERT_EQ(crc32Running(0, p, len), expected) << "offset " << offset << " length " << len;
            ASSERT_EQ(~crc32Tables(p, len, 0xFFFFFFFF), expected) << "offset " << offset << " length " << len;
        }
    }
}

TEST(Crc32, TableWorkerChainsAtAnySplitPoint) {
    const Bytes data = randomBytes(1000, 2);
    const auto len = static_cast<int64_t>(data.size());
    const uint32_t whole = crc32Running(0, data.data(), len);
    for (int64_t split : {0, 1, 7, 8, 9, 63, 64, 65, 333, 999, 1000}) {
        const uint32_t head = crc32Tables(data.data(), split, 0xFFFFFFFF);
        EXPECT_EQ(~crc32Tables(data.data() + split, len - split, head), whole) << "split " << split;
    }
}

TEST(Crc32, MatchesZlibOnMegabytesOfRandomData) {
    const Bytes data = randomBytes((4 << 20) + 64, 3);
    for (int64_t offset : {0, 3}) {
        const int64_t len = (4 << 20) + 13;
        const uint8_t* p = data.data() + offset;
        const auto expected = static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(len)));
        EXPECT_EQ(crc32Running(0, p, len), expected) << "offset " << offset;
        EXPECT_EQ(~crc32Tables(p, len, 0xFFFFFFFF), expected) << "offset " << offset;
    }
}

// Every length from `shortest` to 4096 in steps of 16, at several alignments
// and registers, against the table worker.
void expectCarrylessMatchesTableWorker(uint32_t (*routine)(const uint8_t*, int64_t, uint32_t), int64_t shortest,
                                       std::initializer_list<int64_t> offsets, uint32_t seed) {
    const Bytes data = randomBytes(4096 + 32, seed);
    for (int64_t offset : offsets) {
        const uint8_t* p = data.data() + offset;
        for (int64_t len = shortest; len <= 4096; len += 16) {
            for (uint32_t crc : {0x00000000u, 0xFFFFFFFFu, 0x9E3779B9u}) {
                ASSERT_EQ(routine(p, len, crc), crc32Tables(p, len, crc))
                    << "offset " << offset << " length " << len << " register " << crc;
            }
        }
    }
}

TEST(Crc32Carryless, MatchesTableWorkerForEveryLengthRegisterAndAlignment) {
    if (!cpuHasCarrylessMultiply()) GTEST_SKIP() << "processor lacks PCLMULQDQ or SSE4.1";
    expectCarrylessMatchesTableWorker(crc32_sse41_pcmul, 64, {0, 1, 4, 8, 15}, 4);
}

// 128 to 4096 bytes: no pass of the 128-byte loop up to many, each followed by
// 0 to 3 passes of the 32-byte loop and 0 or 1 last 16-byte block.
TEST(Crc32WideCarryless, MatchesTableWorkerForEveryLengthRegisterAndAlignment) {
    if (!cpuHasWideCarrylessMultiply()) GTEST_SKIP() << "processor or system lacks VPCLMULQDQ with AVX2";
    expectCarrylessMatchesTableWorker(crc32_avx2_vpclmul, 128, {0, 1, 4, 8, 15, 16, 31}, 7);
}

// The folds of 128 and 256 bits take over from the table worker at their
// minimums; on either side of each the checksums match zlib's.
TEST(Checksums, DispatchersMatchZlibOnBothSidesOfEachFoldsMinimum) {
    const Bytes data = randomBytes(4096 + 80, 8);
    for (int64_t minimum : {int64_t{0}, carrylessMinimum, wideCarrylessMinimum}) {
        for (int64_t delta : {-1, 0, 1, 15, 16, 32, 63, 64}) {
            const int64_t len = minimum + delta;
            if (len < 0) continue;
            for (int64_t offset : {0, 3}) {
                const uint8_t* p = data.data() + offset;
                const auto n = static_cast<uInt>(len);
                EXPECT_EQ(crc32Running(0, p, len), static_cast<uint32_t>(::crc32(0, p, n)))
                    << "offset " << offset << " length " << len;
                EXPECT_EQ(adler32Running(1, p, len), static_cast<uint32_t>(::adler32(1, p, n)))
                    << "offset " << offset << " length " << len;
            }
        }
    }
}

// Each kernel this processor can run, called directly, against its portable
// twin: every length up to 2000 (each tail of the 16-, 64- and 256-byte
// steps many times over) at odd alignments and with several start values.
TEST(ChecksumKernels, EveryKernelMatchesThePortableTwinOnEveryLengthAndAlignment) {
    const Bytes data = randomBytes(2000 + 64, 10);
    for (const CrcKernel& kernel : crcKernels()) {
        if (!kernel.runsOn(processorFeatures())) continue;
        for (int64_t offset : {0, 1, 3, 7, 13, 31, 33, 63}) {
            const uint8_t* p = data.data() + offset;
            for (int64_t len = 0; len <= 2000; ++len) {
                for (uint32_t reg : {0x00000000u, 0xFFFFFFFFu, 0x9E3779B9u})
                    ASSERT_EQ(kernel.advance(p, len, reg), crc32Tables(p, len, reg))
                        << kernel.name << " offset " << offset << " length " << len << " register " << reg;
            }
        }
    }
    for (const AdlerKernel& kernel : adlerKernels()) {
        if (!kernel.runsOn(processorFeatures())) continue;
        for (int64_t offset : {0, 1, 3, 7, 13, 31, 33, 63}) {
            const uint8_t* p = data.data() + offset;
            for (int64_t len = 0; len <= 2000; ++len) {
                // 0xFFFFFFFF: sums above the modulus, as no Adler-32 gives them.
                for (uint32_t adler : {0x00000001u, 0xFFF0FFF0u, 0x12345678u, 0xFFFFFFFFu})
                    ASSERT_EQ(kernel.run(p, len, adler), adler32Portable(p, len, adler))
                        << kernel.name << " offset " << offset << " length " << len << " start " << adler;
            }
        }
        // The highest sums a chunk can reach: the highest start, then 0xFF
        // bytes across the 5504-byte chunks.
        const Bytes allFF(11100, 0xFF);
        for (int64_t len : {5503, 5504, 5505, 11008, 11100}) {
            for (uint32_t adler : {0xFFF0FFF0u, 0xFFFFFFFFu})
                EXPECT_EQ(kernel.run(allFF.data(), len, adler), adler32Portable(allFF.data(), len, adler))
                    << kernel.name << " 0xFF bytes, length " << len << " start " << adler;
        }
    }
}

// Long inputs cross the 5504-byte Adler-32 chunks and the 256-byte folds many
// times; 0xFF bytes drive the Adler sums to their highest.
TEST(ChecksumKernels, EveryKernelMatchesZlibOnLargeBuffers) {
    Bytes data = randomBytes((9 << 20) + 64, 11);
    std::fill(data.begin() + (6 << 20), data.end(), 0xFF);
    for (int64_t offset : {0, 5}) {
        const uint8_t* p = data.data() + offset;
        const int64_t len = (9 << 20) + 37;
        const auto n = static_cast<uInt>(len);
        const auto crc = static_cast<uint32_t>(::crc32(0, p, n));
        const auto adler = static_cast<uint32_t>(::adler32(1, p, n));
        for (const CrcKernel& kernel : crcKernels()) {
            if (!kernel.runsOn(processorFeatures())) continue;
            EXPECT_EQ(~kernel.advance(p, len, 0xFFFFFFFF), crc) << kernel.name << " offset " << offset;
        }
        for (const AdlerKernel& kernel : adlerKernels()) {
            if (!kernel.runsOn(processorFeatures())) continue;
            EXPECT_EQ(kernel.run(p, len, 1), adler) << kernel.name << " offset " << offset;
        }
    }
}

// The kernels each set of features turned off leaves, from the cumulative
// sets CI runs the suite with; a row holds on processors that have what
// `needs` asks.
struct MaskCase {
    const char* off;
    const char* crc;
    const char* adler;
    bool (*needs)(const CpuFeatures&);
};

const MaskCase maskCases[] = {
    {"", "vpclmulqdq-512", "avx512-vnni", [](const CpuFeatures& f) { return f.vpclmulqdq512 && f.avx512vnni; }},
    {"avx512", "vpclmulqdq-256", "avx2", [](const CpuFeatures& f) { return f.vpclmulqdq; }},
    {"avx512,vpclmulqdq", "pclmulqdq", "avx2", [](const CpuFeatures& f) { return f.carrylessMultiply && f.avx2; }},
    {"avx512,vpclmulqdq,avx2", "pclmulqdq", "ssse3", [](const CpuFeatures& f) { return f.carrylessMultiply; }},
    {"avx512,vpclmulqdq,avx2,pclmulqdq", "tables", "ssse3", [](const CpuFeatures& f) { return f.ssse3; }},
    {"avx512,vpclmulqdq,avx2,pclmulqdq,ssse3", "tables", "portable", [](const CpuFeatures&) { return true; }},
    {"avx512,vpclmulqdq,avx2,pclmulqdq,ssse3,bmi2", "tables", "portable", [](const CpuFeatures&) { return true; }},
    {"all", "tables", "portable", [](const CpuFeatures&) { return true; }},
    // One alone takes with it what builds on it.
    {"avx2", "pclmulqdq", "ssse3", [](const CpuFeatures& f) { return f.carrylessMultiply; }},
    {"pclmulqdq", "tables", "avx512-vnni", [](const CpuFeatures& f) { return f.avx512vnni; }},
    {"vpclmulqdq", "pclmulqdq", "avx512-vnni", [](const CpuFeatures& f) { return f.avx512vnni && f.carrylessMultiply; }},
    {"ssse3", "tables", "portable", [](const CpuFeatures&) { return true; }},
};

TEST(ChecksumKernels, EachSetOfFeaturesTurnedOffChoosesTheNextKernel) {
    int checked = 0;
    for (const MaskCase& c : maskCases) {
        if (!c.needs(processorFeatures())) continue;
        const CpuFeatures left = withoutFeatures(processorFeatures(), c.off);
        EXPECT_STREQ(chooseCrcKernel(left).name, c.crc) << "off: " << c.off;
        EXPECT_STREQ(chooseAdlerKernel(left).name, c.adler) << "off: " << c.off;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "processor lacks every kernel the cases name";
}

// The switches as the process got them: what BROVIK_CPU_DISABLE or
// BROVIK_DISABLE_SIMD turn off is off, and the kernels are the ones chosen
// from what is left (CI runs the suite once per set of features turned off).
TEST(ChecksumKernels, TheEnvironmentsSwitchesChooseTheKernels) {
    const std::string_view off = disabledFeatureNames();
    ASSERT_TRUE(knowsEveryFeatureName(off)) << "unknown feature in \"" << off << "\"";
    const CpuFeatures expected = withoutFeatures(processorFeatures(), off);
    const CpuFeatures& cpu = cpuFeatures();
    const std::vector<bool> got = {cpu.ssse3, cpu.carrylessMultiply, cpu.avx2, cpu.vpclmulqdq,
                                   cpu.bmi2,  cpu.avx512,           cpu.vpclmulqdq512, cpu.avx512vnni};
    const std::vector<bool> want = {expected.ssse3, expected.carrylessMultiply, expected.avx2, expected.vpclmulqdq,
                                    expected.bmi2,  expected.avx512,           expected.vpclmulqdq512, expected.avx512vnni};
    EXPECT_EQ(got, want);
    EXPECT_STREQ(crcKernel().name, chooseCrcKernel(expected).name);
    EXPECT_STREQ(adlerKernel().name, chooseAdlerKernel(expected).name);
    if (simdDisabled()) {
        EXPECT_STREQ(crcKernel().name, "tables");
        EXPECT_STREQ(adlerKernel().name, "portable");
    }
    // Under a set of the table (as CI gives them), the kernels it names: so
    // the run with AVX-512, VPCLMULQDQ and AVX2 off takes the SSSE3 Adler-32.
    for (const MaskCase& c : maskCases) {
        if (off != c.off || !c.needs(processorFeatures())) continue;
        EXPECT_STREQ(crcKernel().name, c.crc) << "off: " << off;
        EXPECT_STREQ(adlerKernel().name, c.adler) << "off: " << off;
    }
    // Each name given is off, whatever the processor has.
    const std::vector<std::pair<std::string_view, bool>> named = {
        {"avx512", cpu.avx512}, {"vpclmulqdq", cpu.vpclmulqdq}, {"avx2", cpu.avx2},
        {"pclmulqdq", cpu.carrylessMultiply}, {"ssse3", cpu.ssse3}, {"bmi2", cpu.bmi2}};
    std::vector<std::string_view> given;
    for (size_t start = 0; start <= off.size();) {
        const size_t comma = std::min(off.find(',', start), off.size());
        given.push_back(off.substr(start, comma - start));
        start = comma + 1;
    }
    for (const auto& [name, on] : named) {
        const bool turnedOff = std::find(given.begin(), given.end(), name) != given.end() ||
                               std::find(given.begin(), given.end(), "all") != given.end();
        EXPECT_FALSE(turnedOff && on) << name << " is on though turned off";
    }
}

// ---------------------------------------------------------------- Adler-32

TEST(Adler32, KnownValues) {
    struct Case {
        Bytes input;
        uint32_t adler;
    };
    const Case cases[] = {
        {{}, 0x00000001},
        {Bytes(1, 0x00), 0x00010001},
        {bytesOf("a"), 0x00620062},
        {bytesOf("abc"), 0x024D0127},
        {Bytes(5552, 0xFF), 0xF18F9B8C},
    };
    const auto paths = simdAdlerPaths();
    for (const auto& c : cases) {
        const auto len = static_cast<int64_t>(c.input.size());
        EXPECT_EQ(adler32Running(1, c.input.data(), len), c.adler) << "length " << len;
        EXPECT_EQ(adler32Portable(c.input.data(), len), c.adler) << "length " << len;
        for (const auto& path : paths) EXPECT_EQ(path.adler(c.input.data(), len, 1), c.adler) << path.name << " length " << len;
    }
}

// `prefix` bytes after which s1 and s2 both stand at 65520, their top,
// followed by 0xFF bytes up to `len`: when a reduction falls at `prefix`, the
// next run of bytes drives the unreduced sums as high as they can go. The
// prefix is 256 bytes of 0xFF at `start` and one byte of 239 at `single`
// (their sum is 65519), the rest zero; a short search places them so that s2
// lands at 65520 too.
Bytes topSumsThenSaturated(int64_t prefix, int64_t len) {
    for (int64_t start = 0; start + 257 <= prefix; ++start) {
        const int64_t blockWeights = 256 * prefix - 256 * start - 255 * 256 / 2;
        for (int64_t single = start + 256; single < prefix; ++single) {
            const int64_t s2 = (prefix + 255 * blockWeights + 239 * (prefix - single)) % 65521;
            if (s2 != 65520) continue;
            Bytes bytes(static_cast<size_t>(len), 0xFF);
            std::fill(bytes.begin(), bytes.begin() + prefix, 0x00);
            std::fill(bytes.begin() + start, bytes.begin() + start + 256, 0xFF);
            bytes[single] = 239;
            return bytes;
        }
    }
    return {};
}

// Lengths on both sides of the 32-byte block, the 64-byte step, the 5504-byte
// SIMD chunk and the 5552-byte portable reduction, over random bytes and 0xFF
// bytes; then the worst case for the unreduced sums after a reduction at 5504
// and 5552 bytes (and 5536, where the chunk used to end), and at 5568 and
// 5553, where a chunk one step or one byte too long would overflow.
TEST(Adler32, AllPathsMatchTheDefinitionAroundEveryBoundary) {
    const int64_t lengths[] = {1,     7,     8,     9,     31,    32,    33,    63,    64,    65,    95,
                               96,    97,    127,   128,   5503,  5504,  5505,  5535,  5536,  5537,  5551,
                               5552,  5553,  5567,  5568,  11007, 11008, 11009, 11072, 11104, 11105, 16512,
                               16575, 16608, 16656, 16657};
    const int64_t longest = 16657;
    const Bytes random = randomBytes(static_cast<size_t>(longest) + 1, 5);
    const Bytes allFF(static_cast<size_t>(longest) + 1, 0xFF);
    const auto paths = simdAdlerPaths();
    auto expectAllPaths = [&paths](const uint8_t* p, int64_t len, const char* name) {
        const uint32_t expected = adlerBytewise(p, len);
        EXPECT_EQ(adler32Portable(p, len), expected) << name << " length " << len;
        EXPECT_EQ(adler32Running(1, p, len), expected) << name << " length " << len;
        for (const auto& path : paths) EXPECT_EQ(path.adler(p, len, 1), expected) << path.name << " " << name << " length " << len;
    };
    for (int64_t offset : {0, 1}) {
        for (int64_t len : lengths) {
            expectAllPaths(random.data() + offset, len, "random");
            expectAllPaths(allFF.data() + offset, len, "0xFF");
        }
    }
    for (int64_t prefix : {5504, 5536, 5552, 5553, 5568}) {
        const Bytes worst = topSumsThenSaturated(prefix, 3 * prefix);
        ASSERT_FALSE(worst.empty()) << "prefix " << prefix;
        ASSERT_EQ(adlerBytewise(worst.data(), prefix), 0xFFF0FFF0u) << "prefix " << prefix;
        expectAllPaths(worst.data(), static_cast<int64_t>(worst.size()), "worst case");
    }
}

TEST(Adler32, NonPositiveLengthYieldsOneOnEitherPath) {
    for (int64_t len : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(adler32Running(1, nullptr, len), 1u) << "length " << len;
        EXPECT_EQ(adler32Portable(nullptr, len), 1u) << "length " << len;
    }
}

TEST(Adler32, MatchesZlibOnMegabytesOfRandomData) {
    const Bytes data = randomBytes((4 << 20) + 64, 6);
    const int64_t len = (4 << 20) + 29;
    for (int64_t offset : {0, 5}) {
        const uint8_t* p = data.data() + offset;
        const auto expected = static_cast<uint32_t>(::adler32(1, p, static_cast<uInt>(len)));
        EXPECT_EQ(adler32Running(1, p, len), expected) << "offset " << offset;
        EXPECT_EQ(adler32Portable(p, len), expected) << "offset " << offset;
    }
}

// Split points at the ends, around Adler-32's modulus and the table worker's
// eight-byte steps; bytes of 0xFF push both Adler sums to their largest.
TEST(ChecksumCombine, MatchesZlibAndTheChecksumOfTheWhole) {
    Bytes data = randomBytes(200000, 8);
    std::fill(data.begin() + 100000, data.begin() + 170000, 0xFF);
    const auto len = static_cast<int64_t>(data.size());
    const uint32_t wholeCrc = crc32Running(0, data.data(), len);
    const uint32_t wholeAdler = adler32Running(1, data.data(), len);
    for (int64_t split : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{65520}, int64_t{65521}, int64_t{100003},
                          len - 65522, len - 65521, len - 1, len}) {
        const uint8_t* p = data.data();
        const int64_t len2 = len - split;
        const uint32_t crcA = crc32Running(0, p, split), crcB = crc32Running(0, p + split, len2);
        const uint32_t adlerA = adler32Running(1, p, split), adlerB = adler32Running(1, p + split, len2);
        EXPECT_EQ(crc32OfConcatenation(crcA, crcB, len2), wholeCrc) << "split " << split;
        EXPECT_EQ(crc32OfConcatenation(crcA, crcB, len2), ::crc32_combine64(crcA, crcB, len2)) << "split " << split;
        EXPECT_EQ(adler32OfConcatenation(adlerA, adlerB, len2), wholeAdler) << "split " << split;
        EXPECT_EQ(adler32OfConcatenation(adlerA, adlerB, len2), ::adler32_combine64(adlerA, adlerB, len2))
            << "split " << split;
        // The public forms, from the public running checksums.
        EXPECT_EQ(brovik::crc32Combine(brovik::crc32(0, p, split), brovik::crc32(0, p + split, len2), len2), wholeCrc);
        EXPECT_EQ(brovik::adler32Combine(brovik::adler32(1, p, split), brovik::adler32(1, p + split, len2), len2),
                  wholeAdler);
    }
    EXPECT_THROW(brovik::crc32Combine(0, 0, -1), BrovikError);
    EXPECT_THROW(brovik::adler32Combine(1, 1, -1), BrovikError);
}

// Lengths no test buffer holds: every bit of a 64-bit byte count, and the
// Adler sums at their extremes.
TEST(ChecksumCombine, MatchesZlibForHugeLengthsAndExtremeValues) {
    for (int64_t len2 : {int64_t{65521} * 65521, (int64_t{1} << 32) + 3, (int64_t{1} << 40) - 1,
                         std::numeric_limits<int64_t>::max()}) {
        for (uint32_t a : {0x00000000u, 0x12345678u, 0xFFF0FFF0u}) {
            const uint32_t b = ~a ^ 0x0F0F0F0Fu;
            EXPECT_EQ(crc32OfConcatenation(a, b, len2), ::crc32_combine64(a, b, len2)) << len2;
            const uint32_t adlerA = (a & 0xFFFF) % 65521 | (a >> 16) % 65521 << 16;
            const uint32_t adlerB = (b & 0xFFFF) % 65521 | (b >> 16) % 65521 << 16;
            EXPECT_EQ(adler32OfConcatenation(adlerA, adlerB, len2), ::adler32_combine64(adlerA, adlerB, len2)) << len2;
        }
    }
    EXPECT_EQ(adler32OfConcatenation(1, 1, -1), ::adler32_combine64(1, 1, -1));
}

TEST(Adler32Simd, NegativeLengthRaises) {
    const auto paths = simdAdlerPaths();
    if (paths.empty()) GTEST_SKIP() << "processor lacks SSSE3";
    for (const auto& path : paths) {
        EXPECT_EQ(path.adler(nullptr, 0, 1), 1u) << path.name;
        for (int64_t len : {int64_t{-1}, INT64_MIN}) {
            try {
                path.adler(nullptr, len, 1);
                ADD_FAILURE() << path.name << ": no error for length " << len;
            } catch (const BrovikError& e) {
                EXPECT_STREQ(e.what(), "Adler-32 len < 0") << path.name;
            }
        }
    }
}

// Every length up to 700 (each remainder of the 64-byte step, ten times over)
// at every offset within a 32-byte vector.
TEST(Adler32Avx2, MatchesThePortableLoopForEveryShortLengthAndAlignment) {
    if (!cpuHasAvx2()) GTEST_SKIP() << "processor or system lacks AVX2";
    const Bytes data = randomBytes(700 + 32, 9);
    for (int64_t offset = 0; offset < 32; ++offset) {
        const uint8_t* p = data.data() + offset;
        for (int64_t len = 0; len <= 700; ++len) {
            ASSERT_EQ(adler32_avx2(p, len), adler32Portable(p, len)) << "offset " << offset << " length " << len;
        }
    }
}

}  // namespace
}  // namespace brovik
