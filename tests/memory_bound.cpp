// Hostile input cannot make the decoder use more memory than the output it
// legitimately describes: DEFLATE expands at most 1032:1 (a 258-byte match
// in two bits), and the output grows by doubling. The heap is counted by
// replacing the global operator new, so this file is its own test program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "brovik.h"
#include "brovik/chunk.h"
#include "brovik/decode.h"
#include "brovik/member_pool.h"
#include "brovik/memory.h"
#include "test_util.h"

namespace {

std::atomic<int64_t> bytesInUse{0};
std::atomic<int64_t> peakBytesInUse{0};
std::atomic<int64_t> largestBlock{0};
constexpr size_t header = 16;  // keeps the returned block 16-byte aligned

// Allocations of at least this many bytes fail on every thread but the one
// that set it, as a worker's would when memory runs out.
constexpr size_t noFailure = SIZE_MAX;
std::atomic<size_t> workerAllocationsFailFrom{noFailure};
std::thread::id allocatingThread;
// Every allocation on every thread fails while this is set.
std::atomic<bool> allAllocationsFail{false};
constexpr size_t largeAllocation = 1 << 20;

void count(int64_t delta) {
    const int64_t now = bytesInUse.fetch_add(delta) + delta;
    int64_t peak = peakBytesInUse.load();
    while (now > peak && !peakBytesInUse.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// The replacements stay out of line, so that the compiler does not look
// through a new or delete of a known small object into the header arithmetic
// and warn about it.
[[gnu::noinline]] void* operator new(size_t n) {
    if (allAllocationsFail.load()) throw std::bad_alloc();
    if (n >= workerAllocationsFailFrom.load() && std::this_thread::get_id() != allocatingThread)
        throw std::bad_alloc();
    auto* block = static_cast<char*>(std::malloc(n + header));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(block) = n;
    count(static_cast<int64_t>(n));
    int64_t largest = largestBlock.load();
    while (static_cast<int64_t>(n) > largest && !largestBlock.compare_exchange_weak(largest, static_cast<int64_t>(n))) {
    }
    return block + header;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - header;
    count(-static_cast<int64_t>(*reinterpret_cast<size_t*>(block)));
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace brovik {
namespace {

using testing::TestBits;

// One final dynamic block: a literal, then `matches` matches of length 258 at
// distance 1, each coded in two bits (symbol 285 and distance code 0 have
// one-bit codes and no extra bits), then the end-of-block code.
std::string maximalExpansionStream(int64_t matches) {
    std::vector<uint8_t> litLen(286, 0);
    litLen['a'] = 2;
    litLen[256] = 2;
    litLen[285] = 1;
    TestBits w;
    w.put(1, 1);
    w.put(2, 2);
    testing::putDynamicCodeLengths(w, litLen, {1});
    const auto codes = testing::canonicalCodes(litLen);
    w.putCode(codes['a'], 2);
    for (int64_t i = 0; i < matches; ++i) w.putCode((codes[285] << 1) | 0, 2);
    w.putCode(codes[256], 2);
    return w.bytes;
}

struct Measured {
    std::string output;
    std::string error;
    int64_t peakBytes;
    int64_t largestBlock;
};

template <class Call>
Measured measure(Call call) {
    Measured m;
    const int64_t before = bytesInUse.load();
    peakBytesInUse.store(before);
    largestBlock.store(0);
    try {
        m.output = call();
    } catch (const BrovikError& e) {
        m.error = e.what();
    }
    m.peakBytes = peakBytesInUse.load() - before;
    m.largestBlock = largestBlock.load();
    return m;
}

TEST(MemoryBound, MaximalExpansionUsesNoMoreThanItsOutputAndGrowthSlack) {
    const std::string stream = maximalExpansionStream(16000);
    const auto m = measure([&] { return uncompress(stream, dfDeflate); });
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.output, std::string(1 + 258 * 16000, 'a'));
    const auto in = static_cast<int64_t>(stream.size());
    const auto out = static_cast<int64_t>(m.output.size());
    EXPECT_LE(out, 1032 * in);
    // Doubling holds at most the old and the new buffer at once: three times
    // the output, plus the decoder's small fixed needs.
    EXPECT_LE(m.peakBytes, 3 * out + 65536) << "input " << in << " bytes, output " << out;
}

TEST(MemoryBound, LyingGzipSizeFieldCannotInflateTheAllocation) {
    // The deflate stream decodes to about 4 MB, but the trailer claims 4 GiB.
    const std::string body = maximalExpansionStream(16000);
    const std::string member = testing::fromHex("1F 8B 08 00 00 00 00 00 00 00") + body +
                               testing::fromHex("00 00 00 00 FF FF FF FF");
    const auto m = measure([&] { return uncompress(member, dfGzip); });
    EXPECT_EQ(m.error, "Checksum verification failed");
    const int64_t legitimate = 1 + 258 * 16000;
    EXPECT_LE(m.peakBytes, 1032 * static_cast<int64_t>(member.size()) + 3 * legitimate + 65536);
    EXPECT_LT(m.peakBytes, int64_t{64} << 20);
}

TEST(MemoryBound, SizeFieldOfAnInvalidMemberIsNotActedOn) {
    const std::string junk = testing::randomBytes(1 << 20) + testing::fromHex("FF FF FF FF");
    const auto m = measure([&] { return uncompress(junk, dfGzip); });
    EXPECT_EQ(m.error, "Failed gzip identification values check");
    EXPECT_LT(m.peakBytes, 4096);
}

// A true size field lets the decoder allocate its output once: no doubling
// past it and no copy of the whole output near its end.
TEST(MemoryBound, GzipOutputIsAllocatedOnceFromATrueSizeField) {
    for (int64_t size : {int64_t{1} << 20, (int64_t{3} << 20) + 12345}) {
        const std::string original = testing::textLike(static_cast<size_t>(size));
        for (int64_t level : {1, 6}) {
            SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level));
            const std::string packed = compress(original, level, dfGzip);
            const auto m = measure([&] { return uncompress(packed, dfGzip); });
            ASSERT_EQ(m.error, "");
            ASSERT_EQ(m.output, original);
            EXPECT_LE(m.peakBytes, size + 4096);
        }
    }
}

TEST(MemoryBound, TruncatedStoredBlocksStayWithinTheInput) {
    // Non-final stored blocks whose data is missing: each claims 65535 bytes.
    std::string stream = testing::fromHex("00 FF FF 00 00") + std::string(100, 'x');
    const auto m = measure([&] { return uncompress(stream, dfDeflate); });
    EXPECT_EQ(m.error, "Cannot read further, at end of buffer");
    EXPECT_LE(m.peakBytes, 65535 + 65536);
}

// With a limit the result is never given room past it: its one large block
// stays within the limit (and the string's terminator, in a whole page), and
// growth holds at most that and one small block before it.
TEST(MemoryBound, SizeLimitBoundsTheResult) {
    const std::string bomb = testing::zeroRunDeflate((int64_t{256} << 20) / 258);
    for (int64_t limit : {int64_t{10} << 20, (int64_t{16} << 20) + 1}) {
        for (auto options : {UncompressOptions{limit}, UncompressOptions{limit, true}}) {
            const auto m = measure([&] { return uncompress(testing::bytes(bomb), static_cast<int64_t>(bomb.size()),
                                                           dfDeflate, options); });
            EXPECT_EQ(m.error, "Uncompressed data exceeds the size limit");
            EXPECT_LE(m.largestBlock, limit + 4096) << "limit " << limit;
            EXPECT_LE(m.peakBytes, limit + (int64_t{2} << 20)) << "limit " << limit;
        }
    }
    // The lying size field of a gzip member is reserved only up to the limit.
    const std::string liar = testing::fromHex("1F 8B 08 00 00 00 00 00 00 00") + bomb +
                             testing::fromHex("00 00 00 00 FF FF FF FF");
    const auto m = measure([&] { return uncompress(testing::bytes(liar), static_cast<int64_t>(liar.size()), dfGzip,
                                                   {int64_t{1} << 20}); });
    EXPECT_EQ(m.error, "Uncompressed data exceeds the size limit");
    EXPECT_LE(m.largestBlock, (int64_t{1} << 20) + 4096);
    // A size field that promises a little less than the limit is no reason
    // to hold a second block beside the first.
    const int64_t limit = int64_t{64} << 20;
    std::string shortLiar = liar;
    shortLiar.replace(shortLiar.size() - 4, 4, testing::fromHex("00 00 00 03"));  // 48 MiB
    const auto n = measure([&] { return uncompress(testing::bytes(shortLiar), static_cast<int64_t>(shortLiar.size()),
                                                   dfGzip, {limit}); });
    EXPECT_EQ(n.error, "Uncompressed data exceeds the size limit");
    EXPECT_LE(n.peakBytes, limit + (int64_t{2} << 20));
}

// The stream holds its one buffer whatever the output: 64 MB of zeros and
// 8 MB of text take no more than 1 MB.
TEST(MemoryBound, StreamHoldsOnlyItsBuffer) {
    const std::string zeros = testing::zeroRunDeflate((int64_t{64} << 20) / 258);
    const std::string text = compress(testing::textLike(8 << 20), 6, dfGzip);
    for (const auto& [in, format] : {std::pair{zeros, dfDeflate}, std::pair{text, dfGzip}}) {
        int64_t produced = 0;
        const auto m = measure([&] {
            produced = uncompressStream(testing::bytes(in), static_cast<int64_t>(in.size()), format,
                                        [](const uint8_t*, int64_t) {})
                           .produced;
            return std::string();
        });
        EXPECT_EQ(m.error, "");
        EXPECT_GE(produced, 8 << 20);
        EXPECT_LE(m.peakBytes, 1 << 20) << "format " << format;
    }
}

int64_t threadsRunning() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// Every worker fails; the caller gets one BrovikError, and by then every
// worker has been stopped and joined.
TEST(MemoryBound, WorkerOutOfMemoryReachesTheCallerAsOneErrorWithNoThreadLeft) {
    const std::string input = testing::textLike(10 << 20, 3);
    const int64_t before = threadsRunning();
    allocatingThread = std::this_thread::get_id();
    workerAllocationsFailFrom = largeAllocation;
    EXPECT_EQ(testing::messageOf([&] { compress(input, 6, dfGzip, CompressOptions{3}); }), "Out of memory");
    EXPECT_EQ(threadsRunning(), before);
    Compressor compressor(1, dfZlib, CompressOptions{2});
    std::string out;
    const std::string message = testing::messageOf([&] {
        for (size_t at = 0; at < input.size(); at += 1 << 20) compressor.write(input.substr(at, 1 << 20), out);
        compressor.finish(out);
    });
    workerAllocationsFailFrom = noFailure;
    EXPECT_EQ(message, "Out of memory");
    EXPECT_EQ(threadsRunning(), before);
    EXPECT_EQ(testing::messageOf([&] { compressor.finish(out); }), "Compression already finished");
}

// One thread decodes into the caller's buffer with no allocation at all;
// asked for threads with no memory for them, the decoding is the same.
TEST(MemoryBound, ThreadsWithoutMemoryForThemDecodeIntoTheCallersBufferAsOneThread) {
    const std::string data = testing::textLike(400000, 7);
    const std::string stream = compress(data, 6, dfDeflate);
    const MemberRunSizes smallChunks{.streamChunkInput = 4000};
    for (int threads : {1, 4}) {
        std::string dst(data.size(), '\0');
        allAllocationsFail = true;
        const std::string message = testing::messageOf([&] {
            withMemoryAsError([&] {
                return uncompressIntoWith(testing::bytes(stream), static_cast<int64_t>(stream.size()), dfDeflate,
                                          reinterpret_cast<uint8_t*>(dst.data()), static_cast<int64_t>(dst.size()),
                                          DecoderPath::fast, {.threads = threads}, smallChunks);
            });
        });
        allAllocationsFail = false;
        EXPECT_EQ(message, "no error") << threads << " threads";
        EXPECT_TRUE(dst == data) << threads << " threads";
    }
}

// However many threads are asked for, no more run than the machine has, so
// that no more chunks are held: here more chunks than hardware threads are
// in flight at once.
TEST(MemoryBound, ThreadsAreCappedAtTheHardwareThreads) {
    const auto hardware = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string chunk = testing::randomBytes(64 * 65535, 6);
    const int64_t before = threadsRunning();
    for (int threads : {0, 100000}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Compressor compressor(levelStore, dfGzip, CompressOptions{threads});
        std::string out;
        for (int64_t i = 0; i < hardware + 4; ++i) compressor.write(chunk, out);
        EXPECT_LE(threadsRunning() - before, hardware);
    }
}

// A worker that finds no memory at all, not even for the error it hands on,
// still ends only the call: in a child, so that an ended process shows as
// its signal.
TEST(MemoryBound, WorkerWithNoMemoryLeftStillEndsOnlyTheCall) {
    const std::string input = testing::textLike(10 << 20, 3);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        allocatingThread = std::this_thread::get_id();
        workerAllocationsFailFrom = 0;
        std::string report = testing::messageOf([&] { compress(input, 6, dfGzip, CompressOptions{3}); });
        Compressor compressor(6, dfGzip, CompressOptions{2});
        std::string out;
        report += ", " + testing::messageOf([&] {
            for (size_t at = 0; at < input.size(); at += 1 << 20) compressor.write(input.substr(at, 1 << 20), out);
            compressor.finish(out);
        });
        _exit(write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(channel[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(WIFSIGNALED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(report, "Out of memory, Out of memory");
}

// Streaming holds a bounded number of chunks whatever the input size: per
// slot (two per thread and one more, one when single-threaded) a 4 MiB chunk
// of input, room for its tokens (8 MiB) and its output.
TEST(MemoryBound, StreamingCompressorHoldsABoundedNumberOfChunks) {
    const std::string piece = testing::textLike(3 << 20, 4) + testing::randomBytes(1 << 20, 5);
    const int64_t total = 96 << 20;
    for (int threads : {1, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const int64_t before = bytesInUse.load();
        peakBytesInUse.store(before);
        {
            Compressor compressor(1, dfGzip, CompressOptions{threads});
            std::string out;
            for (int64_t fed = 0; fed < total; fed += static_cast<int64_t>(piece.size())) {
                compressor.write(piece, out);
                out.clear();
            }
            compressor.finish(out);
        }
        const int64_t slots = threads == 1 ? 1 : threads * slotsPerWorker + 1;
        const int64_t perSlot = (4 << 20) + (8 << 20) + (4 << 20) + (256 << 10);
        // Besides: the caller's output string, which grows by doubling to
        // a chunk's output, and the matcher's tables.
        EXPECT_LE(peakBytesInUse.load() - before, slots * perSlot + (10 << 20));
    }
}

}  // namespace
}  // namespace brovik
