#include "brovik/stream_threads.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "brovik/block_finder.h"
#include "brovik/inflate_markers.h"
#include "brovik/inflate_range.h"
#include "brovik/memory.h"

namespace brovik {

namespace {

constexpr int64_t unknownEnd = -1;
constexpr int64_t endOfStream = std::numeric_limits<int64_t>::max();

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
    // A worker decodes it; it waits for the chunk before it to hand over,
    // if that one has not yet; then it is joined to it and its output
    // written; done for the joiner, written or not.
    enum class Phase { decoding, awaiting, joining, done } phase = Phase::decoding;
    bool usable = false;   // it decoded cleanly within its bound
    int64_t startBit = 0;  // the block start it was decoded from, when usable
    MarkedRange range;     // reused by the slot's next chunk
    // Its output is in place (or ready to append, for a target that moves):
    // it began where the chunk before it ended, with that one's last 32 KiB.
    bool written = false;
    int64_t endBit = 0;
    bool finalBlock = false;
    int64_t length = 0;
    int64_t partsLeft = 0;  // of its output for workers to write
    Handover handover;
    // Where the chunk's decoding ended as soon as a worker or the joiner
    // knows it (the stream's end past the final block), or unknownEnd:
    // the next chunk starts there, or gives up when it lies past its stop.
    std::atomic<int64_t> reachedBit = unknownEnd;
};

// What a slot's buffers keep resident once its chunk is joined: the pages
// past it go back to the system, so that the ring holds about the output of
// the chunks in flight, not the most each slot ever held.
constexpr int64_t keptPerSlot = int64_t{1} << 20;

}  // namespace

// The slots of a chunk ring and one decoder state per worker, with the
// buffers they grew.
struct KeptStreamChunks {
    KeptStreamChunks(size_t slots, size_t workers) : chunks(slots), states(workers) {
        for (StreamChunk& chunk : chunks)
            chunk.handover.tail = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(historyKept));
    }
    std::vector<StreamChunk> chunks;
    std::vector<std::unique_ptr<InflateState>> states;
};

void KeptStreamChunksDeleter::operator()(KeptStreamChunks* kept) const { delete kept; }

namespace {

// The kept chunks when they fit the ring asked for, else new ones, kept
// for the next call when a pool holds them.
KeptStreamChunks& chunksFor(KeptStreamChunksPtr& kept, size_t slots, size_t workers) {
    if (!kept || kept->chunks.size() != slots || kept->states.size() != workers) {
        kept.reset();
        kept.reset(new KeptStreamChunks(slots, workers));
    }
    return *kept;
}

// Input searched for a block start between looks at where the chunk before
// ended: a chunk it ran past gives up, one it ended in starts there.
constexpr int64_t searchStepBits = int64_t{1} << 16;

// Tries the candidates in order until one decodes cleanly to the chunk's
// end; a false one usually fails within a few symbols. Once the chunk
// before it has ended (`before`), it starts where that one ended, or gives
// up if that lies past its stop. Whatever else goes wrong leaves the chunk
// unusable, and the joiner decodes it again.
bool decodeChunk(const uint8_t* src, int64_t len, int64_t outputBound, StreamChunk& chunk,
                 const std::atomic<int64_t>& before, std::unique_ptr<InflateState>& state) {
    try {
        if (!state) state = std::make_unique<InflateState>();
        const int64_t searchEnd = std::min(chunk.stopBit, len * 8);
        auto decodesFrom = [&](int64_t bit) {
            try {
                inflateWithMarkers(src, len, bit, chunk.stopBit, outputBound, *state, chunk.range, &before);
                chunk.startBit = bit;
                return true;
            } catch (const BrovikError&) {
                return false;
            }
        };
        for (int64_t bit = chunk.searchBit; bit < searchEnd;) {
            if (const int64_t known = before.load(std::memory_order_acquire); known != unknownEnd) {
                // No other start can join the chunk before it.
                if (known >= chunk.stopBit || known < chunk.searchBit) return false;
                return decodesFrom(known);
            }
            const int64_t stepEnd = std::min(searchEnd, bit + searchStepBits);
            const int64_t candidate = nextBlockCandidate(src, len, bit, stepEnd);
            if (candidate == stepEnd) {
                bit = stepEnd;
                continue;
            }
            if (decodesFrom(candidate)) return true;
            bit = candidate + 1;
        }
    } catch (...) {
    }
    return false;
}

// The last 32 KiB of the output up to the range's end into `to`, from the
// window before the range (`window`, whose tail is full when the range
// holds markers); returns its length.
int64_t tailAfter(const MarkedRange& range, const Handover& window, uint8_t* to) {
    if (range.bytes.size != 0) {
        std::memcpy(to, range.bytes.data.get() + range.bytes.size - historyKept, static_cast<size_t>(historyKept));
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

// The range's output from `from` to `to` at the same offsets from `dst`,
// its markers replaced from the window.
void writeOutput(const MarkedRange& range, const Handover& window, uint8_t* dst, int64_t from, int64_t to) {
    const int64_t symbols = range.symbols.size;
    if (from < symbols)
        replaceMarkers(symbolsOf(range).subspan(static_cast<size_t>(from), static_cast<size_t>(std::min(to, symbols) - from)),
                       window.tail.get() + window.tailLength, window.tailLength, dst + from);
    if (to > symbols) {
        const int64_t start = std::max(from, symbols);
        std::memcpy(dst + start, range.bytes.data.get() + historyKept + (start - symbols), static_cast<size_t>(to - start));
    }
}

// Where the bytes of the symbols from `from` on go when narrowed in place,
// for a target that moves: at the start of their own symbols' memory, so
// that a part's bytes never reach symbols of another part, nor one of its
// own not yet read. Its output is thus taken from there in the parts'
// pieces, and needs no buffer of its own.
uint8_t* narrowedAt(MarkedRange& range, int64_t from) {
    return reinterpret_cast<uint8_t*>(range.symbols.data.get() + from);
}
const uint8_t* narrowedAt(const MarkedRange& range, int64_t from) {
    return reinterpret_cast<const uint8_t*>(range.symbols.data.get() + from);
}

// A part of a joined chunk's output for a worker to write.
struct WritePart {
    uint64_t sequence;
    int64_t from;
    int64_t to;
};

// Where chunks' output goes: straight into the caller's buffer, which never
// moves, or appended by the joiner from each chunk's own buffers.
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
    ChunkPool(const uint8_t* src, int64_t len, const MemberRunSizes& sizes, int threads, ChunkDestination destination,
              KeptStreamChunksPtr& kept)
        : src_(src), len_(len), outputBound_(sizes.streamChunkOutputBound),
          writePart_(std::max<int64_t>(1, sizes.streamWritePart)), destination_(destination),
          kept_(chunksFor(kept, static_cast<size_t>(threads + chunksBeyondThreads(sizes, destination)),
                          static_cast<size_t>(threads))),
          chunks_(kept_.chunks) {
        first_.tail = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(historyKept));
        // A thread the system refuses leaves fewer workers; with none the
        // caller decodes on its own thread.
        try {
            for (int i = 0; i < threads; ++i) workers_.emplace_back([this, i] { work(kept_.states[static_cast<size_t>(i)]); });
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
            chunk.phase = StreamChunk::Phase::decoding;
            chunk.written = false;
            chunk.handover.ready = false;
            chunk.reachedBit.store(unknownEnd, std::memory_order_relaxed);
            ++submitted_;
        }
        workAvailable_.notify_one();
    }

    // The next chunk to join, once it is done. Meanwhile the joiner writes
    // parts of joined chunks' output, as workers busy decoding would only
    // after their chunk, and a slot is reused only once its output is written.
    StreamChunk& next() {
        std::unique_lock lock(mutex_);
        StreamChunk& chunk = slot(joining_++);
        for (;;) {
            chunkDone_.wait(lock, [&] { return chunk.phase == StreamChunk::Phase::done || !writes_.empty(); });
            if (chunk.phase == StreamChunk::Phase::done) return chunk;
            const WritePart part = writes_.front();
            writes_.pop_front();
            lock.unlock();
            write(part);
            lock.lock();
        }
    }

    // Appends a chunk written for a target that moves: its narrowed parts,
    // then its bytes straight from the range.
    void append(const StreamChunk& chunk, OutputTarget& out) const {
        const MarkedRange& range = chunk.range;
        const int64_t symbols = range.symbols.size;
        for (int64_t from = 0; from < symbols; from += writePart_)
            appendBytes(out, narrowedAt(range, from), std::min(writePart_, symbols - from));
        if (chunk.length > symbols) appendBytes(out, range.bytes.data.get() + historyKept, chunk.length - symbols);
    }

    // Returns the pages of a chunk's buffers past a bound, once it is joined.
    static void trim(StreamChunk& chunk) {
        MarkedRange& range = chunk.range;
        releasePagesPast(range.symbols.data.get(), static_cast<size_t>(range.symbols.capacity) * sizeof(uint16_t),
                         static_cast<size_t>(keptPerSlot));
        releasePagesPast(range.bytes.data.get(), static_cast<size_t>(range.bytes.capacity),
                         static_cast<size_t>(keptPerSlot));
    }

    // Releases the oldest chunk's slot, once the one after it is joined.
    void releaseOldest() {
        std::lock_guard lock(mutex_);
        ++joined_;
    }

    // The handover before the first chunk (sequence -1), or that of a chunk
    // the joiner decoded itself: where the stream stands, and its window.
    void handOver(int64_t sequence, const OutputTarget& out, const BitReader& reader, bool finalBlock) {
        Handover& handover = handoverOf(sequence);
        handover.valid = true;
        handover.tailLength = std::min(historyLength(out), historyKept);
        std::memcpy(handover.tail.get(), out.pos - handover.tailLength, static_cast<size_t>(handover.tailLength));
        handover.endBit = bitsConsumed(reader);
        handover.finalBlock = finalBlock;
        handover.outputEnd = destination_.base == nullptr ? 0 : out.pos - destination_.base;
        reachedOf(sequence).store(finalBlock ? endOfStream : handover.endBit, std::memory_order_release);
        handOnFrom(sequence);
    }

private:
    // A target that moves has the joiner append each chunk as soon as it is
    // joined, so one chunk beyond the workers' keeps them busy; in place,
    // chunks are written by workers and more are kept waiting.
    static int64_t chunksBeyondThreads(const MemberRunSizes& sizes, ChunkDestination destination) {
        return destination.base == nullptr ? 1 : std::max<int64_t>(1, sizes.runsPerThread);
    }

    StreamChunk& slot(uint64_t sequence) { return chunks_[sequence % chunks_.size()]; }
    std::atomic<int64_t>& reachedOf(int64_t sequence) {
        return sequence < 0 ? firstReached_ : slot(static_cast<uint64_t>(sequence)).reachedBit;
    }
    Handover& handoverOf(int64_t sequence) {
        return sequence < 0 ? first_ : slot(static_cast<uint64_t>(sequence)).handover;
    }

    // Publishes the chunk's handover, and joins every chunk after it that
    // was waiting for it, their writes left to the workers.
    void handOnFrom(int64_t sequence) {
        for (;;) {
            const auto following = static_cast<uint64_t>(sequence + 1);
            {
                std::lock_guard lock(mutex_);
                handoverOf(sequence).ready = true;
                if (following >= submitted_ || slot(following).phase != StreamChunk::Phase::awaiting) break;
                slot(following).phase = StreamChunk::Phase::joining;
            }
            chunkDone_.notify_all();
            if (!chain(following)) return;
            sequence = static_cast<int64_t>(following);
        }
        chunkDone_.notify_all();
    }

    // The chunk's output the workers write: all of it in place, else the
    // part before the range's switch to bytes, narrowed within the symbols.
    int64_t writtenLength(const StreamChunk& chunk, int64_t length) const {
        return destination_.base != nullptr ? length : chunk.range.symbols.size;
    }

    // Whether the chunk's output fits: in the caller's buffer after the
    // previous chunk's; a target that moves takes it from the range.
    bool placeFor(const Handover& before, int64_t length) const {
        return destination_.base == nullptr || length <= destination_.room - before.outputEnd;
    }

    // Writes a part of a joined chunk's output; the chunk is done with its last.
    void write(const WritePart& part) {
        StreamChunk& chunk = slot(part.sequence);
        const Handover& before = handoverOf(static_cast<int64_t>(part.sequence) - 1);
        if (destination_.base != nullptr) {
            writeOutput(chunk.range, before, destination_.base + before.outputEnd, part.from, part.to);
        } else {
            const std::span<const uint16_t> symbols =
                symbolsOf(chunk.range).subspan(static_cast<size_t>(part.from), static_cast<size_t>(part.to - part.from));
            uint8_t* const bytes = narrowedAt(chunk.range, part.from);
            replaceMarkers(symbols, before.tail.get() + before.tailLength, before.tailLength, bytes);
            // The part's bytes take half its symbols' memory; the other half
            // goes back while the chunk waits to be appended.
            releasePagesPast(bytes, symbols.size_bytes(), symbols.size());
        }
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --chunk.partsLeft == 0;
        }
        if (last) finish(chunk, true);
    }

    void finish(StreamChunk& chunk, bool written) {
        {
            std::lock_guard lock(mutex_);
            chunk.written = written;
            chunk.phase = StreamChunk::Phase::done;
        }
        chunkDone_.notify_all();
    }

    // Joins the chunk, whose predecessor has handed over, to it if it
    // begins where that one ended and its markers all name bytes of the
    // window, and returns whether it did; its own handover is then ready to
    // publish. Its output is left to workers in parts, and the next chunk
    // need not wait for it. A chunk not joined is left to the joiner.
    bool chain(uint64_t sequence) {
        StreamChunk& chunk = slot(sequence);
        const Handover& before = handoverOf(static_cast<int64_t>(sequence) - 1);
        const MarkedRange& range = chunk.range;
        const int64_t length = markedLength(range);
        if (!chunk.usable || !before.valid || before.finalBlock || before.endBit != chunk.startBit ||
            !placeFor(before, length)) {
            finish(chunk, false);
            return false;
        }
        chunk.length = length;
        chunk.endBit = range.endBit;
        chunk.finalBlock = range.finalBlock;
        Handover& handover = chunk.handover;
        handover.valid = true;
        handover.endBit = range.endBit;
        handover.finalBlock = range.finalBlock;
        handover.outputEnd = before.outputEnd + length;
        // Past a full window every marker names a byte; near the stream's
        // start one may name a byte before it, which the joiner then raises.
        if (before.tailLength < historyKept && !markersWithin(symbolsOf(range), before.tailLength)) {
            finish(chunk, false);
            return false;
        }
        handover.tailLength = tailAfter(range, before, handover.tail.get());
        const int64_t written = writtenLength(chunk, length);
        {
            std::lock_guard lock(mutex_);
            chunk.partsLeft = std::max<int64_t>(1, (written + writePart_ - 1) / writePart_);
            for (int64_t from = 0; from < std::max<int64_t>(1, written); from += writePart_)
                writes_.push_back({sequence, from, std::min(written, from + writePart_)});
        }
        workAvailable_.notify_all();
        chunkDone_.notify_all();
        return true;
    }

    void work(std::unique_ptr<InflateState>& state) {
        for (;;) {
            uint64_t sequence = 0;
            bool write = false;
            WritePart part{};
            {
                std::unique_lock lock(mutex_);
                workAvailable_.wait(lock, [&] { return stopping_ || !writes_.empty() || taken_ < submitted_; });
                if (stopping_) return;
                write = !writes_.empty();
                if (write) {
                    part = writes_.front();
                    writes_.pop_front();
                    sequence = part.sequence;
                } else {
                    sequence = taken_++;
                }
            }
            StreamChunk& chunk = slot(sequence);
            const int64_t previous = static_cast<int64_t>(sequence) - 1;
            if (write) {
                this->write(part);
                continue;
            }
            chunk.usable = decodeChunk(src_, len_, outputBound_, chunk, reachedOf(previous), state);
            if (chunk.usable)
                chunk.reachedBit.store(chunk.range.finalBlock ? endOfStream : chunk.range.endBit, std::memory_order_release);
            {
                std::lock_guard lock(mutex_);
                if (!handoverOf(previous).ready) {
                    chunk.phase = StreamChunk::Phase::awaiting;
                    continue;
                }
                chunk.phase = StreamChunk::Phase::joining;
            }
            if (chain(sequence)) handOnFrom(static_cast<int64_t>(sequence));
        }
    }

    const uint8_t* src_;
    int64_t len_;
    int64_t outputBound_;
    int64_t writePart_;
    ChunkDestination destination_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable chunkDone_;
    Handover first_;
    std::atomic<int64_t> firstReached_ = unknownEnd;
    KeptStreamChunks& kept_;
    std::vector<StreamChunk>& chunks_;
    std::deque<WritePart> writes_;  // parts of joined chunks' output for workers to write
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
bool joinWritten(const ChunkPool& pool, const StreamChunk& chunk, bool inPlace, const uint8_t* src, int64_t len,
                 InflateState& state, OutputTarget& out, BitReader& reader) {
    if (inPlace) {
        out.pos += chunk.length;
    } else {
        if (!roomFor(out, chunk.length)) return false;
        pool.append(chunk, out);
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
    int64_t nextSearch = startBit;
    auto submitMore = [&] {
        while (nextSearch < totalBits && !pool.full()) {
            pool.submit(nextSearch, stopOf(nextSearch));
            nextSearch += chunkBits;
        }
    };
    // The first chunk starts where the stream stands, with its window: a
    // worker decodes it as any other, so that the joiner takes no core.
    pool.handOver(-1, out, reader, false);
    submitMore();
    for (int64_t sequence = 0;; ++sequence) {
        StreamChunk& chunk = pool.next();
        if (sequence > 0) pool.releaseOldest();
        const bool joined = chunk.written && joinWritten(pool, chunk, inPlace, src, len, state, out, reader);
        if (!joined) {
            // A chunk the one before it ran past has nothing left to give.
            if (bitsConsumed(reader) < chunk.stopBit) inflateUntil(state, out, reader, chunk.stopBit);
            if (!chunk.written) pool.handOver(sequence, out, reader, state.phase == InflateState::Phase::done);
        }
        ChunkPool::trim(chunk);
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
    // A chunk decoded without its window costs a worker about twice the
    // time one thread takes for it (symbols, markers, a copy into place):
    // two threads measured slower than one, so a stream starts its workers
    // from three on.
    constexpr int fewestThreads = 3;
    if (threads.threads >= fewestThreads && !reader.more && state.phase == InflateState::Phase::blockHeader &&
        reader.len * 8 - startBit >= fewestChunks * chunkBits) {
        // The caller's buffer never moves: chunks are written straight into
        // it. Without memory for the pool the stream is decoded as on one thread.
        const bool inPlace = out.roomFixed;
        const ChunkDestination destination{inPlace ? out.pos : nullptr, inPlace ? roomLeft(out) : 0};
        KeptStreamChunksPtr own;
        KeptStreamChunksPtr& kept = threads.kept != nullptr ? *threads.kept : own;
        std::unique_ptr<ChunkPool> pool;
        try {
            pool = std::make_unique<ChunkPool>(reader.src, reader.len, sizes, threads.threads, destination, kept);
        } catch (const std::bad_alloc&) {
        }
        if (pool && pool->started())
            return joinChunks(*pool, inPlace, startBit, chunkBits, reader.src, reader.len, state, out, reader);
    }
    return inflateSome(state, out, reader);
}

}  // namespace brovik
