#include "brovik/stream_threads.h"

#include <algorithm>
#include <condition_variable>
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

// The input from searchBit on, decoded from the first block start found
// before stopBit up to the first block boundary at or after stopBit, the
// next chunk's searchBit.
struct StreamChunk {
    int64_t searchBit = 0;
    int64_t stopBit = 0;
    bool tailReady = false;  // its last 32 KiB are known to the next chunk's worker, or never will be
    bool decoded = false;    // the worker is done with it
    bool usable = false;   // it decoded cleanly within its bound
    int64_t startBit = 0;  // the block start it was decoded from, when usable
    MarkedRange range;     // its output; the buffers are reused by the slot's next chunk
    std::string replaced;  // its symbols with the markers replaced
    // The markers were replaced by the worker from the previous chunk's last
    // 32 KiB, right if that chunk is joined whole and ends where this begins.
    bool replacedAhead = false;
    // With no plain bytes, its last 32 KiB of symbols replaced the same way.
    std::string tail;
    bool tailKnown = false;
};

// Tries the candidates in order until one decodes cleanly to the chunk's
// end; a false one usually fails within a few symbols. Whatever else goes
// wrong leaves the chunk unusable, and the joiner decodes it again.
void decodeChunk(const uint8_t* src, int64_t len, int64_t outputBound, StreamChunk& chunk,
                 std::unique_ptr<InflateState>& state) {
    chunk.usable = false;
    try {
        if (!state) state = std::make_unique<InflateState>();
        const int64_t searchEnd = std::min(chunk.stopBit, len * 8);
        for (int64_t bit = nextBlockCandidate(src, len, chunk.searchBit, searchEnd); bit < searchEnd;
             bit = nextBlockCandidate(src, len, bit + 1, searchEnd)) {
            try {
                inflateWithMarkers(src, len, bit, chunk.stopBit, outputBound, *state, chunk.range);
                chunk.startBit = bit;
                chunk.usable = true;
                return;
            } catch (const BrovikError&) {
            }
        }
    } catch (...) {
    }
}

// The end of the previous chunk's last 32 KiB when that chunk ends where
// this one begins and they are known: its plain bytes, or its symbols
// replaced ahead; null otherwise.
const uint8_t* windowBefore(const StreamChunk& chunk, const StreamChunk& previous) {
    const MarkedRange& before = previous.range;
    if (!chunk.usable || !previous.usable || before.endBit != chunk.startBit) return nullptr;
    const std::string* tail = !before.bytes.empty() ? &before.bytes : previous.tailKnown ? &previous.tail : nullptr;
    return tail == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(tail->data()) + tail->size();
}

// The chunk's own last 32 KiB from that window, for the next chunk's worker
// as soon as possible: only 32 KiB pass from chunk to chunk.
void replaceTail(StreamChunk& chunk, const uint8_t* window) {
    chunk.tailKnown = false;
    const std::span<const uint16_t> symbols = symbolsOf(chunk.range);
    if (!chunk.range.bytes.empty() || static_cast<int64_t>(symbols.size()) < historyKept) return;
    try {
        chunk.tail.resize(static_cast<size_t>(historyKept));
        replaceMarkers(symbols.last(static_cast<size_t>(historyKept)), window, historyKept,
                       reinterpret_cast<uint8_t*>(chunk.tail.data()));
        chunk.tailKnown = true;
    } catch (...) {
    }
}

// All of the chunk's markers from that window.
void replaceAhead(StreamChunk& chunk, const uint8_t* window) {
    try {
        chunk.replaced.resize(static_cast<size_t>(chunk.range.symbols.size));
        replaceMarkers(symbolsOf(chunk.range), window, historyKept, reinterpret_cast<uint8_t*>(chunk.replaced.data()));
        chunk.replacedAhead = true;
    } catch (...) {
    }
}

// A bounded ring of chunks, decoded by a pool of workers in the order they
// are submitted and joined in the same order. A chunk's slot is released
// only after the next chunk is joined, so that the next chunk's worker may
// read it to replace its own markers.
class ChunkPool {
public:
    ChunkPool(const uint8_t* src, int64_t len, const MemberRunSizes& sizes, int threads)
        : src_(src), len_(len), outputBound_(sizes.streamChunkOutputBound),
          chunks_(static_cast<size_t>(std::max<int64_t>(1, threads * sizes.runsPerThread))) {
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
            chunk.tailReady = false;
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

private:
    StreamChunk& slot(uint64_t sequence) { return chunks_[sequence % chunks_.size()]; }

    void work() {
        std::unique_ptr<InflateState> state;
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
            decodeChunk(src_, len_, outputBound_, *chunk, state);
            chunk->replacedAhead = false;
            chunk->tailKnown = false;
            const uint8_t* window = nullptr;
            if (sequence > 0 && chunk->usable) {
                const StreamChunk& previous = slot(sequence - 1);
                {
                    std::unique_lock lock(mutex_);
                    chunkDone_.wait(lock, [&] { return stopping_ || previous.tailReady; });
                    if (stopping_) return;
                }
                window = windowBefore(*chunk, previous);
                if (window != nullptr) replaceTail(*chunk, window);
            }
            {
                std::lock_guard lock(mutex_);
                chunk->tailReady = true;
            }
            chunkDone_.notify_all();
            if (window != nullptr) replaceAhead(*chunk, window);
            {
                std::lock_guard lock(mutex_);
                chunk->decoded = true;
            }
            chunkDone_.notify_all();
        }
    }

    const uint8_t* src_;
    int64_t len_;
    int64_t outputBound_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable chunkDone_;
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

// How a chunk was joined: not at all, or whole, its last 32 KiB as its
// worker's successor saw them (plain bytes, or symbols replaced ahead) or not.
enum class Joined { no, whole, wholeAsSeen };

// Joins the chunk where the stream stands if it began exactly there, its
// markers name bytes that were output, and its bytes fit; Joined::no leaves
// everything as it was. `aheadHolds`: the previous chunk was joined with
// the last 32 KiB this chunk's worker replaced its markers from.
Joined joinChunk(StreamChunk& chunk, bool aheadHolds, const uint8_t* src, int64_t len, InflateState& state,
                 OutputTarget& out, BitReader& reader) {
    if (!chunk.usable || chunk.startBit != bitsConsumed(reader)) return Joined::no;
    const MarkedRange& range = chunk.range;
    const bool replacedAhead = chunk.replacedAhead && aheadHolds;
    if (!replacedAhead) {
        try {
            chunk.replaced.resize(static_cast<size_t>(range.symbols.size));
        } catch (const std::bad_alloc&) {
            return Joined::no;
        }
        // The window is the history before the write position, and only a
        // target that keeps it whole reaches back to the stream's start.
        const int64_t window = std::min(historyLength(out), historyKept);
        try {
            replaceMarkers(symbolsOf(range), out.pos, window, reinterpret_cast<uint8_t*>(chunk.replaced.data()));
        } catch (const BrovikError&) {
            return Joined::no;
        }
    }
    if (!roomFor(out, markedLength(range))) return Joined::no;
    appendBytes(out, reinterpret_cast<const uint8_t*>(chunk.replaced.data()),
                static_cast<int64_t>(chunk.replaced.size()));
    if (!range.bytes.empty())
        appendBytes(out, reinterpret_cast<const uint8_t*>(range.bytes.data()) + historyKept,
                    static_cast<int64_t>(range.bytes.size()) - historyKept);
    reader = bitReaderAt(src, len, range.endBit);
    state.phase = range.finalBlock ? InflateState::Phase::done : InflateState::Phase::blockHeader;
    return !range.bytes.empty() || replacedAhead ? Joined::wholeAsSeen : Joined::whole;
}

bool joinChunks(ChunkPool& pool, int64_t startBit, int64_t chunkBits, const uint8_t* src, int64_t len,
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
    if (inflateUntil(state, out, reader, stopOf(startBit))) return true;
    bool aheadHolds = false;
    for (bool first = true;; first = false) {
        StreamChunk& chunk = pool.next();
        if (!first) pool.releaseOldest();
        // A chunk the one before it ran past has nothing left to give.
        Joined joined = Joined::no;
        if (bitsConsumed(reader) < chunk.stopBit) {
            joined = joinChunk(chunk, aheadHolds, src, len, state, out, reader);
            if (joined == Joined::no) inflateUntil(state, out, reader, chunk.stopBit);
        }
        aheadHolds = joined == Joined::wholeAsSeen;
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
        // Without memory for the pool the stream is decoded as on one thread.
        std::unique_ptr<ChunkPool> pool;
        try {
            pool = std::make_unique<ChunkPool>(reader.src, reader.len, sizes, threads.threads);
        } catch (const std::bad_alloc&) {
        }
        if (pool && pool->started())
            return joinChunks(*pool, startBit, chunkBits, reader.src, reader.len, state, out, reader);
    }
    return inflateSome(state, out, reader);
}

}  // namespace brovik
