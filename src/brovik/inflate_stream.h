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

// A target at the write position, history empty, whose members keep their
// checksums running over the pieces handed out. Allocates the buffer the
// first time.
OutputTarget streamTarget(StreamState& state);

// Hands everything the target holds to the sink and leaves it empty, with
// no history: at the end of a stream or member, before its checksum is
// compared.
void flushStream(OutputTarget& out, StreamState& state);

// Hands `len` bytes already decoded and checked elsewhere to the sink as
// they are, after everything the target holds, rather than copying them
// through its buffer; the target is left empty, with no history. False,
// with nothing done, for a target that is not a stream's or whose limit the
// bytes would pass.
bool handOverDecoded(OutputTarget& out, const uint8_t* data, int64_t len);

// Runs `decode` on the stream's target. When it fails, what was decoded
// before the fault still goes to the sink, as gzip writes it, and then the
// error passes on; an error the sink raises passes on as it is.
template <class Decode>
auto handingOverOnError(OutputTarget& out, StreamState& state, Decode decode) {
    try {
        return decode();
    } catch (const BrovikError&) {
        if (!state.inSink) flushStream(out, state);
        throw;
    }
}

}  // namespace brovik
