/*
 * Samples are gathered per job over all rounds first and only then reduced to medians, which are
 * written into the job's own row; rows keep the order of the jobs.
 */
#include "timing.h"

#include <algorithm>
#include <exception>

namespace brovik::bench {
namespace {

// Needs at least one sample, since an empty vector would be indexed at mid - 1. Samples 4, 1, 3, 2
// sort to 1, 2, 3, 4, so mid is 2 and the result (2 + 3) / 2 = 2.5.
double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t mid = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

std::string describe(const Row& row) {
    std::string text = row.section + " " + row.file + " " + row.codec;
    if (!row.level.empty()) text += " level " + row.level;
    if (!row.detail.empty()) text += " (" + row.detail + ")";
    return text;
}

}  // namespace

std::vector<Row> runInterleaved(std::vector<Job> jobs, int repeat, double minSeconds, Failures& failures) {
    std::vector<std::vector<Sample>> samples(jobs.size());
    std::vector<bool> failed(jobs.size(), false);
    for (int r = 0; r < repeat; ++r) {
        for (size_t j = 0; j < jobs.size(); ++j) {
            // A job that threw once is not run again, so it adds at most one failure.
            if (failed[j]) continue;
            try {
                samples[j].push_back(jobs[j].sample(minSeconds));
            } catch (const std::exception& e) {
                failures.push_back(describe(jobs[j].row) + ": " + e.what());
                failed[j] = true;
            }
        }
    }
    std::vector<Row> rows;
    for (size_t j = 0; j < jobs.size(); ++j) {
        // Drops samples taken before a failure too; without samples, as when repeat is 0, median
        // must not be called.
        if (failed[j] || samples[j].empty()) continue;
        std::vector<double> seconds, faults;
        for (const Sample& sample : samples[j]) {
            seconds.push_back(sample.seconds);
            faults.push_back(sample.faults);
        }
        jobs[j].row.seconds = median(seconds);
        // Taken separately from the seconds, so the two medians may stem from different samples.
        jobs[j].row.faultsPerCall = median(faults);
        rows.push_back(jobs[j].row);
    }
    return rows;
}

}  // namespace brovik::bench
