// Chunks coded on their own, by a bounded set of worker threads, and joined
// in order into one stream: the same bytes as the single-threaded writer for
// any number of threads and any cut of the input into pieces.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brovik/bitstreams.h"
#include "brovik/common.h"
#include "brovik/errors.h"
#include "brovik/tokens.h"
#include "brovik/memory.h"
#include "brovik/optimal.h"

namespace brovik {

// Threads asked for (0: every hardware thread), at most the machine's
// hardware threads: more would only hold more chunks in memory. Raises
// "Invalid thread count" when negative.
int resolveThreadCount(int threads);

// The machine's hardware threads, at least 1.
int hardwareThreads();

// The bytes the container adds around the DEFLATE stream, header and trailer.
int64_t containerOverhead(CompressedDataFormat format);

// One chunk as a worker leaves it. A Huffman chunk is one block written from
// bit 0 with BFINAL clear (the joiner sets it, since only then is it known
// whether more input follows); a stored chunk is written by the joiner from
// the input, at whatever bit position it lands.
struct CodedChunk {
    bool stored = false;
    std::string bits;  // the block; its size is working room, never shrunk
    int64_t bitLength = 0;
    int64_t lastBlockBit = 0;  // where the last block, whose BFINAL the joiner sets, begins
    uint32_t checksum = 0;  // the container's checksum of the chunk's bytes
};

// A chunk from its handing over until it is joined, with its coded block.
struct ChunkSlot {
    const uint8_t* data = nullptr;
    int64_t len = 0;
    HugePageBytes input;     // the streaming compressor's copy of its input
    CodedChunk coded;
    bool done = false;
    std::exception_ptr error;
};

// The working memory that coding a chunk needs and that is free again once
// its block is written: one per coding thread, reused chunk after chunk, so
// that a thread faults its pages in once per call rather than once per chunk.
struct ChunkScratch {
    std::vector<uint16_t> tokens;
    SymbolCounts counts;
    OptimalScratch optimal;
};

// Tokens, store test and block of one chunk, and its checksum.
void codeChunk(ChunkSlot& slot, ChunkScratch& scratch, int64_t level, CompressedDataFormat format);

// Appends the chunk's blocks to `out` after the bits in `tail`.
void joinChunk(std::string& out, BitTail& tail, ChunkSlot& slot, bool finalChunk);

// What a chunk stream's blocks came to, besides their bytes.
struct ChunkTotals {
    int64_t bitLength = 0;       // of the blocks, from the first block's first bit
    int64_t firstStoredBit = -1; // where the first stored block begins; -1 when there is none
    uint32_t checksum = 0;       // the container's checksum of the input
    int64_t length = 0;          // input bytes
};

// What the joins of a stream's chunks have come to so far.
struct JoinProgress {
    BitTail tail{0, 0};
    int64_t bytesJoined = 0;     // bytes the joins appended, wherever the output was
    int64_t firstStoredBit = -1; // where the first stored block begins; -1 while there is none
    uint32_t checksum = 0;       // the container's checksum of the chunks joined
    int64_t length = 0;          // their input bytes
};

// Joins the chunk after those counted in `progress`, and counts it.
void joinCounted(std::string& out, JoinProgress& progress, CompressedDataFormat format, ChunkSlot& slot,
                 bool finalChunk);

// The checksum of the container's format of A followed by B.
uint32_t combineChecksums(CompressedDataFormat format, uint32_t first, uint32_t second, int64_t secondLen);

// Up to `threads` workers that code slots handed to them; with one thread,
// or when no thread can be started, the caller's thread codes the slot when
// it is handed over. The destructor stops and joins every worker.
class ChunkWorkers {
public:
    ChunkWorkers(int64_t level, CompressedDataFormat format, int threads);
    ~ChunkWorkers();
    ChunkWorkers(const ChunkWorkers&) = delete;
    ChunkWorkers& operator=(const ChunkWorkers&) = delete;

    void start(ChunkSlot& slot);
    // Codes the slot on the caller's thread.
    void runHere(ChunkSlot& slot);
    // Waits until the slot is coded; raises what coding it raised.
    void wait(ChunkSlot& slot);
    bool isDone(ChunkSlot& slot);

private:
    void work(ChunkScratch& scratch);

    int64_t level_;
    ChunkScratch callerScratch_;  // for the chunks coded on the caller's thread
    CompressedDataFormat format_;
    int threads_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<ChunkSlot*> queue_;
    bool stopping_ = false;
    // The workers' scratch outlives them: freed after they are joined, its
    // pages are unmapped without interrupting the cores they ran on.
    std::deque<ChunkScratch> workerScratch_;
    std::vector<std::thread> workers_;
};

// Chunks held per worker. Chunks are joined in order, and one chunk can take
// several times as long as its neighbours (Silesia's at level 1 differ
// threefold): with a single chunk per worker, the workers that finish behind
// a slow one find nothing handed over, since the caller waits to join it
// before it can hand over the next. Two let the others run that far ahead.
constexpr int slotsPerWorker = 2;

// The container stream: header, chunks in order, trailer. The caller hands
// in chunks; at most `threads` x `slotsPerThread` + 1 are held at once (one
// when single-threaded: the one more keeps every worker busy while the
// caller fills or joins one), the oldest joined to the output as soon as
// room is needed or, when it is done, once its successor exists.
class ChunkStream {
public:
    // A near-optimal level (10 to 12; 0 for none) replaces `level`, which
    // must still be a valid one.
    // Without `container`, neither header nor trailer is written: the
    // blocks of a part of a larger input, ended by finishBlocks.
    ChunkStream(int64_t level, CompressedDataFormat format, int threads, int slotsPerThread = slotsPerWorker,
                int64_t optimalLevel = 0, bool container = true);

    int64_t chunkSize() const { return chunkSize_; }
    // The slot for the next chunk, joining the oldest when every slot is
    // taken (those all have successors then). Must be followed by submit.
    ChunkSlot& nextSlot(std::string& out);
    // Hands the chunk to the workers; the input ending with a chunk that has
    // nothing left to overlap with is coded on the caller's thread.
    void submit(ChunkSlot& slot, const uint8_t* data, int64_t len, bool lastChunk);
    // Joins the chunks that are coded and followed by another, without
    // waiting for any.
    void joinFinished(std::string& out);
    // Joins every chunk (an empty one first when there was no input) and
    // appends the trailer.
    void finish(std::string& out);
    // Joins every chunk, the last with its final bit only when `finalBlocks`
    // (and an empty one first when there was no input then), pads the last
    // byte with zero bits, and returns the totals.
    ChunkTotals finishBlocks(std::string& out, bool finalBlocks);
private:
    void joinOldest(std::string& out, bool finalChunk);
    void ensureHeader(std::string& out);

    CompressedDataFormat format_;
    int64_t chunkSize_;
    // Before the workers, so that they are stopped before the slots go.
    std::vector<std::unique_ptr<ChunkSlot>> slots_;
    std::vector<std::unique_ptr<ChunkSlot>> spare_;  // joined slots, their buffers kept for the next chunks
    ChunkWorkers workers_;
    size_t oldest_ = 0;
    size_t used_ = 0;
    size_t submitted_ = 0;  // of the used slots, those handed to the workers
    JoinProgress progress_;
    bool anyChunk_ = false;
    bool headerWritten_ = false;
    bool inputEnded_ = false;  // the last chunk is handed over
    bool container_;
};

// The blocks of `len` bytes at `src` as ChunkStream writes them without a
// container, coded by up to `threads` threads; `finalBlocks` as in
// finishBlocks.
ChunkTotals compressBlocksInto(std::string& out, const uint8_t* src, int64_t len, int64_t level,
                               CompressedDataFormat format, int threads, int64_t optimalLevel, bool finalBlocks);

// Appends `bitLength` bits at `src`, whose bits past them are zero, after the
// bits in `tail`.
void joinBits(std::string& out, BitTail& tail, const uint8_t* src, int64_t bitLength);

// The container stream of the caller's buffer, its chunks coded by up to
// `threads` threads (on the caller's with one), appended to `out`.
// A near-optimal level (10 to 12; 0 for none) replaces `level`, as in
// ChunkStream.
void compressChunksInto(std::string& out, const uint8_t* src, int64_t len, int64_t level,
                        CompressedDataFormat format, int threads, int64_t optimalLevel = 0);
std::string compressChunks(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat format,
                           int threads, int64_t optimalLevel = 0);

// Raises what compress raises for a bad format, length or level, then
// "Invalid compression level N" for a near-optimal level other than 0 and 10
// to 12; returns the chunk size the two give.
int64_t checkCodingArguments(int64_t len, int64_t level, CompressedDataFormat format, int64_t optimalLevel);

}  // namespace brovik
