#include "brovik/member_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "brovik.h"
#include "brovik/chunk.h"
#include "brovik/container.h"
#include "brovik/gzip.h"

namespace brovik {

namespace {

// A scan finds a candidate only where a member can begin: gzip's
// identification, method 8, no reserved flag, and the extra flags that gzip,
// pigz, bgzip and Brovik write. Refusing a true start costs only
// parallelism, so the test may be strict.
bool plausibleMemberHeader(const uint8_t* p) {
    return p[0] == 0x1F && p[1] == 0x8B && p[2] == 8 && (p[3] & 0xE0) == 0 && (p[8] == 0 || p[8] == 2 || p[8] == 4);
}

// Decodes whole members from `pos` until one ends at or past `boundary`,
// adds their output to `produced` and returns where the last one ends. Each
// member is read as the whole-stream reader reads the member at that place.
int64_t readMembers(ContainerReader& reader, OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos,
                    int64_t boundary, DecoderPath path, int64_t& produced) {
    do {
        startReading(reader, dfGzip, true, path);
        pos = readContainer(reader, out, src, len, pos, false);
        produced += reader.lastMemberLength;
    } while (pos < boundary);
    return pos;
}

// Bytes already decoded and checked join the target as a member without a
// checksum of its own.
void appendDecoded(OutputTarget& out, const uint8_t* data, int64_t n) {
    startMember(out, RunningChecksum::none);
    appendBytes(out, data, n);
}

// The members from a candidate start `begin` on, up to the first that ends
// at or past `boundary`, the next run's candidate start.
struct Run {
    int64_t begin = 0;
    int64_t boundary = 0;
    bool decoded = false;  // the worker is done with it
    bool usable = false;   // it decoded cleanly within its bound
    int64_t end = 0;       // where its last member ends, when usable
    std::string output;    // its bytes, then room reused by the slot's next run
    int64_t outputLength = 0;
};

class MemberPool {
public:
    MemberPool(const uint8_t* src, int64_t len, DecoderPath path, const MemberRunSizes& sizes, int threads)
        : src_(src), len_(len), path_(path), sizes_(sizes),
          runs_(static_cast<size_t>(std::max<int64_t>(1, threads * sizes.runsPerThread))) {
        // A thread the system refuses leaves fewer workers; with none the
        // caller reads on its own thread.
        try {
            for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
    }

    ~MemberPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        workAvailable_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    MemberPool(const MemberPool&) = delete;
    MemberPool& operator=(const MemberPool&) = delete;

    bool started() const { return !workers_.empty(); }

    bool full() {
        std::lock_guard lock(mutex_);
        return submitted_ - joined_ == runs_.size();
    }

    void submit(int64_t begin, int64_t boundary) {
        {
            std::lock_guard lock(mutex_);
            Run& run = slot(submitted_);
            run.begin = begin;
            run.boundary = boundary;
            run.decoded = false;
            ++submitted_;
        }
        workAvailable_.notify_one();
    }

    // The oldest run not yet joined, once its worker is done with it.
    Run& oldest() {
        std::unique_lock lock(mutex_);
        Run& run = slot(joined_);
        runDone_.wait(lock, [&] { return run.decoded; });
        return run;
    }

    void releaseOldest() {
        std::lock_guard lock(mutex_);
        ++joined_;
    }

private:
    Run& slot(uint64_t sequence) { return runs_[sequence % runs_.size()]; }

    void work() {
        std::unique_ptr<ContainerReader> reader;
        for (;;) {
            Run* run = nullptr;
            {
                std::unique_lock lock(mutex_);
                workAvailable_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
                if (stopping_) return;
                run = &slot(taken_++);
            }
            decode(*run, reader);
            {
                std::lock_guard lock(mutex_);
                run->decoded = true;
            }
            runDone_.notify_all();
        }
    }

    // Whatever goes wrong here only leaves the run unusable: the joiner
    // decodes it again and raises what the stream raises there.
    void decode(Run& run, std::unique_ptr<ContainerReader>& reader) {
        run.usable = false;
        try {
            if (!reader) reader = std::make_unique<ContainerReader>();
            StringOutput owner{.str = &run.output,
                               .base = 0,
                               .limit = sizes_.runOutputBound,
                               .inputBound = decodedSizeBound(len_ - run.begin)};
            constexpr int64_t typicalRatio = 4;
            OutputTarget out = stringTarget(owner, 0, (run.boundary - run.begin) * typicalRatio);
            int64_t produced = 0;
            run.end = readMembers(*reader, out, src_, len_, run.begin, run.boundary, path_, produced);
            run.outputLength = produced;
            run.usable = true;
        } catch (...) {
        }
    }

    const uint8_t* src_;
    int64_t len_;
    DecoderPath path_;
    MemberRunSizes sizes_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable runDone_;
    std::vector<Run> runs_;
    uint64_t submitted_ = 0;
    uint64_t taken_ = 0;
    uint64_t joined_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Joins the runs in stream order. `pos` is where the stream's true member
// sequence stands: a run is taken only when it begins exactly there; one
// that the run before it ran past, or that failed, is decoded again here
// from `pos`, into the caller's target with its own limit and errors.
int64_t joinRuns(MemberPool& pool, OutputTarget& out, int64_t ceiling, const uint8_t* src, int64_t len,
                 DecoderPath path, const MemberRunSizes& sizes) {
    ContainerReader reader;
    int64_t pos = 0;
    int64_t produced = 0;
    int64_t nextBegin = 0;
    auto submitMore = [&] {
        while (nextBegin < len && !pool.full()) {
            const int64_t boundary = nextMemberCandidate(src, len, nextBegin + sizes.runInput);
            pool.submit(nextBegin, boundary);
            nextBegin = boundary;
        }
    };
    submitMore();
    while (pos < len) {
        Run& run = pool.oldest();
        if (run.boundary > pos) {
            const bool fits = ceiling == noSizeLimit || run.outputLength <= ceiling - produced;
            if (run.begin == pos && run.usable && fits) {
                appendDecoded(out, reinterpret_cast<const uint8_t*>(run.output.data()), run.outputLength);
                produced += run.outputLength;
                pos = run.end;
            } else {
                pos = readMembers(reader, out, src, len, pos, run.boundary, path, produced);
            }
        }
        pool.releaseOldest();
        submitMore();
    }
    return pos;
}

bool readsAsGzip(const uint8_t* src, int64_t len, CompressedDataFormat format) {
    if (format == dfGzip) return true;
    return format == dfDetect && len > gzipShortestMember && looksLikeGzipHeader(src);
}

}  // namespace

int decodeThreadCount(int threads) { return resolveThreadCount(threads); }

int64_t nextMemberCandidate(const uint8_t* src, int64_t len, int64_t from) {
    const int64_t last = len - gzipShortestMember;
    for (int64_t at = from; at <= last;) {
        const void* found = std::memchr(src + at, 0x1F, static_cast<size_t>(last + 1 - at));
        if (found == nullptr) break;
        at = static_cast<const uint8_t*>(found) - src;
        if (plausibleMemberHeader(src + at)) return at;
        ++at;
    }
    return len;
}

int64_t readWholeOnThreads(OutputTarget& out, int64_t ceiling, const uint8_t* src, int64_t len,
                           CompressedDataFormat format, bool singleMember, DecoderPath path, int threads,
                           const MemberRunSizes& sizes) {
    if (threads > 1 && !singleMember && readsAsGzip(src, len, format) && len >= 2 * sizes.runInput &&
        nextMemberCandidate(src, len, sizes.runInput) < len) {
        MemberPool pool(src, len, path, sizes, threads);
        if (pool.started()) return joinRuns(pool, out, ceiling, src, len, path, sizes);
    }
    ContainerReader reader;
    startReading(reader, format, singleMember, path);
    const StreamThreads bodyThreads{threads, sizes};
    if (threads > 1) reader.bodyThreads = &bodyThreads;
    return readContainer(reader, out, src, len, 0, false);
}

}  // namespace brovik
