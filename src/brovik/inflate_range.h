// Decoding one range of a raw DEFLATE stream whose start is known, so that
// several decoders (threads of one process, or processes on several
// machines) can each take a part of one stream and hand it on: a range
// starts at a block boundary with the output before it as its window and
// stops at the first block boundary at or after a given bit, where the next
// range starts with the last 32 KiB of output as its window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brovik/bitstreams.h"
#include "brovik/inflate.h"
#include "brovik/output.h"

namespace brovik {

struct DecodedRange {
    std::string output;       // the bytes the range decodes to
    std::string window;       // the last 32 KiB (or fewer) of the window followed by the output
    int64_t endBit = 0;       // a block start at or after the stop bit, or the bit after the final block
    bool finalBlock = false;  // the stream's final block ended the range
};

// Decodes (noStopBit: to the end of the final block) the raw DEFLATE data in the `len` bytes at `src` from bit
// `startBit` (counted from the first bit of src[0], least significant
// first), which must begin a block, until a block header begins at or after
// bit `stopBit` or the final block ends. `window` is the output before
// `startBit` (only its last 32 KiB count); matches may reach into it. Raises
// what one decoder of the whole stream raises in the range, and "Uncompressed
// data exceeds the size limit" when the range's output would pass
// `outputLimit` bytes (noSizeLimit: none).
DecodedRange inflateRange(const uint8_t* src, int64_t len, int64_t startBit, int64_t stopBit, std::string_view window,
                          int64_t outputLimit = noSizeLimit);

// A reader standing at bit `bit` of the input.
BitReader bitReaderAt(const uint8_t* src, int64_t len, int64_t bit);

}  // namespace brovik
