#include "brovik/output.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "brovik.h"
#include "brovik/adler32.h"
#include "brovik/common.h"
#include "brovik/crc.h"
#include "brovik/errors.h"
#include "brovik/memory.h"

namespace brovik {

namespace {

// The fill steps of a large result: small enough that std::string's
// zero-fill of a step is still in cache when the decoder overwrites it. The
// first is small too, so that a short message fills little it never uses
// (4 KiB cost a 100-byte message a third of its instructions).
constexpr int64_t maxFillStep = int64_t{256} << 10;
constexpr int64_t minFillStep = 1024;

uint8_t* bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
uint8_t* bytes(std::vector<uint8_t>& v) { return v.data(); }

// The buffer length the output may reach.
template <class Buffer>
int64_t lengthCeiling(const GrowingOutput<Buffer>& owner) {
    constexpr int64_t unbounded = std::numeric_limits<int64_t>::max();
    if (owner.limit == noSizeLimit || owner.limit > unbounded - owner.base) return unbounded;
    return owner.base + owner.limit;
}

// The one capacity a limited result takes once it is past doubling.
template <class Buffer>
int64_t limitedCapacity(const GrowingOutput<Buffer>& owner) {
    const int64_t ceiling = lengthCeiling(owner);
    return owner.inputBound > ceiling - owner.base ? ceiling : owner.base + owner.inputBound;
}

template <class Buffer>
bool limitedPastDoubling(const GrowingOutput<Buffer>& owner, int64_t capacity) {
    return owner.limit != noSizeLimit && capacity > limitedDoublingCapacity;
}

template <class Buffer>
void adviseHugePages(Buffer& s) {
    if (s.capacity() >= 2 * hugePageSize) brovik::adviseHugePages(s.data(), s.capacity());
}

template <class Buffer>
void reserveAdvised(Buffer& s, int64_t capacity) {
    if (capacity <= static_cast<int64_t>(s.capacity())) return;
    s.reserve(static_cast<size_t>(capacity));
    adviseHugePages(s);
}

// Asked for less than twice its capacity, std::string doubles it anyway; a
// fresh buffer takes what it is asked for, so that the size limit also caps
// the allocation. The first `kept` bytes come along.
template <class Buffer>
void reserveExactly(Buffer& s, int64_t capacity, int64_t kept) {
    Buffer grown;
    grown.reserve(static_cast<size_t>(capacity));
    adviseHugePages(grown);
    grown.insert(grown.end(), s.begin(), s.begin() + kept);
    s.swap(grown);
}

// Capacity doubles, so the bytes written are copied a bounded number of
// times; the length follows the write position step by step. The capacity
// reserved for an expected size is not grown for `wanted` while it holds
// `needed`: that growth would copy the whole output just before its end.
template <class Buffer>
void growBuffer(OutputTarget& t, int64_t needed, int64_t wanted) {
    auto& owner = *static_cast<GrowingOutput<Buffer>*>(t.owner);
    Buffer& s = *owner.str;
    uint8_t* const data = bytes(s);
    const int64_t startOffset = t.start - data;
    const int64_t written = t.pos - data;
    // The target's end never passes the limit, so a symbol that would pass it
    // always comes here.
    const int64_t ceiling = lengthCeiling(owner);
    if (written + needed > ceiling) raise(errors::sizeLimitExceeded);
    const auto capacity = static_cast<int64_t>(s.capacity());
    const int64_t step = std::clamp(written, minFillStep, maxFillStep);
    int64_t size = std::min(written + std::max({needed, wanted, step}), ceiling);
    if (size > capacity) {
        const int64_t grown = std::max({size, 2 * capacity, owner.estimate});
        if (capacity <= owner.reserved && written + needed <= capacity)
            size = std::min(capacity, ceiling);
        else if (written + std::max(needed, wanted) <= capacity)
            size = capacity;  // the fill step alone never doubles the buffer
        else if (limitedPastDoubling(owner, grown))
            reserveExactly(s, std::max(size, limitedCapacity(owner)), written);
        else if (grown > ceiling)
            reserveExactly(s, ceiling, written);
        else
            reserveAdvised(s, grown);
    }
    s.resize(static_cast<size_t>(size));
    uint8_t* const moved = bytes(s);
    t.start = moved + startOffset;
    t.pos = moved + written;
    t.end = moved + size;
}

template <class Buffer>
int64_t growingRoomLimit(const OutputTarget& t) {
    const auto& owner = *static_cast<const GrowingOutput<Buffer>*>(t.owner);
    const int64_t ceiling = lengthCeiling(owner);
    return ceiling == std::numeric_limits<int64_t>::max() ? ceiling : ceiling - (t.pos - bytes(*owner.str));
}

// What is left of the caller's buffer is all the room there is.
void keepFixedBuffer(OutputTarget& t, int64_t needed, int64_t) {
    if (roomLeft(t) < needed) raise(errors::outputTooSmall);
}

void keepLimitedFixedBuffer(OutputTarget& t, int64_t needed, int64_t) {
    if (roomLeft(t) < needed) raise(errors::sizeLimitExceeded);
}

template <class Buffer>
OutputTarget growingTarget(GrowingOutput<Buffer>& owner, int64_t expected, int64_t estimate) {
    Buffer& s = *owner.str;
    const int64_t ceiling = lengthCeiling(owner);
    if (expected <= 0 && estimate > 0) owner.estimate = owner.base + estimate;
    if (expected > 0) {
        int64_t capacity = std::min(owner.base + expected + fastOutputRoom, ceiling);
        // A size field may lie: a limited result takes its one large block
        // at once rather than grow from a wrong guess.
        if (limitedPastDoubling(owner, capacity)) capacity = limitedCapacity(owner);
        reserveAdvised(s, capacity);
        owner.reserved = static_cast<int64_t>(s.capacity());
    }
    uint8_t* const data = bytes(s);
    // The length the buffer comes with is room already there, up to the limit.
    const int64_t room = std::clamp<int64_t>(static_cast<int64_t>(s.size()), owner.base, std::max(owner.base, ceiling));
    OutputTarget t{data + owner.base, data + owner.base, data + room, growBuffer<Buffer>, &owner};
    t.roomLimit = growingRoomLimit<Buffer>;
    return t;
}

template <class Buffer>
void finishBuffer(const OutputTarget& t, GrowingOutput<Buffer>& owner) {
    owner.str->resize(static_cast<size_t>(t.pos - bytes(*owner.str)));
}

}  // namespace

void startMember(OutputTarget& t, RunningChecksum checksum) {
    if (t.startMember != nullptr) return t.startMember(t, checksum);
    t.start = t.pos;
    t.checksum = checksum;
}

MemberTotals endMember(OutputTarget& t) {
    if (t.endMember != nullptr) return t.endMember(t);
    const int64_t length = historyLength(t);
    switch (t.checksum) {
        case RunningChecksum::crc32: return {crc32Running(0, t.start, length), length};
        case RunningChecksum::adler32: return {adler32Running(1, t.start, length), length};
        case RunningChecksum::none: break;
    }
    return {0, length};
}

void appendBytes(OutputTarget& t, const uint8_t* data, int64_t n) {
    while (n > 0) {
        const int64_t step = std::min(n, streamPieceSize);
        ensureRoom(t, step, n);
        std::memcpy(t.pos, data, static_cast<size_t>(step));
        t.pos += step;
        data += step;
        n -= step;
    }
}

OutputTarget stringTarget(StringOutput& owner, int64_t expected, int64_t estimate) {
    return growingTarget(owner, expected, estimate);
}

OutputTarget vectorTarget(VectorOutput& owner, int64_t expected, int64_t estimate) {
    return growingTarget(owner, expected, estimate);
}

void finishString(const OutputTarget& t, StringOutput& owner) { finishBuffer(t, owner); }

void finishVector(const OutputTarget& t, VectorOutput& owner) { finishBuffer(t, owner); }

OutputTarget fixedTarget(uint8_t* dst, int64_t capacity, int64_t limit) {
    OutputTarget t{dst, dst, dst + capacity, keepFixedBuffer};
    if (limit != noSizeLimit && limit <= capacity) {
        t.end = dst + limit;
        t.makeRoom = keepLimitedFixedBuffer;
    }
    t.roomFixed = true;
    return t;
}

}  // namespace brovik
