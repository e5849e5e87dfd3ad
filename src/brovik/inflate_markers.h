// Decoding from a block start found in the middle of a stream, whose 32 KiB
// window is not known yet. The output is 16-bit symbols: a byte, or a marker
// naming the byte at an offset in the unknown window, which a match that
// reaches before the start copies. Once 32 KiB of output in a row hold no
// marker, nothing later can reach one: the rest is decoded to plain bytes by
// the one decode function, with those 32 KiB as its history. When the
// window is known, the markers are replaced by its bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "brovik/inflate.h"

namespace brovik {

// Symbols below this are bytes; firstMarker + i names byte i of the window,
// the oldest first.
constexpr uint16_t firstMarker = 256;

// A buffer reserved once at the most a range may write, chunk after chunk:
// its pages are touched only as they are written, and never zero-filled.
template <class T>
struct ReservedBuffer {
    std::unique_ptr<T[]> data;
    int64_t size = 0;
    int64_t capacity = 0;
};

struct MarkedRange {
    ReservedBuffer<uint16_t> symbols;  // the output up to the switch to bytes
    // Empty before the switch; after it the 32 KiB of history it started
    // from (the last symbols, as bytes), then the rest of the output.
    ReservedBuffer<uint8_t> bytes;
    int64_t endBit = 0;
    bool finalBlock = false;
};

// The range's output length.
int64_t markedLength(const MarkedRange& range);

// Decodes the raw DEFLATE data in the `len` bytes at `src` from bit
// `startBit` until a block header begins at or after `stopBit` or the final
// block ends, into `range` (whose buffers are reused). Raises on anything
// one decoder of the stream from there would raise, on a distance reaching
// past the unknown window, and, as "Uncompressed data exceeds the size
// limit", on output past `outputBound`. With `knownStart`, raises too at a
// block header once that holds a start other than -1 and `startBit`: the
// range is then known to be decoded from a false start.
void inflateWithMarkers(const uint8_t* src, int64_t len, int64_t startBit, int64_t stopBit, int64_t outputBound,
                        InflateState& state, MarkedRange& range,
                        const std::atomic<int64_t>* knownStart = nullptr);

// Writes the symbols to `dst` as bytes, markers replaced from the
// `windowLength` bytes (at most 32 KiB) that end at `windowEnd`; raises
// "Invalid buffer, unable to uncompress" for a marker naming a byte before
// them, as a distance past the output does.
void replaceMarkers(std::span<const uint16_t> symbols, const uint8_t* windowEnd, int64_t windowLength, uint8_t* dst);

// Whether every marker among the symbols names one of the last
// `windowLength` bytes of the window, so that replaceMarkers cannot raise.
bool markersWithin(std::span<const uint16_t> symbols, int64_t windowLength);

inline std::span<const uint16_t> symbolsOf(const MarkedRange& range) {
    return {range.symbols.data.get(), static_cast<size_t>(range.symbols.size)};
}

}  // namespace brovik
