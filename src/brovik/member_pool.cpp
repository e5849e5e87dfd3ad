#include "brovik/member_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "brovik.h"
#include "brovik/chunk.h"
#include "brovik/container.h"
#include "brovik/gzip.h"
#include "brovik/inflate_stream.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

// What a run's output is first sized for, per input byte.
constexpr int64_t typicalOutputRatio = 4;

// A scan finds a candidate only where a member can begin: gzip's
// identification, method 8, no reserved flag, and the extra flags that gzip,
// pigz, bgzip and Brovik write. Refusing a true start costs only
// parallelism, so the test may be strict.
bool plausibleMemberHeader(const uint8_t* p) {
    return p[0] == 0x1F && p[1] == 0x8B && p[2] == 8 && (p[3] & 0xE0) == 0 && (p[8] == 0 || p[8] == 2 || p[8] == 4);
}

// A BGZF member's header: the extra flag alone, and an extra field of one
// subfield "BC" of two bytes, BSIZE, the member's size less one.
constexpr int64_t bgzfHeaderSize = 18;

// The end of the BGZF member at `at`, or -1 when none starts there or its
// BSIZE runs past the input.
int64_t bgzfMemberEnd(const uint8_t* src, int64_t len, int64_t at) {
    if (len - at < bgzfHeaderSize + gzipTrailerSize) return -1;
    const uint8_t* p = src + at;
    constexpr uint8_t extraField[] = {6, 0, 'B', 'C', 2, 0};
    if (!plausibleMemberHeader(p) || p[3] != gzipFlagExtra || std::memcmp(p + 10, extraField, 6) != 0) return -1;
    const int64_t end = at + (p[16] | p[17] << 8) + 1;
    return end - at >= bgzfHeaderSize + gzipTrailerSize && end <= len ? end : -1;
}

// The output of the whole input as its BGZF members' trailers give it, or
// -1 when the input is not a chain of BGZF members from start to end.
int64_t bgzfOutputSize(const uint8_t* src, int64_t len) {
    int64_t output = 0;
    for (int64_t at = 0; at < len;) {
        const int64_t end = bgzfMemberEnd(src, len, at);
        if (end < 0) return -1;
        output += load32(src + end - 4);
        at = end;
    }
    return output;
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
    if (handOverDecoded(out, data, n)) return;
    appendBytes(out, data, n);
}

// The input a call's runs are cut from, and how they are decoded.
struct RunInput {
    const uint8_t* src = nullptr;
    int64_t len = 0;
    DecoderPath path = DecoderPath::fast;
    int64_t outputBound = 0;  // past this, the joiner decodes the run
};

// The members from a candidate start `begin` of its input on, up to the
// first that ends at or past `boundary`, the next run's candidate start.
struct Run {
    RunInput input;
    int64_t begin = 0;
    int64_t boundary = 0;
    bool decoded = false;  // the worker is done with it
    bool usable = false;   // it decoded cleanly within its bound
    int64_t end = 0;       // where its last member ends, when usable
    std::string output;    // its bytes, then room reused by the slot's next run
    int64_t outputLength = 0;
    // Where the run's bytes go in the caller's buffer when the members'
    // sizes are known before they are decoded (null: into `output`), and
    // how many there must be.
    uint8_t* direct = nullptr;
    int64_t directLength = 0;
};

}  // namespace

// Workers and the runs they decode, each run of the input it was submitted
// with, so that one pool serves call after call; a run's output buffer is
// reused by the slot's next run.
class MemberPool {
public:
    MemberPool(int threads, int64_t runsPerThread)
        : threads_(threads), runs_(static_cast<size_t>(std::max<int64_t>(1, threads * runsPerThread))) {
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
    int threads() const { return threads_; }
    // The chunks of one DEFLATE stream decoded on threads, kept with the
    // pool for its next call.
    KeptStreamChunksPtr& streamChunks() { return streamChunks_; }

    bool full() {
        std::lock_guard lock(mutex_);
        return submitted_ - joined_ == runs_.size();
    }

    void submit(const RunInput& input, int64_t begin, int64_t boundary, uint8_t* direct = nullptr,
                int64_t directLength = 0) {
        {
            std::lock_guard lock(mutex_);
            Run& run = slot(submitted_);
            run.input = input;
            run.begin = begin;
            run.boundary = boundary;
            run.direct = direct;
            run.directLength = directLength;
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

    // Ends a call's use: runs not yet taken are dropped, the call waits for
    // those being decoded, and every slot is free again.
    void drain() {
        std::unique_lock lock(mutex_);
        submitted_ = taken_;
        runDone_.wait(lock, [&] {
            for (uint64_t i = joined_; i < taken_; ++i)
                if (!slot(i).decoded) return false;
            return true;
        });
        joined_ = submitted_;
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
            if (run.direct != nullptr) return decodeInPlace(run, *reader);
            const RunInput& input = run.input;
            StringOutput owner{.str = &run.output,
                               .base = 0,
                               .limit = input.outputBound,
                               .inputBound = decodedSizeBound(input.len - run.begin)};
            OutputTarget out = stringTarget(owner, 0, (run.boundary - run.begin) * typicalOutputRatio);
            int64_t produced = 0;
            run.end = readMembers(*reader, out, input.src, input.len, run.begin, run.boundary, input.path, produced);
            run.outputLength = produced;
            run.usable = true;
        } catch (...) {
        }
    }

    // The run's members straight into their place in the caller's buffer;
    // usable only when they end where the index said and fill it exactly.
    void decodeInPlace(Run& run, ContainerReader& reader) {
        OutputTarget out = fixedTarget(run.direct, run.directLength);
        int64_t produced = 0;
        const RunInput& input = run.input;
        run.end = readMembers(reader, out, input.src, input.len, run.begin, run.boundary, input.path, produced);
        run.outputLength = produced;
        run.usable = run.end == run.boundary && produced == run.directLength;
    }

    int threads_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable runDone_;
    std::vector<Run> runs_;
    KeptStreamChunksPtr streamChunks_;
    uint64_t submitted_ = 0;
    uint64_t taken_ = 0;
    uint64_t joined_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

namespace {

// The input of the next run with `left` bytes of input to go: the usual
// size, and less near the end, so that the last runs end about together
// rather than one thread decoding a whole run while the others wait.
int64_t nextRunInput(const MemberRunSizes& sizes, int threads, int64_t left) {
    constexpr int64_t smallestRun = int64_t{64} << 10;
    return std::clamp(left / threads, std::min(smallestRun, sizes.runInput), sizes.runInput);
}

// A call's use of a pool, drained however the call ends.
struct PoolUse {
    MemberPool& pool;
    ~PoolUse() { pool.drain(); }
};

// Joins the runs in stream order. `pos` is where the stream's true member
// sequence stands: a run is taken only when it begins exactly there; one
// that the run before it ran past, or that failed, is decoded again here
// from `pos`, into the caller's target with its own limit and errors.
int64_t joinRuns(MemberPool& pool, OutputTarget& out, int64_t ceiling, const uint8_t* src, int64_t len,
                 DecoderPath path, const MemberRunSizes& sizes) {
    const PoolUse use{pool};
    const RunInput input{src, len, path, sizes.runOutputBound};
    ContainerReader reader;
    int64_t pos = 0;
    int64_t produced = 0;
    int64_t nextBegin = 0;
    auto submitMore = [&] {
        while (nextBegin < len && !pool.full()) {
            const int64_t runInput = nextRunInput(sizes, pool.threads(), len - nextBegin);
            const int64_t boundary = nextMemberCandidate(src, len, nextBegin + runInput);
            pool.submit(input, nextBegin, boundary);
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

// Joins runs of BGZF members that the workers decode where they belong in
// the target's room, which holds the whole output. Returns where the
// members stop being what their index said (`len` when all are), with the
// target's write position after the bytes before that place.
int64_t joinIndexedRuns(MemberPool& pool, OutputTarget& out, const uint8_t* src, int64_t len, DecoderPath path,
                        const MemberRunSizes& sizes) {
    const PoolUse use{pool};
    const RunInput input{src, len, path, sizes.runOutputBound};
    uint8_t* const base = out.pos;
    int64_t nextBegin = 0;
    int64_t nextOutput = 0;
    auto submitMore = [&] {
        while (nextBegin < len && !pool.full()) {
            const int64_t runInput = nextRunInput(sizes, pool.threads(), len - nextBegin);
            int64_t boundary = nextBegin;
            int64_t output = 0;
            while (boundary < len && boundary - nextBegin < runInput) {
                const int64_t end = bgzfMemberEnd(src, len, boundary);
                output += load32(src + end - 4);
                boundary = end;
            }
            pool.submit(input, nextBegin, boundary, base + nextOutput, output);
            nextBegin = boundary;
            nextOutput += output;
        }
    };
    submitMore();
    int64_t pos = 0;
    while (pos < len) {
        const Run& run = pool.oldest();
        if (!run.usable) break;
        out.pos += run.outputLength;
        pos = run.end;
        pool.releaseOldest();
        submitMore();
    }
    return pos;
}

// BGZF members decoded in place when the target has room for all of them;
// whatever the index got wrong is read again on this thread from the first
// member it got wrong, once every worker has stopped writing. Returns -1,
// having read nothing, when the input is not for this path.
int64_t readIndexedMembers(MemberPool& pool, OutputTarget& out, const uint8_t* src, int64_t len, DecoderPath path,
                           const MemberRunSizes& sizes) {
    const int64_t output = bgzfOutputSize(src, len);
    if (output < 0 || output > roomLeft(out)) return -1;
    const int64_t pos = joinIndexedRuns(pool, out, src, len, path, sizes);
    if (pos == len) return len;
    ContainerReader reader;
    int64_t produced = 0;
    return readMembers(reader, out, src, len, pos, len, path, produced);
}

bool readsAsGzip(const uint8_t* src, int64_t len, CompressedDataFormat format) {
    if (format == dfGzip) return true;
    return format == dfDetect && len > gzipShortestMember && looksLikeGzipHeader(src);
}

}  // namespace

struct DecodePoolState {
    DecodePoolState(int threads, int64_t runsPerThread) : pool(threads, runsPerThread) {}
    MemberPool pool;
};

DecodePoolState& stateOf(DecodePool& pool) { return *pool.state_; }

DecodePool::DecodePool(int threads) {
    const int count = resolveThreadCount(threads);
    try {
        state_ = std::make_unique<DecodePoolState>(count, MemberRunSizes{}.runsPerThread);
    } catch (const std::bad_alloc&) {
        raise(errors::outOfMemory);
    }
}

DecodePool::~DecodePool() = default;
DecodePool::DecodePool(DecodePool&&) noexcept = default;
DecodePool& DecodePool::operator=(DecodePool&&) noexcept = default;

int DecodePool::threads() const { return state_->pool.threads(); }

int decodeThreadCount(int threads) { return resolveThreadCount(threads); }

MemberPool* sharedPool(const UncompressOptions& options) {
    return options.pool == nullptr ? nullptr : &stateOf(*options.pool).pool;
}

int decodeThreadCount(const UncompressOptions& options) {
    return options.pool == nullptr ? decodeThreadCount(options.threads) : options.pool->threads();
}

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
                           const MemberRunSizes& sizes, MemberPool* shared) {
    if (threads > 1 && !singleMember && readsAsGzip(src, len, format) && len >= 2 * sizes.runInput &&
        nextMemberCandidate(src, len, sizes.runInput) < len) {
        std::optional<MemberPool> own;
        MemberPool& pool = shared != nullptr ? *shared : own.emplace(threads, sizes.runsPerThread);
        if (pool.started()) {
            const int64_t indexedEnd = readIndexedMembers(pool, out, src, len, path, sizes);
            if (indexedEnd >= 0) return indexedEnd;
            return joinRuns(pool, out, ceiling, src, len, path, sizes);
        }
    }
    ContainerReader reader;
    startReading(reader, format, singleMember, path);
    const StreamThreads bodyThreads{threads, sizes, shared != nullptr ? &shared->streamChunks() : nullptr};
    if (threads > 1) reader.bodyThreads = &bodyThreads;
    return readContainer(reader, out, src, len, 0, false);
}

}  // namespace brovik
