#include "brovik/chunk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "brovik/adler32.h"
#include "brovik/bound.h"
#include "brovik/crc.h"
#include "brovik/gzip.h"
#include "brovik/zlib.h"
#include "brovik/deflate.h"
#include "brovik/internal.h"
#include "brovik/levels.h"
#include "brovik/optimal.h"
#include "brovik/snappy.h"

namespace brovik {

namespace {


// Bytes shifted per append when a Huffman chunk lands mid-byte.
constexpr size_t shiftBufferSize = 32 << 10;

uint32_t emptyChecksum(CompressedDataFormat format) { return format == dfZlib ? 1 : 0; }

uint32_t checksumOf(CompressedDataFormat format, const uint8_t* data, int64_t len) {
    if (format == dfGzip) return crc32Running(0, data, len);
    if (format == dfZlib) return adler32Running(1, data, len);
    return 0;
}

}  // namespace

uint32_t combineChecksums(CompressedDataFormat format, uint32_t first, uint32_t second, int64_t secondLen) {
    if (format == dfGzip) return crc32OfConcatenation(first, second, secondLen);
    if (format == dfZlib) return adler32OfConcatenation(first, second, secondLen);
    return 0;
}

// Shifts every byte by the tail's bit count; the last partial byte becomes
// the new tail.
void joinBits(std::string& out, BitTail& tail, const uint8_t* src, int64_t bitLength) {
    const int64_t bytes = (bitLength + 7) / 8;
    const int64_t totalBits = tail.count + bitLength;
    const int64_t complete = totalBits / 8;  // bytes - 1 or bytes
    if (tail.count == 0) {
        out.append(reinterpret_cast<const char*>(src), static_cast<size_t>(complete));
        tail = {complete < bytes ? src[complete] : uint64_t{0}, totalBits % 8};
        return;
    }
    const int64_t shift = tail.count;
    uint64_t carry = tail.bits;
    uint8_t buffer[shiftBufferSize + 8];
    size_t used = 0;
    int64_t i = 0;
    auto spill = [&](size_t keep) {
        out.append(reinterpret_cast<const char*>(buffer), used - keep);
        std::memmove(buffer, buffer + used - keep, keep);
        used = keep;
    };
    for (; i + 8 <= bytes; i += 8) {
        // Spilled before a store, never after the last, so that the last
        // byte produced is still in the buffer below.
        if (used + 8 > shiftBufferSize) spill(0);
        const uint64_t word = load64(src + i);
        store64(buffer + used, word << shift | carry);
        carry = word >> (64 - shift);
        used += 8;
    }
    for (; i < bytes; ++i) {
        buffer[used++] = static_cast<uint8_t>(src[i] << shift | carry);
        carry = src[i] >> (8 - shift);
    }
    // The bytes produced cover bytes * 8 bits; the carry holds `shift` more.
    if (complete == bytes) {
        spill(0);
        tail = {carry, totalBits % 8};
    } else {
        spill(1);
        tail = {buffer[0], totalBits % 8};
    }
}

namespace {

// Room for the Huffman block of a chunk of `len` bytes: a block that the
// store test lets through is about the chunk's size at most (a little more
// only at the Huffman-only level), plus its header and the room the token
// walk reserves ahead of a literal run.
int64_t blockRoomFor(int64_t len) { return len + len / 32 + 4096 + maxLiteralRun * maxCodeLength / 8; }

// Token room for a chunk of `len` bytes. The most a chunk can need is 4
// elements per 5 bytes (a match of three elements covers at least 4 bytes,
// a literal run between two at least 1); real data stays near half of that
// (0.53 per byte at most on the Silesia files at level 1, 0.41 at level 6),
// and room that is reserved but not used still counts towards the heap that
// the allocator hands back after a call, to be faulted in again by the next.
// So the room is 0.6 per byte, plus the runs longer than an entry holds and
// the room for a whole fragment that the fast matcher makes before each
// one; a chunk that needs more grows its buffer once.
int64_t tokenRoomFor(int64_t len) { return len / 5 * 3 + len / maxLiteralRun + snappyFragmentSize + 8; }

}  // namespace

int64_t containerOverhead(CompressedDataFormat format) {
    // The trailers: CRC-32 and size for gzip, Adler-32 for zlib.
    if (format == dfGzip) return gzipFixedHeaderSize + gzipTrailerSize;
    if (format == dfZlib) return zlibHeaderSize + zlibTrailerSize;
    return 0;
}

int hardwareThreads() {
    // Asked once: the C library reads it from sysfs, microseconds a call,
    // which small messages would pay on every call.
    static const int count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return count;
}

int resolveThreadCount(int threads) {
    if (threads < 0) raise(errors::invalidThreadCount);
    return threads == 0 ? hardwareThreads() : std::min(threads, hardwareThreads());
}

namespace {

// The bytes of a chunk of `len` in stored blocks, without the bits of their
// first header that may share a byte with what comes before.
int64_t storedBytesOf(int64_t len) {
    const int64_t storedBlocks = len == 0 ? 1 : (len + maxStoredBlock - 1) / maxStoredBlock;
    return len + 5 * storedBlocks;
}

// The near-optimal levels' blocks, or stored blocks when those come out
// larger.
void codeOptimalChunk(ChunkSlot& slot, OptimalScratch& scratch, int64_t level) {
    CodedChunk& coded = slot.coded;
    coded.bits.clear();
    BitWriter writer{0, 0};
    coded.lastBlockBit = addOptimalBlocks(scratch, writer, coded.bits, slot.data, slot.len, level);
    coded.bitLength = writer.bytePos * 8 + writer.bitPos;
    coded.stored = coded.bitLength > 8 * storedBytesOf(slot.len);
}

// About what joining the coded chunk adds to the output, within a byte.
int64_t joinedBytesOf(const ChunkSlot& slot) {
    return slot.coded.stored ? storedBytesOf(slot.len) : slot.coded.bitLength / 8;
}

}  // namespace

void codeChunk(ChunkSlot& slot, ChunkScratch& scratch, int64_t level, CompressedDataFormat format) {
    CodedChunk& coded = slot.coded;
    coded.checksum = checksumOf(format, slot.data, slot.len);
    coded.stored = true;
    if (level >= firstOptimalLevel) return codeOptimalChunk(slot, scratch.optimal, level);
    const LevelPolicy& policy = levelPolicy(level);
    if (policy.producer == TokenProducer::none) return;
    // Room for the chunk's tokens without moving them; pages are touched
    // only as the buffer's length grows. A slot's first chunk is its
    // longest, since only the last chunk of the input is short.
    std::vector<uint16_t>& tokens = scratch.tokens;
    const auto tokenRoom = static_cast<size_t>(tokenRoomFor(slot.len));
    if (policy.producer != TokenProducer::allLiterals && tokens.capacity() < tokenRoom) {
        tokens.reserve(tokenRoom);
        adviseHugePages(tokens.data(), tokens.capacity() * sizeof(uint16_t));
    }
    int64_t tokenCount = 0;
    if (produceChunkTokens(level, tokens, tokenCount, scratch.counts, slot.data, 0, slot.len)) return;
    coded.stored = false;
    // Room for the block once: the string's own growth would double its
    // capacity, and reserving on a fresh string takes exactly what is asked.
    // Pages are touched only as the block is written.
    if (const auto room = static_cast<size_t>(blockRoomFor(slot.len)); coded.bits.capacity() < room) {
        std::string fresh;
        fresh.reserve(room);
        adviseHugePages(fresh.data(), fresh.capacity());
        coded.bits.swap(fresh);
    }
    // The buffer keeps what earlier chunks wrote; the writer needs only the
    // byte it starts on to be clear.
    if (!coded.bits.empty()) coded.bits[0] = 0;
    BitWriter writer{0, 0};
    // Only a last chunk can be short enough for fixed codes, and every
    // earlier one is a full chunk, so its own length decides.
    addHuffmanBlock(writer, coded.bits, slot.data, 0, tokens, tokenCount, scratch.counts, false,
                    usesFixedCodes(level, slot.len));
    coded.bitLength = writer.bytePos * 8 + writer.bitPos;
    coded.lastBlockBit = 0;
}

void joinChunk(std::string& out, BitTail& tail, ChunkSlot& slot, bool finalChunk) {
    if (slot.coded.stored) return addNoCompressionBlock(tail, out, slot.data, 0, slot.len, finalChunk);
    // BFINAL is the last block's first bit.
    const int64_t flag = slot.coded.lastBlockBit;
    if (finalChunk) slot.coded.bits[static_cast<size_t>(flag / 8)] |= static_cast<char>(1 << (flag % 8));
    joinBits(out, tail, reinterpret_cast<const uint8_t*>(slot.coded.bits.data()), slot.coded.bitLength);
}

void joinCounted(std::string& out, JoinProgress& progress, CompressedDataFormat format, ChunkSlot& slot,
                 bool finalChunk) {
    progress.checksum = combineChecksums(format, progress.checksum, slot.coded.checksum, slot.len);
    progress.length += slot.len;
    if (slot.coded.stored && progress.firstStoredBit < 0)
        progress.firstStoredBit = progress.bytesJoined * 8 + progress.tail.count;
    const size_t before = out.size();
    joinChunk(out, progress.tail, slot, finalChunk);
    progress.bytesJoined += static_cast<int64_t>(out.size() - before);
}

namespace {

// The totals of the joins, their last byte padded with zero bits.
ChunkTotals finishProgress(std::string& out, JoinProgress& progress) {
    const ChunkTotals totals{progress.bytesJoined * 8 + progress.tail.count, progress.firstStoredBit,
                             progress.checksum, progress.length};
    finishBits(out, progress.tail);
    return totals;
}

// The container's trailer for the stream the totals describe.
void appendTrailer(std::string& out, CompressedDataFormat format, const ChunkTotals& totals) {
    if (format == dfGzip) appendGzipTrailer(out, totals.checksum, totals.length);
    if (format == dfZlib) appendZlibTrailer(out, totals.checksum);
}

}  // namespace

// ---------------------------------------------------------------------------
// Workers

ChunkWorkers::ChunkWorkers(int64_t level, CompressedDataFormat format, int threads)
    : level_(level), format_(format), threads_(threads) {}

ChunkWorkers::~ChunkWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ChunkWorkers::runHere(ChunkSlot& slot) {
    slot.error = nullptr;
    codeChunk(slot, callerScratch_, level_, format_);
    slot.done = true;
}

void ChunkWorkers::start(ChunkSlot& slot) {
    // Workers start as chunks arrive, so a short input starts no more of
    // them than it has chunks.
    if (threads_ > 1 && static_cast<int>(workers_.size()) < threads_) {
        // A thread that failed to start leaves its scratch to the next try.
        if (workerScratch_.size() == workers_.size()) workerScratch_.emplace_back();
        ChunkScratch& scratch = workerScratch_.back();
        try {
            workers_.emplace_back([this, &scratch] { work(scratch); });
        } catch (const std::system_error&) {
            // Fewer workers, or none: the chunks are still coded.
        }
    }
    if (workers_.empty()) return runHere(slot);
    {
        std::lock_guard lock(mutex_);
        slot.done = false;
        slot.error = nullptr;
        queue_.push_back(&slot);
    }
    queued_.notify_one();
}

void ChunkWorkers::wait(ChunkSlot& slot) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return slot.done; });
    if (slot.error) std::rethrow_exception(slot.error);
}

bool ChunkWorkers::isDone(ChunkSlot& slot) {
    std::lock_guard lock(mutex_);
    return slot.done;
}

void ChunkWorkers::work(ChunkScratch& scratch) {
    for (;;) {
        ChunkSlot* slot = nullptr;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            slot = queue_.front();
            queue_.pop_front();
        }
        std::exception_ptr error;
        try {
            codeChunk(*slot, scratch, level_, format_);
        } catch (const std::bad_alloc&) {
            // Nothing here may allocate: an exception leaving this thread
            // would end the process.
            error = outOfMemoryException();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            slot->error = error;
            slot->done = true;
        }
        finished_.notify_all();
    }
}

// ---------------------------------------------------------------------------
// The stream

ChunkStream::ChunkStream(int64_t level, CompressedDataFormat format, int threads, int slotsPerThread,
                         int64_t optimalLevel, bool container)
    : format_(format),
      chunkSize_(checkCodingArguments(0, level, format, optimalLevel)),
      // One slot more than the workers' keeps them all busy while the caller
      // fills or joins one.
      slots_(threads > 1 ? static_cast<size_t>(threads) * static_cast<size_t>(slotsPerThread) + 1 : 1),
      workers_(optimalLevel != 0 ? optimalLevel : level, format, threads),
      container_(container) {
    progress_.checksum = emptyChecksum(format);
    // Never grown while a slot is moved into it.
    spare_.reserve(slots_.size());
}

void ChunkStream::ensureHeader(std::string& out) {
    if (headerWritten_ || !container_) return;
    headerWritten_ = true;
    if (format_ == dfGzip) appendGzipHeader(out);
    if (format_ == dfZlib) appendZlibHeader(out);
}

ChunkSlot& ChunkStream::nextSlot(std::string& out) {
    ensureHeader(out);
    if (used_ == slots_.size()) joinOldest(out, false);
    std::unique_ptr<ChunkSlot>& slot = slots_[(oldest_ + used_) % slots_.size()];
    if (!slot && !spare_.empty()) {
        slot = std::move(spare_.back());
        spare_.pop_back();
    }
    if (!slot) slot = std::make_unique<ChunkSlot>();
    ++used_;
    anyChunk_ = true;
    return *slot;
}

void ChunkStream::submit(ChunkSlot& slot, const uint8_t* data, int64_t len, bool lastChunk) {
    slot.data = data;
    slot.len = len;
    ++submitted_;
    inputEnded_ = inputEnded_ || lastChunk;
    if (lastChunk && used_ == 1) return workers_.runHere(slot);
    workers_.start(slot);
}

void ChunkStream::joinFinished(std::string& out) {
    // Only the newest chunk can be waiting for input; every older one has a
    // successor and so is not final.
    while (used_ >= 2 && submitted_ >= 1 && workers_.isDone(*slots_[oldest_])) joinOldest(out, false);
}

void ChunkStream::joinOldest(std::string& out, bool finalChunk) {
    ChunkSlot& slot = *slots_[oldest_];
    workers_.wait(slot);
    joinCounted(out, progress_, format_, slot, finalChunk);
    // While input is to come, the next chunk takes the slot whose buffers
    // were used last, so that fresh ones are made only for as many chunks as
    // are ever held at once, not for every slot of the ring. After that no
    // chunk will take a slot again: the memory goes back now, while the
    // workers still code, rather than all of it at the end of the call.
    if (inputEnded_) {
        slots_[oldest_].reset();
        spare_.clear();
    } else {
        spare_.push_back(std::move(slots_[oldest_]));
    }
    oldest_ = (oldest_ + 1) % slots_.size();
    --used_;
    --submitted_;
}

void ChunkStream::finish(std::string& out) {
    appendTrailer(out, format_, finishBlocks(out, true));
}

ChunkTotals ChunkStream::finishBlocks(std::string& out, bool finalBlocks) {
    ensureHeader(out);
    // A stream needs a final block even with no input; the blocks of a part
    // that is followed by others need none.
    if (!anyChunk_ && finalBlocks) {
        ChunkSlot& slot = nextSlot(out);
        slot.input.clear();
        submit(slot, slot.input.data(), 0, true);
    }
    while (used_ > 0) joinOldest(out, finalBlocks && used_ == 1);
    return finishProgress(out, progress_);
}

namespace {

// Coded chunks held per coding thread while they wait for a slow
// predecessor to be joined. A whole buffer's first chunks can take four
// times as long as those after them (Silesia's at level 1): with two per
// thread, as the stream holds, the threads stood idle until the first was
// done. A held chunk keeps only the bytes it was coded to.
constexpr int heldChunksPerCoder = 4;

// A whole buffer's chunks, taken in order by the caller's thread and its
// workers alike. Whichever thread finds the oldest unjoined chunk coded joins
// it, and every coded one after it, while the others go on coding: the join's
// copy runs beside the coding instead of after it, and no thread waits to
// hand chunks over.
class BufferCoder {
public:
    BufferCoder(std::string& out, const uint8_t* src, int64_t len, int64_t chunkSize, int64_t level,
                CompressedDataFormat format, int threads, bool finalBlocks)
        : out_(out),
          src_(src),
          len_(len),
          chunkSize_(chunkSize),
          // No input is still one empty chunk when the stream must end.
          chunks_(len == 0 ? (finalBlocks ? 1 : 0) : (len + chunkSize - 1) / chunkSize),
          level_(level),
          format_(format),
          threads_(static_cast<int>(std::min<int64_t>(threads, std::max<int64_t>(chunks_, 1)))),
          window_(threads_ > 1 ? static_cast<size_t>(threads_) * heldChunksPerCoder + 1 : 1),
          finalBlocks_(finalBlocks),
          ring_(window_) {
        progress_.checksum = emptyChecksum(format);
        // Kept until the room for the held chunks is made once.
        spare_.reserve(window_);
        room_ = out.data() + out.size();
        roomSize_ = out.capacity() - out.size();
    }

    // Codes and joins every chunk; raises what coding one raised.
    ChunkTotals run() {
        // The workers' scratch outlives them: freed after they are joined,
        // its pages are unmapped without interrupting the cores they ran on.
        std::deque<ChunkScratch> workerScratch;
        std::vector<std::thread> workers;
        ChunkScratch callerScratch;
        for (int i = 1; i < threads_; ++i) {
            ChunkScratch& scratch = workerScratch.emplace_back();
            try {
                workers.emplace_back([this, &scratch] { codeUntilDone(scratch); });
            } catch (const std::system_error&) {
                // Fewer workers, or none: the caller codes the rest.
                break;
            }
        }
        codeUntilDone(callerScratch);
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return error_ || joined_ == chunks_; });
        }
        for (std::thread& worker : workers) worker.join();
        if (error_) std::rethrow_exception(error_);
        return finishProgress(out_, progress_);
    }

private:
    void codeUntilDone(ChunkScratch& scratch) {
        try {
            while (codeNext(scratch)) {}
        } catch (const std::bad_alloc&) {
            // Nothing here may allocate: an exception leaving a worker
            // would end the process.
            fail(outOfMemoryException());
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = error;
        }
        changed_.notify_all();
    }

    // Codes the next chunk, once there is room to hold it, and joins what
    // it completes; false when no chunk is left or one failed.
    bool codeNext(ChunkScratch& scratch) {
        std::unique_ptr<ChunkSlot> slot;
        int64_t index = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return error_ || next_ == chunks_ || next_ < joined_ + static_cast<int64_t>(window_);
            });
            if (error_ || next_ == chunks_) return false;
            index = next_++;
            if (!spare_.empty()) {
                slot = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!slot) slot = std::make_unique<ChunkSlot>();
        static constexpr uint8_t none = 0;
        const int64_t start = index * chunkSize_;
        slot->data = len_ == 0 ? &none : src_ + start;
        slot->len = std::min(chunkSize_, len_ - start);
        codeChunk(*slot, scratch, level_, format_);
        prefaultRoomFor(*slot);
        std::unique_lock lock(mutex_);
        ring_[static_cast<size_t>(index) % window_] = std::move(slot);
        if (!joining_) joinCoded(lock);
        return true;
    }

    // Joins the oldest chunks while they are coded, the copy outside the
    // lock; one thread at a time, so that `out` has a single writer.
    void joinCoded(std::unique_lock<std::mutex>& lock) {
        joining_ = true;
        while (!error_ && joined_ < chunks_ && ring_[static_cast<size_t>(joined_) % window_]) {
            std::unique_ptr<ChunkSlot> slot = std::move(ring_[static_cast<size_t>(joined_) % window_]);
            const bool finalChunk = finalBlocks_ && joined_ == chunks_ - 1;
            lock.unlock();
            joinCounted(out_, progress_, format_, *slot, finalChunk);
            lock.lock();
            ++joined_;
            // Once no chunk is left to take, the memory goes back now, while
            // others still code, rather than all of it at the end.
            if (next_ < chunks_) spare_.push_back(std::move(slot));
            else {
                lock.unlock();
                slot.reset();
                lock.lock();
            }
            changed_.notify_all();
        }
        joining_ = false;
    }

    // The output's room is faulted in by the coding threads, each as much
    // as its chunk adds, so that the joins write it at memory speed. The
    // chunks claim it in the order they are coded: together about what the
    // joins fill, in whatever order they finish.
    void prefaultRoomFor(const ChunkSlot& slot) {
        const auto bytes = static_cast<size_t>(joinedBytesOf(slot));
        const size_t at = roomClaimed_.fetch_add(bytes, std::memory_order_relaxed);
        if (at < roomSize_) prefaultPages(room_ + at, std::min(bytes, roomSize_ - at));
    }

    std::string& out_;
    const uint8_t* src_;
    int64_t len_;
    int64_t chunkSize_;
    int64_t chunks_;
    int64_t level_;
    CompressedDataFormat format_;
    int threads_;
    size_t window_;
    bool finalBlocks_;
    const char* room_ = nullptr;
    size_t roomSize_ = 0;
    std::atomic<size_t> roomClaimed_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Coded chunks awaiting their join, at their index modulo the window.
    std::vector<std::unique_ptr<ChunkSlot>> ring_;
    std::vector<std::unique_ptr<ChunkSlot>> spare_;  // joined slots, their buffers kept for the next chunks
    int64_t next_ = 0;     // the next chunk to take
    int64_t joined_ = 0;   // chunks joined
    bool joining_ = false;
    std::exception_ptr error_;
    JoinProgress progress_;  // written only by the joining thread
};

// The stream of the caller's buffer: its chunks coded by up to `threads`
// threads and joined into `out`; the header when `container`.
ChunkTotals compressBuffer(std::string& out, const uint8_t* src, int64_t len, int64_t level,
                           CompressedDataFormat format, int threads, int64_t optimalLevel, bool container,
                           bool finalBlocks) {
    const int64_t size = checkCodingArguments(len, level, format, optimalLevel);
    if (container && format == dfGzip) appendGzipHeader(out);
    if (container && format == dfZlib) appendZlibHeader(out);
    // Room for the whole result once, so that it never moves: compressBound's,
    // within half a percent of the input. The room is not touched, but it
    // counts towards the heap's size, and a heap that grows past what the
    // allocator keeps is returned to the system after every call and faulted
    // in again by the next.
    out.reserve(out.size() + static_cast<size_t>(compressBoundOf(len, level, format)));
    adviseHugePages(out.data(), out.capacity());
    BufferCoder coder(out, src, len, size, optimalLevel != 0 ? optimalLevel : level, format, threads, finalBlocks);
    return coder.run();
}

}  // namespace

void compressChunksInto(std::string& out, const uint8_t* src, int64_t len, int64_t level,
                        CompressedDataFormat format, int threads, int64_t optimalLevel) {
    appendTrailer(out, format, compressBuffer(out, src, len, level, format, threads, optimalLevel, true, true));
}

ChunkTotals compressBlocksInto(std::string& out, const uint8_t* src, int64_t len, int64_t level,
                               CompressedDataFormat format, int threads, int64_t optimalLevel, bool finalBlocks) {
    return compressBuffer(out, src, len, level, format, threads, optimalLevel, false, finalBlocks);
}

std::string compressChunks(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat format,
                           int threads, int64_t optimalLevel) {
    std::string out;
    compressChunksInto(out, src, len, level, format, threads, optimalLevel);
    return out;
}

int64_t checkCodingArguments(int64_t len, int64_t level, CompressedDataFormat format, int64_t optimalLevel) {
    const LevelPolicy& policy = checkCompressArguments(len, level, format);
    if (optimalLevel == 0) return policy.chunkSize;
    if (optimalLevel < firstOptimalLevel || optimalLevel > lastOptimalLevel)
        raise(errors::invalidLevel, std::to_string(optimalLevel));
    return chunkSize;
}

}  // namespace brovik
