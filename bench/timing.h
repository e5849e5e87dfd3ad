// Repeated, interleaved timing with std::chrono::steady_clock: in each
// repetition every job takes one sample in turn, so slow drift of the
// machine hits all of them alike, and a job's figure is the median sample.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "report.h"

namespace brovik::bench {

using Failures = std::vector<std::string>;

// Seconds and minor page faults (first touches of fresh memory) of one call.
struct Sample {
    double seconds = 0;
    double faults = 0;
};

// A sample is one or more calls, as many as it takes to last `minSeconds`;
// it returns the figures of one call. It throws when a call's result is wrong.
using Sampler = std::function<Sample(double minSeconds)>;

inline long minorFaults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Job {
    Row row;
    Sampler sample;
};

// Times `run` (which returns the call's result) and checks each result with
// `check` outside the clock, so verification costs no measured time.
template <class Run, class Check>
Sampler callSampler(Run run, Check check) {
    return [run, check](double minSeconds) {
        double total = 0;
        long calls = 0, faults = 0;
        do {
            const long faultsBefore = minorFaults();
            const auto start = std::chrono::steady_clock::now();
            auto result = run();
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            faults += minorFaults() - faultsBefore;
            check(result);
            ++calls;
        } while (total < minSeconds);
        return Sample{total / static_cast<double>(calls), static_cast<double>(faults) / static_cast<double>(calls)};
    };
}

// Takes `repeat` samples of every job, interleaved, and returns the rows
// with their median seconds and page faults. A job whose sample throws is reported in
// `failures` and left out of the result.
std::vector<Row> runInterleaved(std::vector<Job> jobs, int repeat, double minSeconds, Failures& failures);

}  // namespace brovik::bench
