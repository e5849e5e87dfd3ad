// Least-significant-bit-first access to byte buffers, as RFC 1951 packs its
// fields: BitReader for the decoder, BitWriter for the encoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "brovik/internal.h"

namespace brovik {

// Bits of bitBuffer at and above bitCount are either zero or the stream bits
// that belong there, so a lookup may peek past the valid bits. Past the end of
// the input bitCount goes negative and every further bit reads as zero.
struct BitReader {
    const uint8_t* src = nullptr;
    int64_t len = 0;
    int64_t pos = 0;
    uint64_t bitBuffer = 0;
    int64_t bitCount = 0;
    // More input follows these `len` bytes: the decoder then stops at a block
    // or symbol boundary near their end, where it still holds every bit the
    // next step may need, instead of reading past it.
    bool more = false;
};

inline BitReader makeBitReader(const uint8_t* src, int64_t len, int64_t start) {
    return BitReader{src, len, start, 0, 0};
}

// Valid bits in the buffer and unread input bits after them.
inline int64_t bitsLeft(const BitReader& reader) { return (reader.len - reader.pos) * 8 + reader.bitCount; }

// Bits consumed since the byte at index 0.
inline int64_t bitsConsumed(const BitReader& reader) { return reader.pos * 8 - reader.bitCount; }

// Loads as many whole bytes as fit above the valid bits.
inline void refill(BitReader& reader) {
    const int64_t room = (64 - reader.bitCount) >> 3;
    if (room <= 0) return;
    const int64_t left = reader.len - reader.pos;
    if (left >= 8) [[likely]] {
        // One unaligned load; the bytes beyond `room` land above the valid
        // bits and are exactly the stream bits that belong there.
        reader.bitBuffer |= load64(reader.src + reader.pos) << reader.bitCount;
        reader.pos += room;
        reader.bitCount += room * 8;
        return;
    }
    const int64_t n = std::min(room, left);
    if (n <= 0) return;
    uint64_t bytes = 0;
    for (int64_t i = 0; i < n; ++i) bytes |= uint64_t{reader.src[reader.pos + i]} << (8 * i);
    reader.bitBuffer |= bytes << reader.bitCount;
    reader.pos += n;
    reader.bitCount += n * 8;
}

inline void consumeBits(BitReader& reader, int64_t n) {
    reader.bitBuffer >>= n;
    reader.bitCount -= n;
}

// n from 1 to 16.
inline uint16_t readBits(BitReader& reader, int64_t n) {
    refill(reader);
    const auto value = static_cast<uint16_t>(reader.bitBuffer & ((uint64_t{1} << n) - 1));
    consumeBits(reader, n);
    return value;
}

void skipRemainingBitsInCurrentByte(BitReader& reader);

// Copies the next `count` input bytes to `dst`; the reader must stand on a byte
// boundary.
void readBytes(BitReader& reader, uint8_t* dst, int64_t count);

// Index of the first input byte after the last consumed bit, counting a partly
// consumed byte as consumed.
inline int64_t consumedEnd(const BitReader& reader) {
    return reader.pos - std::max<int64_t>(reader.bitCount, 0) / 8;
}

// The writer does not own the buffer: every operation takes the caller's
// `dst`, in which every bit from the current position on is zero.
struct BitWriter {
    int64_t bytePos = 0;
    int64_t bitPos = 0;
};

void growForBits(const BitWriter& writer, std::string& dst);

// Appends the low `numBits` (0 to 32) bits of `value` with one four-byte read
// and one eight-byte write.
inline void addBits(BitWriter& writer, std::string& dst, uint32_t value, int64_t numBits) {
    if (writer.bytePos + 7 >= static_cast<int64_t>(dst.size())) growForBits(writer, dst);
    const uint64_t bits = value & ((uint64_t{1} << numBits) - 1);
    auto* p = reinterpret_cast<uint8_t*>(dst.data()) + writer.bytePos;
    // Only the partial byte is read: the store defines the seven after it, so
    // a buffer reused without clearing needs just its first byte zeroed.
    store64(p, (bits << writer.bitPos) | *p);
    const int64_t total = writer.bitPos + numBits;
    writer.bytePos += total >> 3;
    writer.bitPos = total & 7;
}

void addBytes(BitWriter& writer, std::string& dst, const uint8_t* src, int64_t start, int64_t len);

void skipRemainingBitsInCurrentByte(BitWriter& writer);

// A stream handed out in whole bytes: `out` gets every complete byte at once,
// and the last bits that do not fill one wait in the tail.
struct BitTail {
    uint64_t bits = 0;
    int64_t count = 0;  // 0 to 7
};

// Appends the low `n` (0 to 32) bits of `value`.
inline void appendBits(std::string& out, BitTail& tail, uint64_t value, int64_t n) {
    tail.bits |= (value & ((uint64_t{1} << n) - 1)) << tail.count;
    tail.count += n;
    for (; tail.count >= 8; tail.count -= 8, tail.bits >>= 8) out.push_back(static_cast<char>(tail.bits));
}

// Pads the stream to a byte boundary with zero bits.
void finishBits(std::string& out, BitTail& tail);

}  // namespace brovik
