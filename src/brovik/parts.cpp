// Parts of one input coded apart and placed into the stream of the whole:
// the chunk stream's own coding and joining, run on a part's chunks without
// the container, then shifted to wherever the part lands.
#include "brovik.h"

#include "brovik/chunk.h"
#include "brovik/errors.h"
#include "brovik/gzip.h"
#include "brovik/memory.h"
#include "brovik/zlib.h"

namespace brovik {

namespace {

// The byte of a part's bits where its first stored block's length field
// begins when the part starts `phase` bits into a byte: the block's three
// header bits are followed by zero bits up to a byte boundary. From there on
// the bits are the same wherever the part starts.
int64_t storedLengthByte(const CompressedPart& part, int64_t phase) {
    return (phase + part.firstStoredBit + 3 + 7) / 8;
}

int64_t bitLengthAt(const CompressedPart& part, int64_t phase) {
    if (part.firstStoredBit < 0) return part.bitLength;
    return storedLengthByte(part, phase) * 8 - phase + part.bitLength - storedLengthByte(part, 0) * 8;
}

void checkContainerFormat(CompressedDataFormat format) {
    if (format != dfGzip && format != dfZlib && format != dfDeflate) raise(errors::invalidFormat);
}

}  // namespace

CompressedPart compressPart(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat,
                            bool lastPart, const CompressOptions& options) {
    const int threads = resolveThreadCount(options.threads);
    const int64_t size = checkCodingArguments(len, level, dataFormat, options.optimalLevel);
    if (!lastPart && len % size != 0) raise(errors::invalidPartLength);
    return withMemoryAsError([&] {
        CompressedPart part;
        const ChunkTotals totals =
            compressBlocksInto(part.bits, src, len, level, dataFormat, threads, options.optimalLevel, lastPart);
        part.bitLength = totals.bitLength;
        part.firstStoredBit = totals.firstStoredBit;
        part.checksum = totals.checksum;
        part.length = totals.length;
        return part;
    });
}

PartBits partBits(const CompressedPart& part) {
    PartBits run;
    for (int64_t phase = 0; phase < 8; ++phase) run.bits[phase] = bitLengthAt(part, phase);
    return run;
}

PartBits joinPartBits(const PartBits& first, const PartBits& second) {
    PartBits run;
    for (int64_t phase = 0; phase < 8; ++phase)
        run.bits[phase] = first.bits[phase] + second.bits[(phase + first.bits[phase]) % 8];
    return run;
}

PlacedPart placePart(const CompressedPart& part, int64_t startBit) {
    if (startBit < 0) raise(errors::invalidLength);
    return withMemoryAsError([&] {
        PlacedPart placed;
        placed.offset = startBit / 8;
        if (part.bitLength == 0) return placed;
        const int64_t phase = startBit % 8;
        const auto* bits = reinterpret_cast<const uint8_t*>(part.bits.data());
        // Up to the first stored block's header bits everything shifts by
        // the phase; after its padding nothing moves.
        const int64_t shifted = part.firstStoredBit < 0 ? part.bitLength : part.firstStoredBit + 3;
        placed.bytes.reserve(part.bits.size() + 1);
        BitTail tail{0, phase};
        joinBits(placed.bytes, tail, bits, shifted);
        finishBits(placed.bytes, tail);
        if (part.firstStoredBit >= 0) placed.bytes.append(part.bits, static_cast<size_t>(storedLengthByte(part, 0)));
        placed.sharesFirstByte = phase != 0;
        placed.sharesLastByte = (phase + bitLengthAt(part, phase)) % 8 != 0;
        return placed;
    });
}

std::string containerHeader(CompressedDataFormat dataFormat) {
    checkContainerFormat(dataFormat);
    std::string header;
    if (dataFormat == dfGzip) appendGzipHeader(header);
    if (dataFormat == dfZlib) appendZlibHeader(header);
    return header;
}

std::string containerTrailer(CompressedDataFormat dataFormat, uint32_t checksum, int64_t length) {
    checkContainerFormat(dataFormat);
    if (length < 0) raise(errors::invalidLength);
    std::string trailer;
    if (dataFormat == dfGzip) appendGzipTrailer(trailer, checksum, length);
    if (dataFormat == dfZlib) appendZlibTrailer(trailer, checksum);
    return trailer;
}

uint32_t combinePartChecksums(CompressedDataFormat dataFormat, uint32_t first, uint32_t second,
                              int64_t secondLength) {
    checkContainerFormat(dataFormat);
    if (secondLength < 0) raise(errors::invalidLength);
    return combineChecksums(dataFormat, first, second, secondLength);
}

}  // namespace brovik
