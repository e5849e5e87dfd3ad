// Decoding a gzip stream of many members on several threads. A member
// needs no window from the one before it, so runs of members are decoded by
// a bounded pool of workers, each into its own buffer, and joined in stream
// order into the caller's target. A member start found by scanning is only
// a candidate: a run is taken only when the run before it ended exactly
// where it begins. Whatever a worker could not decode cleanly (a fault, a
// false start, output past its bound, memory) is decoded again by the
// joining thread straight into the caller's target, so the bytes, the error
// raised first in stream order and what a sink received before it are those
// of one thread.
#pragma once

#include <cstdint>

#include "brovik.h"

#include "brovik/common.h"
#include "brovik/inflate.h"
#include "brovik/output.h"

namespace brovik {

// The sizes that cut a stream into runs. Only tests change them, to reach
// the joining logic with small inputs.
struct MemberRunSizes {
    // A run starts at the first candidate member start at least this many
    // input bytes after the previous run's start.
    int64_t runInput = int64_t{512} << 10;
    // A run whose output passes this (a bomb) is decoded by the joiner.
    int64_t runOutputBound = int64_t{32} << 20;
    // Runs decoded or waiting to be joined, per thread: what bounds memory.
    // The chunks of one stream are one per thread and this many more, so
    // that a chunk's buffers are reused by a later chunk within the call.
    int64_t runsPerThread = 2;
    // One DEFLATE stream is cut into chunks of this much input, each but
    // the first decoded from a block start found in its first bytes; a
    // chunk whose output passes the bound is decoded by the joiner.
    int64_t streamChunkInput = int64_t{4} << 20;
    int64_t streamChunkOutputBound = int64_t{64} << 20;
    // A joined chunk's output is written in parts of this much by as many
    // workers, so that a chunk of highly compressed data holds up no other.
    int64_t streamWritePart = int64_t{2} << 20;
};

// The threads a decoding uses: 0 is every hardware thread, more than the
// machine has are capped to it; raises "Invalid thread count" when negative.
int decodeThreadCount(int threads);
// The options' pool's threads when they have one, else as above.
int decodeThreadCount(const UncompressOptions& options);

// Workers kept across calls (behind DecodePool); every call that uses one
// has it to itself and leaves it idle.
class MemberPool;

// The options' pool, or null.
MemberPool* sharedPool(const UncompressOptions& options);

// Decodes the whole input as readContainer over it from byte 0 without more
// input to come, on up to `threads` threads, and returns the index after
// the stream. `ceiling` is the output the target takes before it raises (a
// size limit or a fixed buffer's capacity; noSizeLimit for none). Only a
// gzip stream of several members long enough for more than one run starts
// threads; every other input is read on the calling thread. The members are
// decoded on `shared` when given (its threads), else on a pool of the call's own.
int64_t readWholeOnThreads(OutputTarget& out, int64_t ceiling, const uint8_t* src, int64_t len,
                           CompressedDataFormat format, bool singleMember, DecoderPath path, int threads,
                           const MemberRunSizes& sizes = {}, MemberPool* shared = nullptr);

// The first byte at or after `from` where a gzip member may start, or `len`.
int64_t nextMemberCandidate(const uint8_t* src, int64_t len, int64_t from);

}  // namespace brovik
