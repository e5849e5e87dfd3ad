// The decoder's state for streaming: an output target over one fixed buffer
// that holds the 32 KiB window and one piece of output. When the room runs
// out, everything but the window goes to the caller's sink and the window
// slides down, so memory stays the same whatever the output size.
#pragma once

#include <cstdint>
#include <memory>

#include "brovik.h"
#include "brovik/output.h"

namespace brovik {

// The buffer: the window matches may reach, then room for one piece. The
// piece also takes a whole stored block (65535 bytes) with the fast loop's
// margin, which is what makes a slide always enough.
constexpr int64_t streamBufferSize = historyKept + streamPieceSize;
static_assert(streamPieceSize >= 65535 + fastOutputRoom);

// The checksum a container verifies, kept running over the pieces handed out.
enum class RunningChecksum : uint8_t { none, crc32, adler32 };

struct StreamState {
    const OutputSink* sink = nullptr;  // an empty sink: the output is only verified
    int64_t limit = noSizeLimit;
    std::unique_ptr<uint8_t[]> buffer;
    int64_t handedOut = 0;  // output bytes before the buffer's first byte, all with the sink
    RunningChecksum checksum = RunningChecksum::none;
    uint32_t checksumValue = 0;  // over the bytes handed out since startChecked
    int64_t checkedLength = 0;
    bool inSink = false;  // true while the sink runs: what it throws is its own and passes unchanged
};

// A target at the write position, history empty: a new stream or gzip member.
// Allocates the buffer the first time.
OutputTarget streamTarget(StreamState& state);

// Starts `checksum` afresh for the output that follows.
void startChecked(StreamState& state, RunningChecksum checksum);

// Hands everything the target holds to the sink and leaves it empty, with
// no history: at the end of a stream or gzip member, before its checksum is
// compared.
void flushStream(OutputTarget& out, StreamState& state);

// inflate into the stream's target. When the data turns out bad, what was
// decoded before the fault still goes to the sink, as gzip writes it, and
// then the error passes on.
int64_t inflateStreamed(OutputTarget& out, StreamState& state, const uint8_t* src, int64_t len, int64_t pos);

}  // namespace brovik
