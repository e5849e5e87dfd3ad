#include "brovik/container.h"

#include <algorithm>

#include "brovik/errors.h"
#include "brovik/gzip.h"
#include "brovik/zlib.h"

namespace brovik {

namespace {

using Phase = ContainerReader::Phase;

// An unnamed format is told from the first bytes: gzip is recognised only
// with at least this many, zlib with at least zlibDetectLength.
constexpr int64_t gzipDetectLength = gzipShortestMember + 1;
constexpr int64_t zlibDetectLength = zlibShortestStream + 1;

CompressedDataFormat detectFormat(const uint8_t* src, int64_t len) {
    if (len >= gzipDetectLength && src[0] == 0x1F) {
        if (looksLikeGzipHeader(src)) return dfGzip;
        raise(errors::undetectedFormat);
    }
    if (len >= zlibDetectLength && looksLikeZlibHeader(src)) return dfZlib;
    raise(errors::undetectedFormat);
}

Phase firstPhase(CompressedDataFormat format) {
    switch (format) {
        case dfDetect: return Phase::detect;
        case dfZlib: return Phase::zlibHeader;
        case dfGzip: return Phase::gzipFixedHeader;
        case dfDeflate: return Phase::body;
    }
    raise(errors::undetectedFormat);
}

// The body starts: a new DEFLATE stream, whose output is a new member.
void startBody(ContainerReader& reader, OutputTarget& out, RunningChecksum checksum) {
    startMember(out, checksum);
    startInflate(reader.inflate, reader.inflate.path);
    reader.bodyBitOffset = 0;
    reader.phase = Phase::body;
}

// Decodes the body from `pos`; returns where it stopped, or the index after
// its final block.
int64_t readBody(ContainerReader& reader, OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos,
                 bool more) {
    BitReader bits = makeBitReader(src, len, pos);
    bits.more = more;
    if (reader.bodyBitOffset != 0) {
        refill(bits);
        consumeBits(bits, reader.bodyBitOffset);
    }
    const bool ended = reader.bodyThreads != nullptr && !more
                           ? inflateOnThreads(*reader.bodyThreads, reader.inflate, out, bits)
                           : inflateSome(reader.inflate, out, bits);
    if (!ended) {
        const int64_t used = bitsConsumed(bits);
        reader.bodyBitOffset = static_cast<uint8_t>(used % 8);
        reader.wanted = reader.inflate.wanted;
        return used / 8;
    }
    reader.bodyBitOffset = 0;
    switch (reader.format) {
        case dfZlib: reader.phase = Phase::zlibTrailer; break;
        case dfGzip: reader.phase = Phase::gzipTrailer; break;
        default: reader.phase = Phase::done; break;
    }
    return consumedEnd(bits);
}

}  // namespace

void startReading(ContainerReader& reader, CompressedDataFormat format, bool singleMember, DecoderPath path) {
    reader.format = format;
    reader.singleMember = singleMember;
    reader.phase = Phase::detect;
    reader.wanted = 0;
    reader.inflate.path = path;
}

int64_t readContainer(ContainerReader& reader, OutputTarget& out, const uint8_t* src, int64_t len, int64_t pos,
                      bool more) {
    // Whether `n` bytes are there; if not, the input ends short (a cut
    // stream) or the step waits for them.
    auto have = [&](int64_t n) {
        if (len - pos >= n) return true;
        if (!more) raise(errors::truncated);
        reader.wanted = n;
        return false;
    };
    // A field that runs on to a byte not yet there.
    auto waitOrCut = [&] {
        if (!more) raise(errors::truncated);
        reader.wanted = 1;
        return pos;
    };
    for (;;) {
        switch (reader.phase) {
            case Phase::detect:
                if (reader.format == dfDetect) {
                    if (more && len - pos < gzipDetectLength) {
                        reader.wanted = gzipDetectLength;
                        return pos;
                    }
                    reader.format = detectFormat(src + pos, len - pos);
                }
                reader.phase = firstPhase(reader.format);
                if (reader.phase == Phase::body) startBody(reader, out, RunningChecksum::none);
                break;
            case Phase::zlibHeader:
                if (!have(zlibShortestStream)) return pos;
                checkZlibHeader(src + pos);
                pos += zlibHeaderSize;
                startBody(reader, out, RunningChecksum::adler32);
                break;
            case Phase::gzipFixedHeader:
                if (!have(gzipShortestMember)) return pos;
                reader.gzipFlags = checkGzipFixedHeader(src + pos);
                // Left over by a member that failed inside its extra field, a
                // count would make this member skip bytes it does not have.
                reader.extraLeft = 0;
                pos += gzipFixedHeaderSize;
                reader.phase = Phase::gzipExtraLength;
                break;
            case Phase::gzipExtraLength:
                // The extra field (every BGZF member has one) is skipped: a
                // two-byte little-endian length, then that many bytes.
                if (reader.gzipFlags & gzipFlagExtra) {
                    if (!have(2)) return pos;
                    reader.extraLeft = src[pos] | src[pos + 1] << 8;
                    pos += 2;
                }
                reader.phase = Phase::gzipExtra;
                break;
            case Phase::gzipExtra: {
                const int64_t skipped = std::min(reader.extraLeft, len - pos);
                pos += skipped;
                reader.extraLeft -= skipped;
                if (reader.extraLeft > 0) return waitOrCut();
                reader.phase = Phase::gzipName;
                break;
            }
            case Phase::gzipName:
            case Phase::gzipComment: {
                const bool name = reader.phase == Phase::gzipName;
                if (reader.gzipFlags & (name ? gzipFlagName : gzipFlagComment)) {
                    const int64_t zero = findZeroByte(src, len, pos);
                    if (zero < 0) {
                        pos = len;
                        return waitOrCut();
                    }
                    pos = zero + 1;
                }
                reader.phase = name ? Phase::gzipComment : Phase::gzipDataStart;
                break;
            }
            case Phase::gzipDataStart: {
                // The header CRC is skipped, not checked; at least one byte
                // of data and the trailer must follow.
                const int64_t skipped = reader.gzipFlags & gzipFlagHeaderCrc ? gzipHeaderCrcSize : 0;
                if (!have(skipped + gzipTrailerSize + 1)) return pos;
                pos += skipped;
                startBody(reader, out, RunningChecksum::crc32);
                break;
            }
            case Phase::body: {
                const int64_t stop = readBody(reader, out, src, len, pos, more);
                pos = stop;
                if (reader.phase == Phase::body) return pos;
                break;
            }
            case Phase::gzipTrailer: {
                // The trailer sits right after the member's DEFLATE stream,
                // so that a following member is read too.
                if (!have(gzipTrailerSize)) return pos;
                const MemberTotals member = endMember(out);
                checkGzipTrailer(src + pos, member);
                reader.lastMemberLength = member.length;
                pos += gzipTrailerSize;
                reader.phase = reader.singleMember ? Phase::done : Phase::afterGzipMember;
                break;
            }
            case Phase::afterGzipMember:
                // A gzip file is a series of members; their contents are
                // concatenated, and a match never reaches back into an
                // earlier member.
                if (pos < len) {
                    reader.phase = Phase::gzipFixedHeader;
                    break;
                }
                if (more) {
                    reader.wanted = 1;
                    return pos;
                }
                reader.phase = Phase::done;
                break;
            case Phase::zlibTrailer: {
                // The checksum is the four bytes right after the DEFLATE
                // stream, and they end the input: bytes between would be
                // read as a checksum that does not match.
                if (!have(zlibTrailerSize)) return pos;
                const MemberTotals member = endMember(out);
                if (len - pos > zlibTrailerSize || member.checksum != zlibTrailerChecksum(src + pos))
                    raise(errors::checksumMismatch);
                pos += zlibTrailerSize;
                // A whole input ends here: nothing can follow the trailer.
                if (!more) {
                    reader.phase = Phase::done;
                    return pos;
                }
                reader.phase = Phase::afterZlibTrailer;
                break;
            }
            case Phase::afterZlibTrailer:
                if (pos < len) raise(errors::checksumMismatch);
                if (more) {
                    reader.wanted = 1;
                    return pos;
                }
                reader.phase = Phase::done;
                break;
            case Phase::done: return pos;
        }
    }
}

}  // namespace brovik
