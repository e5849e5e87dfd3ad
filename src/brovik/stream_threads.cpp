#include "brovik/stream_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "brovik/block_finder.h"
#include "brovik/inflate_markers.h"
#include "brovik/inflate_range.h"

namespace brovik {

namespace {

// What the next chunk needs from the one before it: where that one ended,
// and the last 32 KiB (or fewer, at the stream's start) of the output up to
// its end. Published by the chunk's worker as soon as it has them, before
// it writes its output, or by the joiner when it decoded the chunk itself.
struct Handover {
    bool ready = false;  // published, or never will be
    bool valid = false;  // the fields below hold
    bool finalBlock = false;
    int64_t endBit = 0;
    int64_t outputEnd = 0;  // the output's length up to the end, from the pool's start
    std::unique_ptr<uint8_t[]> tail;
    int64_t tailLength = 0;
};

// The input from searchBit on, decoded from the first block start found
// before stopBit up to the first block boundary at or after stopBit, the
// next chunk's searchBit.
struct StreamChunk {
    int64_t searchBit = 0;
    int64_t stopBit = 0;
    bool decoded = false;  // the worker is done with it
    // Its output is in place (or in `output`, for a target that moves):
    // it began where the chunk before it ended, with that one's last 32 KiB.
    bool written = false;
    int64_t endBit = 0;
    bool finalBlock = false;
    int64_t length = 0;
    Handover handover;
    std::unique_ptr<uint8_t[]> output;  // for a target that moves: reused by the slot's next chunk
    int64_t outputCapacity = 0;
};

// A worker's buffers, reused chunk after chunk.
struct WorkerBuffers {
    std::unique_ptr<InflateState> state;
    MarkedRange range;
};

// Tries the candidates in order until one decodes cleanly to the chunk's
// end; a false one usually fails within a few symbols. Whatever else goes
// wrong leaves the chunk unusable, and the joiner decodes it again.
bool decodeChunk(const uint8_t* src, int64_t len, int64_t outputBound, const StreamChunk& chunk,
                 WorkerBuffers& buffers, int64_t& startBit) {
    try {
        if (!buffers.state) buffers.state = std::make_unique<InflateState>();
        const int64_t searchEnd = std::min(chunk.stopBit, len * 8);
        for (int64_t bit = nextBlockCandidate(src, len, chunk.searchBit, searchEnd); bit < searchEnd;
             bit = nextBlockCandidate(src, len, bit + 1, searchEnd)) {
            try {
                inflateWithMarkers(src, len, bit, chunk.stopBit, outputBound, *buffers.state, buffers.range);
                startBit = bit;
                return true;
            } catch (const BrovikError&) {
            }
        }
    } catch (...) {
    }
    return false;
}

// The last 32 KiB of the output up to the range's end into `to`, from the
// window before the range (`window`, whose tail is full when the range
// holds markers); returns its length.
int64_t tailAfter(const MarkedRange& range, const Handover& window, uint8_t* to) {
    if (!range.bytes.empty()) {
        std::memcpy(to, range.bytes.data() + range.bytes.size() - historyKept, static_cast<size_t>(historyKept));
        return historyKept;
    }
    const std::span<const uint16_t> symbols = symbolsOf(range);
    const int64_t own = std::min<int64_t>(historyKept, static_cast<int64_t>(symbols.size()));
    const int64_t kept = std::min(window.tailLength, historyKept - own);
    std::memcpy(to, window.tail.get() + window.tailLength - kept, static_cast<size_t>(kept));
    replaceMarkers(symbols.last(static_cast<size_t>(own)), window.tail.get() + window.tailLength, window.tailLength,
                   to + kept);
    return kept + own;
}

// The range's output at `dst`, its markers replaced from the window.
void writeOutput(const MarkedRange& range, const Handover& window, uint8_t* dst) {
    replaceMarkers(symbolsOf(range), window.tail.get() + window.tailLength, window.tailLength, dst);
    if (!range.bytes.empty())
        std::memcpy(dst + range.symbols.size, range.bytes.data() + historyKept,
                    range.bytes.size() - static_cast<size_t>(historyKept));
}

// Where chunks' output goes: straight into the caller's buffer, which never
// moves, or into each chunk's own buffer for the joiner to append.
struct ChunkDestination {
    uint8_t* base = nullptr;  // null: the chunk's own buffer
    int64_t room = 0;         // bytes from base the target takes
};

// A bounded ring of chunks, decoded by a pool of workers in the order they
// are submitted and joined in the same order. A chunk's slot is released
// only after the next chunk is joined, so that the next chunk's worker may
// read its handover while it writes.
class ChunkPool {
public:
    ChunkPool(const uint8_t* src, int64_t len, const MemberRunSizes& sizes, int threads, ChunkDestination destination)
        : src_(src), len_(len), outputBound_(sizes.streamChunkOutputBound), destination_(destination),
          chunks_(static_cast<size_t>(std::max<int64_t>(1, threads * sizes.runsPerThread))) {
        first_.tail = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(historyKept));
        for (StreamChunk& chunk : chunks_)
            chunk.handover.tail = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(historyKept));
        // A thread the system refuses leaves fewer workers; with none the
        // caller decodes on its own thread.
        try {
            for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }

    ~ChunkPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Workers wait for work, or for the chunk before theirs.
        workAvailable_.notify_all();
        chunkDone_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    bool started() const { return !workers_.empty(); }

    bool full() {
        std::lock_guard lock(mutex_);
        return submitted_ - joined_ == chunks_.size();
    }

    void submit(int64_t searchBit, int64_t stopBit) {
        {
            std::lock_guard lock(mutex_);
            StreamChunk& chunk = slot(submitted_);
            chunk.searchBit = searchBit;
            chunk.stopBit = stopBit;
            chunk.decoded = false;
            chunk.written = false;
            chunk.handover.ready = false;
            ++submitted_;
        }
        workAvailable_.notify_one();
    }

    // The next chunk to join, once its worker is done with it.
    StreamChunk& next() {
        std::unique_lock lock(mutex_);
        StreamChunk& chunk = slot(joining_++);
        chunkDone_.wait(lock, [&] { return chunk.decoded; });
        return chunk;
    }

    // Releases the oldest chunk's slot, once the one after it is joined.
    void releaseOldest() {
        std::lock_guard lock(mutex_);
        ++joined_;
    }

    // The handover before the first chunk, or that of a chunk the joiner
    // decoded itself: where the stream stands, and its window.
    void handOver(Handover& handover, const OutputTarget& out, const BitReader& reader, bool finalBlock) {
        handover.tailLength = std::min(historyLength(out), historyKept);
        std::memcpy(handover.tail.get(), out.pos - handover.tailLength, static_cast<size_t>(handover.tailLength));
        handover.endBit = bitsConsumed(reader);
        handover.finalBlock = finalBlock;
        handover.outputEnd = destination_.base == nullptr ? 0 : out.pos - destination_.base;
        publish(handover, true);
    }

    Handover& firstHandover() { return first_; }

private:
    StreamChunk& slot(uint64_t sequence) { return chunks_[sequence % chunks_.size()]; }

    void publish(Handover& handover, bool valid) {
        {
            std::lock_guard lock(mutex_);
            handover.valid = valid;
            handover.ready = true;
        }
        chunkDone_.notify_all();
    }

    // Whether the chunk's output has a place: in the caller's buffer after
    // the previous chunk's, or in its own buffer.
    bool placeFor(StreamChunk& chunk, const Handover& before, int64_t length) {
        if (destination_.base != nullptr) return length <= destination_.room - before.outputEnd;
        if (chunk.outputCapacity >= length) return true;
        try {
            chunk.output = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
            chunk.outputCapacity = length;
            return true;
        } catch (const std::bad_alloc&) {
            chunk.output.reset();
            chunk.outputCapacity = 0;
            return false;
        }
    }

    uint8_t* placeOf(StreamChunk& chunk, const Handover& before) {
        return destination_.base != nullptr ? destination_.base + before.outputEnd : chunk.output.get();
    }

    // Joins the chunk to the one before it if it begins where that one
    // ended: its handover is published, then its output written.
    bool chain(StreamChunk& chunk, const Handover& before, const MarkedRange& range, int64_t startBit) {
        if (!before.valid || before.finalBlock || before.endBit != startBit) return false;
        const int64_t length = markedLength(range);
        if (!placeFor(chunk, before, length)) return false;
        chunk.length = length;
        chunk.endBit = range.endBit;
        chunk.finalBlock = range.finalBlock;
        Handover& handover = chunk.handover;
        handover.endBit = range.endBit;
        handover.finalBlock = range.finalBlock;
        handover.outputEnd = before.outputEnd + length;
        // With a full window no marker can fail, and the next chunk need
        // not wait for this one's output.
        if (before.tailLength == historyKept) {
            handover.tailLength = tailAfter(range, before, handover.tail.get());
            publish(handover, true);
            writeOutput(range, before, placeOf(chunk, before));
            return true;
        }
        try {
            writeOutput(range, before, placeOf(chunk, before));
        } catch (const BrovikError&) {
            return false;
        }
        handover.tailLength = tailAfter(range, before, handover.tail.get());
        publish(handover, true);
        return true;
    }

    void work() {
        WorkerBuffers buffers;
        for (;;) {
            StreamChunk* chunk = nullptr;
            uint64_t sequence = 0;
            {
                std::unique_lock lock(mutex_);
                workAvailable_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
                if (stopping_) return;
                sequence = taken_++;
                chunk = &slot(sequence);
            }
            int64_t startBit = 0;
            const bool usable = decodeChunk(src_, len_, outputBound_, *chunk, buffers, startBit);
            const Handover& before = sequence == 0 ? first_ : slot(sequence - 1).handover;
            {
                std::unique_lock lock(mutex_);
                chunkDone_.wait(lock, [&] { return stopping_ || before.ready; });
                if (stopping_) return;
            }
            const bool written = usable && chain(*chunk, before, buffers.range, startBit);
            {
                std::lock_guard lock(mutex_);
                chunk->written = written;
                chunk->decoded = true;
            }
            chunkDone_.notify_all();
        }
    }

    const uint8_t* src_;
    int64_t len_;
    int64_t outputBound_;
    ChunkDestination destination_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable chunkDone_;
    Handover first_;
    std::vector<StreamChunk> chunks_;
    uint64_t submitted_ = 0;
    uint64_t taken_ = 0;
    uint64_t joining_ = 0;
    uint64_t joined_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Whether the target takes `n` more bytes without raising for its limit;
// one that does not is left to the serial decoder, which raises at the very
// symbol one thread raises at. Asking hands nothing to a sink, so what a
// sink raises is only ever raised while the bytes go to it.
bool roomFor(const OutputTarget& out, int64_t n) { return n <= roomBeforeLimit(out); }

// A written chunk joins the target: in place already, or appended.
bool joinWritten(const StreamChunk& chunk, bool inPlace, const uint8_t* src, int64_t len, InflateState& state,
                 OutputTarget& out, BitReader& reader) {
    if (inPlace) {
        out.pos += chunk.length;
    } else {
        if (!roomFor(out, chunk.length)) return false;
        appendBytes(out, chunk.output.get(), chunk.length);
    }
    reader = bitReaderAt(src, len, chunk.endBit);
    state.phase = chunk.finalBlock ? InflateState::Phase::done : InflateState::Phase::blockHeader;
    return true;
}

bool joinChunks(ChunkPool& pool, bool inPlace, int64_t startBit, int64_t chunkBits, const uint8_t* src, int64_t len,
                InflateState& state, OutputTarget& out, BitReader& reader) {
    const int64_t totalBits = len * 8;
    auto stopOf = [&](int64_t searchBit) {
        return searchBit + chunkBits >= totalBits ? noStopBit : searchBit + chunkBits;
    };
    int64_t nextSearch = startBit + chunkBits;
    auto submitMore = [&] {
        while (nextSearch < totalBits && !pool.full()) {
            pool.submit(nextSearch, stopOf(nextSearch));
            nextSearch += chunkBits;
        }
    };
    submitMore();
    // The first chunk has its window: it is decoded here meanwhile.
    const bool ended = inflateUntil(state, out, reader, stopOf(startBit));
    pool.handOver(pool.firstHandover(), out, reader, ended);
    if (ended) return true;
    for (bool first = true;; first = false) {
        StreamChunk& chunk = pool.next();
        if (!first) pool.releaseOldest();
        const bool joined = chunk.written && joinWritten(chunk, inPlace, src, len, state, out, reader);
        if (!joined) {
            // A chunk the one before it ran past has nothing left to give.
            if (bitsConsumed(reader) < chunk.stopBit) inflateUntil(state, out, reader, chunk.stopBit);
            if (!chunk.written) pool.handOver(chunk.handover, out, reader, state.phase == InflateState::Phase::done);
        }
        if (state.phase == InflateState::Phase::done) return true;
        submitMore();
    }
}

}  // namespace

bool inflateOnThreads(const StreamThreads& threads, InflateState& state, OutputTarget& out, BitReader& reader) {
    const MemberRunSizes& sizes = threads.sizes;
    const int64_t startBit = bitsConsumed(reader);
    const int64_t chunkBits = sizes.streamChunkInput * 8;
    constexpr int64_t fewestChunks = 3;
    if (threads.threads > 1 && !reader.more && state.phase == InflateState::Phase::blockHeader &&
        reader.len * 8 - startBit >= fewestChunks * chunkBits) {
        // The caller's buffer never moves: chunks are written straight into
        // it. Without memory for the pool the stream is decoded as on one thread.
        const bool inPlace = out.roomLimit == nullptr;
        const ChunkDestination destination{inPlace ? out.pos : nullptr, inPlace ? roomLeft(out) : 0};
        std::unique_ptr<ChunkPool> pool;
        try {
            pool = std::make_unique<ChunkPool>(reader.src, reader.len, sizes, threads.threads, destination);
        } catch (const std::bad_alloc&) {
        }
        if (pool && pool->started())
            return joinChunks(*pool, inPlace, startBit, chunkBits, reader.src, reader.len, state, out, reader);
    }
    return inflateSome(state, out, reader);
}

}  // namespace brovik
