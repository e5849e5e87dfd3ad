#include "decode.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "header.h"

namespace brovik::cli {

namespace {

// The input as a run of pieces: the current one, the place in it up to
// which its bytes are used, and the one before it, which the end of a gzip
// member may lie in: the decoder may know that a member has ended only a few
// bytes after its end.
struct Pieces {
    InputFile& input;
    std::string piece;
    size_t at = 0;
    std::string previous;

    size_t left() const { return piece.size() - at; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(piece.data()) + at; }

    // The next piece, once the current one is used; false at the end of the input.
    bool advance() {
        previous = std::move(piece);
        if (int error = input.next(piece, inputPieceSize)) throw ReadFailure{error};
        at = 0;
        return !piece.empty();
    }

    // Moves the place to `offset` from the current piece's start; a negative
    // one is in the piece before.
    void moveTo(int64_t offset) {
        if (offset >= 0) {
            at = static_cast<size_t>(offset);
            return;
        }
        // The decoder holds back less than a stored block, far less than a piece.
        if (-offset > static_cast<int64_t>(previous.size())) throw ReadFailure{EIO};
        piece = previous.substr(previous.size() - static_cast<size_t>(-offset)) + piece;
        at = 0;
    }

    // At least `count` unused bytes in the current piece, unless the input ends first.
    void gather(size_t count) {
        if (left() >= count) return;
        std::string rest = piece.substr(at);
        std::string next;
        while (rest.size() < count) {
            if (int error = input.next(next, inputPieceSize)) throw ReadFailure{error};
            if (next.empty()) break;
            rest += next;
        }
        piece = std::move(rest);
        at = 0;
        previous.clear();
    }
};

bool allZero(const uint8_t* src, size_t len) { return std::all_of(src, src + len, [](uint8_t b) { return b == 0; }); }

const char* nameOf(CompressedDataFormat format) { return format == dfZlib ? "zlib" : "deflate"; }

// The rest of the input, passed on to the sink (-dcf) or judged as gzip
// judges what follows the last member: zeros are padding, one byte is a
// member cut short, anything else trailing garbage.
void judgeTrailingBytes(Pieces& in, const ByteSink& sink, bool passThrough, Decoded& decoded) {
    in.gather(2);
    if (in.left() == 0) return;
    if (!passThrough && in.left() == 1 && *in.data() != 0) throw StrayByte();
    do {
        if (passThrough) sink(in.data(), static_cast<int64_t>(in.left()));
        else decoded.trailingData = decoded.trailingData || !allZero(in.data(), in.left());
    } while (in.advance());
}

// Decodes one gzip member after another; `first` is the format asked for,
// so that the first member fails as uncompress would fail on it.
Decoded decodeGzipMembers(Pieces& in, CompressedDataFormat first, const ByteSink& sink, bool passThrough) {
    Decoded decoded;
    const std::optional<MemberHeader> header = readGzipHeader(in.data(), static_cast<int64_t>(in.left()));
    decoded.headerSize = header ? header->size : 0;
    const ByteSink counted = [&](const uint8_t* data, int64_t n) {
        decoded.lastMemberSize += n;
        decoded.lastMemberCrc = crc32(decoded.lastMemberCrc, data, n);
        sink(data, n);
    };
    UncompressOptions oneMember;
    oneMember.singleMember = true;
    Decompressor decompressor(first, oneMember);
    do {
        decoded.lastMemberSize = 0;
        decoded.lastMemberCrc = 0;
        // The member's offset of the current piece's first byte.
        int64_t base = -static_cast<int64_t>(in.at);
        for (;;) {
            decompressor.write(in.data(), static_cast<int64_t>(in.left()), counted);
            if (decompressor.ended()) break;
            base += static_cast<int64_t>(in.piece.size());
            if (!in.advance()) break;
        }
        in.moveTo(decompressor.finish(counted).consumed - base);
        ++decoded.members;
        decompressor.reset();
        in.gather(2);
    } while (startsLikeGzip(in.data(), static_cast<int64_t>(in.left())));
    judgeTrailingBytes(in, sink, passThrough, decoded);
    return decoded;
}

// Where the stream a decompressor was given ends; nothing when it is not whole.
std::optional<int64_t> streamEnd(Decompressor& decompressor) {
    try {
        return decompressor.finish([](const uint8_t*, int64_t) {}).consumed;
    } catch (const BrovikError&) {
        return std::nullopt;
    }
}

// Decodes one zlib or raw DEFLATE stream, which nothing may follow. The
// library takes bytes after a zlib stream for a wrong checksum; a second
// decoder of its DEFLATE data alone finds where it ends, to say what it is.
Decoded decodeOneStream(Pieces& in, CompressedDataFormat requested, CompressedDataFormat actual,
                        const ByteSink& sink) {
    constexpr int64_t zlibHeaderSize = 2;
    constexpr int64_t zlibChecksumSize = 4;
    Decompressor decompressor(requested);
    std::optional<Decompressor> deflateOnly;
    if (actual == dfZlib) deflateOnly.emplace(dfDeflate);
    const OutputSink ignore = [](const uint8_t*, int64_t) {};
    int64_t total = 0;
    int64_t used = 0;
    try {
        do {
            if (deflateOnly) {
                const int64_t skip = std::max<int64_t>(0, std::min<int64_t>(zlibHeaderSize - total, in.left()));
                try {
                    deflateOnly->write(in.data() + skip, static_cast<int64_t>(in.left()) - skip, ignore);
                } catch (const BrovikError&) {
                    deflateOnly.reset();
                }
            }
            total += static_cast<int64_t>(in.left());
            decompressor.write(in.data(), static_cast<int64_t>(in.left()), sink);
        } while (in.advance());
        used = decompressor.finish(sink).consumed;
    } catch (const BrovikError&) {
        const std::optional<int64_t> end = deflateOnly ? streamEnd(*deflateOnly) : std::nullopt;
        if (!end) throw;
        while (in.advance()) total += static_cast<int64_t>(in.left());
        if (*end + zlibHeaderSize + zlibChecksumSize >= total) throw;
        used = *end + zlibHeaderSize + zlibChecksumSize;
    }
    while (in.advance()) total += static_cast<int64_t>(in.left());
    if (used < total)
        throw TrailingStreamData(std::to_string(total - used) + " bytes follow the " + nameOf(actual) +
                                 " stream, which only gzip files may have -- not decompressed");
    return {1, false, 0, 0, 0};
}

}  // namespace

Decoded decodeInput(InputFile& input, std::string& head, std::optional<CompressedDataFormat> format,
                    const ByteSink& sink, bool passThrough) {
    Pieces in{input, std::move(head), 0, std::string()};
    in.gather(2);
    const auto* start = in.data();
    const auto len = static_cast<int64_t>(in.left());
    const CompressedDataFormat requested = format.value_or(dfDetect);
    CompressedDataFormat actual = requested;
    if (actual == dfDetect && startsLikeGzip(start, len)) actual = dfGzip;
    if (actual == dfDetect && startsLikeZlib(start, len)) actual = dfZlib;
    if (passThrough && (actual == dfDetect || (actual == dfGzip && !startsLikeGzip(start, len)))) {
        do {
            sink(in.data(), static_cast<int64_t>(in.left()));
        } while (in.advance());
        return {};
    }
    if (actual == dfGzip) return decodeGzipMembers(in, requested, sink, passThrough);
    // Here the library raises its error for data it does not recognise.
    return decodeOneStream(in, requested, actual, sink);
}

}  // namespace brovik::cli
