#include "brovik/inflate_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "brovik/adler32.h"
#include "brovik/crc.h"
#include "brovik/errors.h"
#include "brovik/inflate.h"

namespace brovik {

namespace {

// The room may reach the buffer's end, and never past the size limit.
int64_t roomEnd(const StreamState& state) {
    if (state.limit == noSizeLimit) return streamBufferSize;
    return std::min(streamBufferSize, state.limit - state.handedOut);
}

void handOut(StreamState& state, const uint8_t* data, int64_t len) {
    if (len <= 0) return;
    switch (state.checksum) {
        case RunningChecksum::crc32: state.checksumValue = crc32Running(state.checksumValue, data, len); break;
        case RunningChecksum::adler32: state.checksumValue = adler32Running(state.checksumValue, data, len); break;
        case RunningChecksum::none: break;
    }
    state.checkedLength += len;
    state.handedOut += len;
    if (!*state.sink) return;
    for (int64_t at = 0; at < len; at += streamPieceSize) {
        state.inSink = true;
        (*state.sink)(data + at, std::min(streamPieceSize, len - at));
        state.inSink = false;
    }
}

// The room hook, called whenever less than the room wanted is left:
// everything but the window goes to the sink and the window moves to the
// buffer's start. Afterwards the room is a whole piece, more than any symbol
// or stored block needs, unless the limit is nearer.
void slideWindow(OutputTarget& t, int64_t needed, int64_t) {
    auto& state = *static_cast<StreamState*>(t.owner);
    uint8_t* const buffer = state.buffer.get();
    const int64_t held = t.pos - buffer;
    const int64_t limitRoom = state.limit == noSizeLimit ? streamBufferSize : state.limit - state.handedOut - held;
    if (needed > limitRoom) raise(errors::sizeLimitExceeded);
    const int64_t kept = std::min(held, historyKept);
    // Close to the limit a slide gains nothing: the room stays what the
    // limit leaves, and the loops ask again at every symbol.
    if (std::min(streamBufferSize - kept, limitRoom) <= roomLeft(t)) return;
    handOut(state, buffer, held - kept);
    std::memmove(buffer, buffer + held - kept, static_cast<size_t>(kept));
    t.start = buffer;
    t.pos = buffer + kept;
    // handedOut now counts the bytes before the window's new place.
    t.end = buffer + roomEnd(state);
}

int64_t streamRoomLimit(const OutputTarget& t) {
    const auto& state = *static_cast<const StreamState*>(t.owner);
    if (state.limit == noSizeLimit) return std::numeric_limits<int64_t>::max();
    return state.limit - state.handedOut - (t.pos - state.buffer.get());
}

void startStreamMember(OutputTarget& t, RunningChecksum checksum) {
    auto& state = *static_cast<StreamState*>(t.owner);
    flushStream(t, state);
    state.checksum = checksum;
    state.checksumValue = checksum == RunningChecksum::adler32 ? 1 : 0;
    state.checkedLength = 0;
}

MemberTotals endStreamMember(OutputTarget& t) {
    auto& state = *static_cast<StreamState*>(t.owner);
    flushStream(t, state);
    return {state.checksumValue, state.checkedLength};
}

}  // namespace

OutputTarget streamTarget(StreamState& state) {
    if (!state.buffer) state.buffer = std::make_unique_for_overwrite<uint8_t[]>(streamBufferSize);
    uint8_t* const buffer = state.buffer.get();
    OutputTarget t{buffer, buffer, buffer + roomEnd(state), slideWindow, &state, startStreamMember, endStreamMember};
    t.roomLimit = streamRoomLimit;
    return t;
}

bool handOverDecoded(OutputTarget& out, const uint8_t* data, int64_t len) {
    if (out.makeRoom != slideWindow) return false;
    auto& state = *static_cast<StreamState*>(out.owner);
    const int64_t held = out.pos - state.buffer.get();
    if (state.limit != noSizeLimit && state.handedOut + held + len > state.limit) return false;
    flushStream(out, state);
    handOut(state, data, len);
    out.end = state.buffer.get() + roomEnd(state);
    return true;
}

void flushStream(OutputTarget& out, StreamState& state) {
    uint8_t* const buffer = state.buffer.get();
    handOut(state, buffer, out.pos - buffer);
    out.start = out.pos = buffer;
    out.end = buffer + roomEnd(state);
}

}  // namespace brovik
