// Where the decoder writes: a linear buffer that an owner (a growing result,
// the caller's fixed buffer, a streaming window) keeps room in through one
// hook, so that the decoding loops never know which owner they serve.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brovik {

struct OutputTarget;

// Makes at least `needed` bytes of room at `pos` (end - pos >= needed), and
// `wanted` (never less than `needed`) when the owner can; raises when
// `needed` is out of reach. A hook may
// - grow the buffer, moving it: start, pos and end all change, and the bytes
//   in [start, pos) keep their offsets from start;
// - raise, as a fixed buffer that is full does;
// - hand bytes before pos to a consumer and slide the window down, keeping at
//   least `historyKept` bytes before pos: pos moves back, and [start, pos)
//   stays exactly the history that matches may reach.
// The loops keep pointers in registers and reload all three after a call.
using RoomHook = void (*)(OutputTarget& target, int64_t needed, int64_t wanted);

// The checksum a container verifies over a member's output.
enum class RunningChecksum : uint8_t { none, crc32, adler32 };

struct MemberTotals {
    uint32_t checksum;
    int64_t length;
};

// A container member's output is checked by the target's owner, which sees
// the bytes: a buffer over all of them at the member's end, a stream over
// the pieces it hands out. Start: the member's first byte comes next, with
// no history before it. End: the checksum and length of its bytes.
using MemberStartHook = void (*)(OutputTarget& target, RunningChecksum checksum);
using MemberEndHook = MemberTotals (*)(OutputTarget& target);

// The most bytes past pos the owner takes before it raises for its own limit
// (a size limit, a fixed capacity), however it makes the room; asking never
// hands bytes on.
using RoomLimitHook = int64_t (*)(const OutputTarget& target);

struct OutputTarget {
    uint8_t* start = nullptr;  // the oldest byte a match may reach
    uint8_t* pos = nullptr;    // where the next byte goes; [start, pos) is the history
    uint8_t* end = nullptr;    // nothing is ever written at or past end
    RoomHook makeRoom = nullptr;
    void* owner = nullptr;     // the hooks' own state
    // Null for an owner that holds the whole output in one buffer.
    MemberStartHook startMember = nullptr;
    MemberEndHook endMember = nullptr;
    RunningChecksum checksum = RunningChecksum::none;  // of the member, for a whole buffer
    // The caller's buffer: its room is all there is, so the owner is asked
    // only when a step lacks the bytes it needs, never for room to spare.
    bool roomFixed = false;
    RoomLimitHook roomLimit = nullptr;  // null: the room left is all there is
};

void startMember(OutputTarget& t, RunningChecksum checksum);
MemberTotals endMember(OutputTarget& t);

// The largest distance a DEFLATE match can have; a sliding owner keeps this
// much history so that the distance test against pos - start stays exact.
constexpr int64_t historyKept = 32768;

// Room the fast loop wants ahead of pos before it decodes a symbol: the
// longest match (258), the literals of one pass and the whole words a copy
// may write beyond its end. It runs only while this much is there, writes
// whole words up to end but never past it, and leaves the rest of the output
// to the generic loop, which asks for exactly the bytes of each symbol.
constexpr int64_t fastOutputRoom = 320;

// A size limit of -1 is none.
constexpr int64_t noSizeLimit = -1;

// A length code of 258 bytes takes at least two bits: 1032 bytes per input
// byte is the most any DEFLATE data can expand to.
constexpr int64_t maxExpansion = 1032;

// With a size limit a result grows by doubling only up to this capacity; past
// it the buffer is reserved once at its ceiling, so that growth never holds
// an old block beside a new one of nearly the limit.
constexpr int64_t limitedDoublingCapacity = int64_t{1} << 20;

inline int64_t roomLeft(const OutputTarget& t) { return t.end - t.pos; }
inline int64_t historyLength(const OutputTarget& t) { return t.pos - t.start; }
inline int64_t roomBeforeLimit(const OutputTarget& t) { return t.roomLimit != nullptr ? t.roomLimit(t) : roomLeft(t); }

// Asks the owner for room only when the target lacks `wanted`.
inline void ensureRoom(OutputTarget& t, int64_t needed, int64_t wanted) {
    if (roomLeft(t) < wanted && (!t.roomFixed || roomLeft(t) < needed)) t.makeRoom(t, needed, wanted);
}

// Writes `n` bytes at the write position, in steps a sliding owner has room
// for.
void appendBytes(OutputTarget& t, const uint8_t* data, int64_t n);

// A growing std::string (or std::vector<uint8_t>) as the target: room grows
// geometrically, in steps that stay close to the write position so that the
// zero-fill the container imposes is made in cache just before the decoder
// overwrites it. The target starts at byte `base` of the buffer (a gzip
// member after the members before it). `expected` (0 if unknown) is the size
// the caller expects, reserved up front but only filled as output comes; an
// `estimate` is reserved when the first output comes, so that an input
// failing its header allocates nothing. With a `limit` the buffer never holds
// more than that many bytes from `base` on: a symbol that would pass it
// raises "Uncompressed data exceeds the size limit", and past
// limitedDoublingCapacity the buffer is reserved once, at the smaller of the
// limit and `inputBound`, the most the input can decode to.
template <class Buffer>
struct GrowingOutput {
    Buffer* str;
    int64_t base;
    int64_t reserved = 0;  // the capacity reserved for the expected size
    int64_t estimate = 0;  // reserved at the first growth, grown past freely
    int64_t limit = noSizeLimit;
    int64_t inputBound = std::numeric_limits<int64_t>::max();
};

// The most `len` bytes of DEFLATE data can decode to, with the room a growth
// step may ask for beyond the output: a bound for GrowingOutput::inputBound.
inline int64_t decodedSizeBound(int64_t len) {
    constexpr int64_t stepRoom = int64_t{1} << 20;
    // `len` is never negative: the entry points refuse that first.
    return len > (std::numeric_limits<int64_t>::max() - stepRoom) / maxExpansion
               ? std::numeric_limits<int64_t>::max()
               : len * maxExpansion + stepRoom;
}

using StringOutput = GrowingOutput<std::string>;
using VectorOutput = GrowingOutput<std::vector<uint8_t>>;

OutputTarget stringTarget(StringOutput& owner, int64_t expected, int64_t estimate = 0);
OutputTarget vectorTarget(VectorOutput& owner, int64_t expected, int64_t estimate = 0);

// Sets the buffer's length to the end of what was written.
void finishString(const OutputTarget& t, StringOutput& owner);
void finishVector(const OutputTarget& t, VectorOutput& owner);

// The caller's buffer of `capacity` bytes as the target: nothing is
// allocated, nothing written past capacity, and a symbol that does not fit
// raises "Output buffer too small". With a `limit` not above the capacity
// the target ends at the limit and raises "Uncompressed data exceeds the
// size limit" instead.
OutputTarget fixedTarget(uint8_t* dst, int64_t capacity, int64_t limit = noSizeLimit);

}  // namespace brovik
