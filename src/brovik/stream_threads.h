// Decoding one DEFLATE stream (a gzip member's body, a zlib stream, raw
// data) on several threads. The input is cut into chunks; each chunk after
// the first is decoded by a worker from the first block start the block
// finder accepts in it, without the window (inflate_markers.h), to the first
// block boundary at or after the next chunk's start. Once the chunk before
// it has ended, a worker starts where that one ended instead, or gives up
// a chunk that one ran past: large blocks leave no chunk searched through.
// The first chunk starts where the stream stands, with its window. Each
// chunk is joined to the one before it only where that one ended, from the
// last 32 KiB it handed over, and written in parts by whichever thread is
// free, the joining one too, straight into the caller's buffer where that
// never moves.
// Whatever a worker could not decode cleanly (a false start, a fault, output
// past its bound, memory) is decoded again by the joiner from the last known
// block boundary straight into the caller's target, so the bytes, the first
// error in stream order and what a sink received before it are those of one
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "brovik/bitstreams.h"
#include "brovik/inflate.h"
#include "brovik/member_pool.h"
#include "brovik/output.h"

namespace brovik {

// Chunks and worker states of a stream decoded on threads, kept from one
// call to the next by a caller-held pool, so that a later call writes into
// pages an earlier one already touched.
struct KeptStreamChunks;
struct KeptStreamChunksDeleter {
    void operator()(KeptStreamChunks* kept) const;
};
using KeptStreamChunksPtr = std::unique_ptr<KeptStreamChunks, KeptStreamChunksDeleter>;

// What a stream's body decoding on threads needs besides the stream.
struct StreamThreads {
    int threads = 1;
    MemberRunSizes sizes;
    KeptStreamChunksPtr* kept = nullptr;  // null: the chunks live for the call
};

// Decodes the stream at the reader's position, a block start, to the end
// of its final block as inflateSome does with the whole input at hand, and
// returns true. Streams shorter than a few chunks are decoded on the calling
// thread.
bool inflateOnThreads(const StreamThreads& threads, InflateState& state, OutputTarget& out, BitReader& reader);

}  // namespace brovik
