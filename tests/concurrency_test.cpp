// Calls share no mutable state: many threads compressing and uncompressing
// different buffers at once must give the single-threaded results. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

struct Job {
    std::string input;
    int64_t level;
    CompressedDataFormat format;
    std::string expected;  // the single-threaded output
};

TEST(Concurrency, ParallelCallsMatchSingleThreadedResults) {
    std::vector<Job> jobs;
    uint64_t seed = 1;
    for (int64_t level = -2; level <= 9; ++level) {
        for (auto format : {dfDeflate, dfZlib, dfGzip}) {
            std::string input = testing::textLike(20000 + 997 * static_cast<int64_t>(seed), seed) +
                                testing::randomBytes(3000, seed) + std::string(600, static_cast<char>(seed));
            std::string expected = compress(input, level, format);
            jobs.push_back({std::move(input), level, format, std::move(expected)});
            ++seed;
        }
    }
    constexpr int threadCount = 8;
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&jobs, &failures, t] {
            // Every thread runs every job, each from a different starting point,
            // so that different formats and levels overlap in time.
            for (size_t k = 0; k < jobs.size(); ++k) {
                const Job& job = jobs[(k + static_cast<size_t>(t) * 5) % jobs.size()];
                const std::string packed = compress(job.input, job.level, job.format);
                if (packed != job.expected) ++failures[t];
                if (uncompress(packed, job.format) != job.input) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace brovik
