// The member loop: a stream in any container, read into any output target,
// from one whole buffer or piece by piece. The output's owner keeps each
// member's checksum (output.h), so one loop serves a fresh result, the
// caller's buffer and a sink alike.
#pragma once

#include <cstdint>

#include "brovik/common.h"
#include "brovik/inflate.h"
#include "brovik/output.h"
#include "brovik/stream_threads.h"

namespace brovik {

struct ContainerReader {
    enum class Phase : uint8_t {
        detect,
        zlibHeader,
        gzipFixedHeader,
        gzipExtraLength,
        gzipExtra,
        gzipName,
        gzipComment,
        gzipDataStart,
        body,
        gzipTrailer,
        afterGzipMember,
        zlibTrailer,
        afterZlibTrailer,
        done,
    };
    CompressedDataFormat format = dfDetect;
    bool singleMember = false;
    Phase phase = Phase::detect;
    uint8_t gzipFlags = 0;
    uint8_t bodyBitOffset = 0;  // bits of the byte at the stopping point the body has used
    int64_t extraLeft = 0;      // bytes of the gzip extra field still to skip
    // Bytes from the stopping point on that the next step needs at least.
    int64_t wanted = 0;
    int64_t lastMemberLength = 0;  // output bytes of the last gzip member whose trailer was checked
    InflateState inflate;
    // When set, a body with all of its input at hand is decoded on threads.
    const StreamThreads* bodyThreads = nullptr;
};

// Ready for a new stream in `format` (dfDetect: zlib or gzip, recognised
// from its first bytes).
void startReading(ContainerReader& reader, CompressedDataFormat format, bool singleMember, DecoderPath path);

// Reads the bytes from `pos` to `len` into `out` and returns where it
// stopped. Without `more` these are the rest of the input: it reads to the
// stream's end or raises what a buffer ending there raises, and returns the
// index after the stream. With `more` it stops at the stream's end or where
// it needs more input; the bytes from the stopping point on then come again,
// followed by the rest.
int64_t readContainer(ContainerReader& reader, OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos,
                      bool more);

inline bool readingDone(const ContainerReader& reader) { return reader.phase == ContainerReader::Phase::done; }

}  // namespace brovik
