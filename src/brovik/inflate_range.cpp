/*
 * Decodes a range of raw DEFLATE data into one string that begins with the window, then cuts that
 * string into the output and the next window. The reader is placed at the start bit before
 * inflateUntil runs. The resulting endBit and window serve as the next call's startBit and window.
 */
#include "brovik/inflate_range.h"

#include <algorithm>

#include "brovik/inflate.h"

namespace brovik {

BitReader bitReaderAt(const uint8_t* src, int64_t len, int64_t bit) {
    BitReader reader = makeBitReader(src, len, bit / 8);
    // Bit 19, for example, starts at byte 2 and drops 3 bits.
    if (bit % 8 != 0) {
        refill(reader);
        consumeBits(reader, bit % 8);
    }
    return reader;
}

DecodedRange inflateRange(const uint8_t* src, int64_t len, int64_t startBit, int64_t stopBit, std::string_view window,
                          int64_t outputLimit) {
    if (static_cast<int64_t>(window.size()) > historyKept) window.remove_prefix(window.size() - historyKept);
    const auto kept = static_cast<int64_t>(window.size());
    // The window and the output in one buffer, so that matches reach back
    // across the range's start as they do in one decoding.
    std::string buffer(window);
    StringOutput owner{.str = &buffer, .base = kept, .limit = outputLimit, .inputBound = decodedSizeBound(len - startBit / 8)};
    OutputTarget out = stringTarget(owner, 0);
    out.start = reinterpret_cast<uint8_t*>(buffer.data());
    InflateState state;
    startInflate(state, DecoderPath::fast);
    BitReader reader = bitReaderAt(src, len, startBit);
    DecodedRange range;
    range.finalBlock = inflateUntil(state, out, reader, stopBit);
    range.endBit = bitsConsumed(reader);
    finishString(out, owner);
    range.output.assign(buffer, static_cast<size_t>(kept));
    // Taken from window and output together, so a short output still leaves full history: 32768
    // window bytes plus 1000 new ones keep the bytes from index 1000 on.
    const size_t tail = std::min(buffer.size(), static_cast<size_t>(historyKept));
    range.window.assign(buffer, buffer.size() - tail);
    return range;
}

}  // namespace brovik
