// Hostile and huge inputs: running out of memory and decompression bombs.
// Whatever could take the machine's memory runs in a forked child under an
// address-space limit, so a fault ends the child, not the machine.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::zeroRunDeflate;
using testing::zeroRunLength;

using testing::addressSpaceLimitWorks;
constexpr int64_t MiB = int64_t{1} << 20;

// The process's address space now, from /proc/self/statm (pages).
int64_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

// What a child under an address-space limit reports: the text `call`
// returns, the BrovikError message, or what else escaped.
std::string reportOf(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const BrovikError& e) {
        std::string report = e.what();
        if (report == "Out of memory" && e.code() != ErrorCode::outOfMemory) report += " (wrong code)";
        return report;
    } catch (const std::bad_alloc&) {
        return "std::bad_alloc escaped";
    } catch (const std::exception& e) {
        return std::string("other exception escaped: ") + e.what();
    }
}

// A forked child that writes its report to a pipe.
struct Child {
    pid_t pid = -1;
    int channel = -1;
};

// Forks a child that runs `call` with its address space limited to what
// `limitOf` says (asked in the child) and reports through a pipe.
Child startChild(const std::function<int64_t()>& limitOf, const std::function<std::string()>& call) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(channel[0]);
        close(channel[1]);
        return {};
    }
    if (pid == 0) {
        close(channel[0]);
        const auto bytes = static_cast<rlim_t>(limitOf());
        const rlimit limit{bytes, bytes};
        const std::string report = setrlimit(RLIMIT_AS, &limit) != 0 ? "setrlimit failed" : reportOf(call);
        const ssize_t written = write(channel[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(channel[1]);
    return {pid, channel[0]};
}

// The child's report, and how it ended if a signal ended it.
std::string finishChild(const Child& child) {
    if (child.pid < 0) return "fork failed";
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(child.channel, buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    close(child.channel);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (WIFSIGNALED(status)) return report + " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
    return report;
}

// Runs `call` in a forked child whose address space may grow by at most
// `headroom` bytes beyond what it holds when the limit is set.
std::string inChildWithHeadroom(int64_t headroom, const std::function<std::string()>& call) {
    return finishChild(startChild([&] { return addressSpaceInUse() + headroom; }, call));
}

// Runs `call` once under each address-space limit, in up to `together`
// children at a time, and returns the reports in the order of the limits.
std::vector<std::string> inChildrenUnderLimits(const std::vector<int64_t>& limits, int together,
                                               const std::function<std::string()>& call) {
    std::vector<std::string> reports(limits.size());
    std::vector<std::pair<size_t, Child>> running;
    for (size_t i = 0; i < limits.size() || !running.empty();) {
        if (i < limits.size() && static_cast<int>(running.size()) < together) {
            running.emplace_back(i, startChild([limit = limits[i]] { return limit; }, call));
            ++i;
            continue;
        }
        reports[running.front().first] = finishChild(running.front().second);
        running.erase(running.begin());
    }
    return reports;
}

// The CRC-32 of n zero bytes, by doubling with zlib's combine: no buffer of
// that size is ever made.
uint32_t crcOfZeros(int64_t n) {
    uLong result = 0;
    uLong power = ::crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);  // crc of 2^0 zeros
    for (int64_t bit = 0; (int64_t{1} << bit) <= n; ++bit) {
        if (n >> bit & 1) result = crc32_combine64(result, power, int64_t{1} << bit);
        power = crc32_combine64(power, power, int64_t{1} << bit);
    }
    return static_cast<uint32_t>(result);
}

// The zero run of `matches` matches in each container.
std::string zeroRun(int64_t matches, CompressedDataFormat format) {
    const std::string body = zeroRunDeflate(matches);
    const int64_t size = zeroRunLength(matches);
    std::string out;
    if (format == dfGzip) {
        out = testing::fromHex("1F 8B 08 00 00 00 00 00 00 03") + body;
        testing::appendLittleEndian32(out, crcOfZeros(size));
        testing::appendLittleEndian32(out, static_cast<uint32_t>(size));
    } else if (format == dfZlib) {
        out = testing::fromHex("78 DA") + body;
        // Adler-32 of zeros: s1 stays 1, s2 counts the bytes.
        testing::appendBigEndian32(out, static_cast<uint32_t>(size % 65521) << 16 | 1);
    } else {
        out = body;
    }
    return out;
}

#define SKIP_WITHOUT_ADDRESS_SPACE_LIMIT() \
    if (!addressSpaceLimitWorks) GTEST_SKIP() << "address-space limits do not work under this sanitizer"

// 3 GiB of zeros from 3 MB of input: the output's growth runs out of a 1.5 GB
// address space and must be reported as BrovikError.
TEST(OutOfMemory, DecodingBeyondTheAddressSpaceRaisesBrovikError) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    const int64_t matches = (int64_t{3} << 30) / 258;
    for (CompressedDataFormat format : {dfDeflate, dfZlib, dfGzip}) {
        const std::string stream = zeroRun(matches, format);
        SCOPED_TRACE("format " + std::to_string(format));
        EXPECT_EQ(inChildWithHeadroom(1536 * MiB,
                                      [&] { return std::to_string(uncompress(testing::bytes(stream),
                                                                             static_cast<int64_t>(stream.size()),
                                                                             format).size()); }),
                  "Out of memory");
    }
}

// Incompressible input: the result needs about as much again as the input,
// and the child has less than that left.
TEST(OutOfMemory, CompressionBeyondTheAddressSpaceRaisesBrovikError) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    const std::string input = testing::randomBytes(128 * MiB, 5);
    const std::vector<uint8_t> inputVector(input.begin(), input.end());
    for (int64_t level : {levelStore, levelFastest, levelDefault}) {
        SCOPED_TRACE("level " + std::to_string(level));
        EXPECT_EQ(inChildWithHeadroom(32 * MiB, [&] { return std::to_string(compress(input, level, dfGzip).size()); }),
                  "Out of memory");
        EXPECT_EQ(inChildWithHeadroom(
                      32 * MiB, [&] { return std::to_string(compress(inputVector, level, dfZlib).size()); }),
                  "Out of memory");
    }
}

// Every worker may be the one that runs out, on any allocation, while the
// others hold what is left: whatever runs out, the caller gets "Out of
// memory" or the right bytes, and the process never ends. The limits run
// from 150 MB (the input and the result hardly fit) to 1.3 GB (every thread
// and its buffers fit). Where the failure lands varies from run to run; a
// handler that allocated ended about one run in 40 here, so 250 runs catch
// it. The expected bytes come from one thread: a process that has run the
// workers before keeps their memory arenas, and its children fail less.
TEST(OutOfMemory, CompressionWorkersRunningOutReachTheCaller) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    const int64_t size = 64 * MiB, piece = 3 * MiB + 5;
    const std::string input = testing::textLike(size, 21);
    const std::string expected = compress(input, 6, dfGzip);
    std::vector<int64_t> limits;
    for (int64_t limit = 150 * MiB; limit <= 1300 * MiB; limit += 9 * MiB) limits.push_back(limit);
    const auto outcome = [&](const std::string& out) { return out == expected ? "right bytes" : "wrong bytes"; };
    const std::vector<std::string> whole =
        inChildrenUnderLimits(limits, 4, [&] { return outcome(compress(input, 6, dfGzip, CompressOptions{0})); });
    const std::vector<std::string> streamed = inChildrenUnderLimits(limits, 4, [&] {
        Compressor compressor(6, dfGzip, CompressOptions{0});
        std::string out;
        for (int64_t at = 0; at < size; at += piece)
            compressor.write(testing::bytes(input) + at, std::min(piece, size - at), out);
        compressor.finish(out);
        return outcome(out);
    });
    int succeeded = 0, failed = 0;
    for (size_t i = 0; i < limits.size(); ++i) {
        for (const std::string* report : {&whole[i], &streamed[i]}) {
            EXPECT_TRUE(*report == "right bytes" || *report == "Out of memory")
                << (report == &whole[i] ? "compress" : "Compressor") << " under " << limits[i] / MiB << " MiB: "
                << *report;
            succeeded += *report == "right bytes";
            failed += *report == "Out of memory";
        }
    }
    // The range covers both outcomes.
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);
}

// The 2 GB-of-zeros gzip member of a 2 MB file: with a limit, uncompress
// stops once the output would pass it; the stream decodes all of it in a few
// hundred kilobytes. Both in a child with little address space to spare.
TEST(Bomb, TwoGigabytesOfZerosStayWithinTheLimitOrTheStreamBuffer) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    const int64_t matches = (int64_t{2} << 30) / 258;
    const int64_t size = zeroRunLength(matches);
    const std::string gzip = zeroRun(matches, dfGzip);
    const auto* src = testing::bytes(gzip);
    const auto len = static_cast<int64_t>(gzip.size());
    for (int64_t limit : {int64_t{0}, 64 * MiB}) {
        EXPECT_EQ(inChildWithHeadroom(
                      limit + 64 * MiB,
                      [&] { return std::to_string(uncompress(src, len, dfGzip, {limit}).size()); }),
                  "Uncompressed data exceeds the size limit")
            << "limit " << limit;
    }
    const std::string report = inChildWithHeadroom(16 * MiB, [&] {
        int64_t largest = 0, total = 0;
        bool allZero = true;
        const StreamResult r = uncompressStream(src, len, dfDetect, [&](const uint8_t* data, int64_t n) {
            largest = std::max(largest, n);
            total += n;
            allZero = allZero && data[0] == 0 && data[n - 1] == 0;
        });
        return std::to_string(r.produced) + " " + std::to_string(total) + " " + std::to_string(r.consumed) + " " +
               (largest <= streamPieceSize && allZero ? "ok" : "bad pieces");
    });
    EXPECT_EQ(report, std::to_string(size) + " " + std::to_string(size) + " " + std::to_string(len) + " ok");
    for (int64_t limit : {size - 1, 64 * MiB}) {
        EXPECT_EQ(inChildWithHeadroom(16 * MiB, [&] {
                      int64_t total = 0;
                      try {
                          uncompressStream(src, len, dfGzip, [&](const uint8_t*, int64_t n) { total += n; }, {limit});
                      } catch (const BrovikError& e) {
                          return std::string(e.what()) + (total <= limit ? "" : " after too many bytes");
                      }
                      return std::string("no error");
                  }),
                  "Uncompressed data exceeds the size limit")
            << "limit " << limit;
    }
}

// The raw and zlib bombs with a limit, in the whole-buffer form.
TEST(Bomb, RawAndZlibZerosStopAtTheLimit) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    const int64_t matches = (int64_t{1} << 30) / 258;
    for (CompressedDataFormat format : {dfDeflate, dfZlib}) {
        const std::string stream = zeroRun(matches, format);
        const int64_t limit = 32 * MiB;
        EXPECT_EQ(inChildWithHeadroom(limit + 64 * MiB, [&] {
                      return std::to_string(uncompress(testing::bytes(stream), static_cast<int64_t>(stream.size()),
                                                       format, {limit})
                                                .size());
                  }),
                  "Uncompressed data exceeds the size limit")
            << "format " << format;
    }
}

}  // namespace
}  // namespace brovik
