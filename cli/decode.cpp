#include "decode.h"

#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "header.h"
#include "mapping.h"

namespace brovik::cli {

namespace {

// The input the threaded decoder takes at once; members are cut from it at
// the last place where one may start. A larger window loses less to the
// wait for the last run at its end; two are in memory, the one decoded and
// the next, read meanwhile. The tests set a small one, to reach the cuts
// between windows with small files.
size_t memberWindowSize() {
    constexpr size_t usual = size_t{32} << 20;
    const char* test = std::getenv("BROVIK_TEST_MEMBER_WINDOW");
    return test == nullptr ? usual : std::max<size_t>(1024, std::strtoull(test, nullptr, 10));
}

// The input as a run of pieces: the current one, the place in it up to
// which its bytes are used, and the one before it, which the end of a gzip
// member may lie in: the decoder may know that a member has ended only a few
// bytes after its end.
struct Pieces {
    InputFile& input;
    std::string piece;
    size_t at = 0;
    std::string previous{};
    int64_t pieceOffset = 0;  // in the input, of the piece's first byte
    std::string readAhead{};  // bytes read from the input that come next
    std::string spare{};      // room for the next window, kept from the window before
    int readError = 0;        // met while reading ahead, raised once those bytes are used

    size_t left() const { return piece.size() - at; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(piece.data()) + at; }
    int64_t offset() const { return pieceOffset + static_cast<int64_t>(at); }

    // Adds the next bytes, `count` of them unless the input ends first.
    void read(std::string& bytes, size_t count) {
        if (!readAhead.empty()) {
            bytes += readAhead;
            readAhead.clear();
            return;
        }
        if (readError != 0) throw ReadFailure{readError};
        if (int error = input.append(bytes, count)) throw ReadFailure{error};
    }

    // The next bytes in place of those of `bytes`, whose room they reuse.
    void replace(std::string& bytes, size_t count) {
        if (!readAhead.empty()) {
            std::swap(bytes, readAhead);
            readAhead.clear();
            return;
        }
        if (readError != 0) throw ReadFailure{readError};
        if (int error = input.next(bytes, count)) throw ReadFailure{error};
    }

    // The next piece, once the current one is used; false at the end of the
    // input. The piece before keeps its room for the one after.
    bool advance() {
        pieceOffset += static_cast<int64_t>(piece.size());
        std::swap(previous, piece);
        replace(piece, inputPieceSize);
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
        pieceOffset += offset;
        at = 0;
    }

    // At least `count` unused bytes in the current piece, unless the input ends first.
    void gather(size_t count) {
        if (left() >= count) return;
        pieceOffset += static_cast<int64_t>(at);
        piece.erase(0, at);
        at = 0;
        previous.clear();
        while (piece.size() < count) {
            const size_t before = piece.size();
            read(piece, count - before);
            if (piece.size() == before) break;
        }
    }

    // Goes on with the spare bytes, which start at `offset` of the input;
    // the piece's room becomes the spare one.
    void takeSpare(int64_t offset) {
        std::swap(piece, spare);
        pieceOffset = offset;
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

// The decoded bytes on their way to the sink: the last member's size (and
// CRC, when asked), and the bytes that a failed threaded attempt already
// gave the sink, dropped when they are decoded again.
struct MemberOutput {
    const ByteSink& sink;
    bool crc = false;
    int64_t delivered = 0;
    int64_t toDrop = 0;
    int64_t lastMemberSize = 0;
    uint32_t lastMemberCrc = 0;

    void startMember() {
        lastMemberSize = 0;
        lastMemberCrc = 0;
    }

    void take(const uint8_t* data, int64_t n) {
        lastMemberSize += n;
        if (crc) lastMemberCrc = brovik::crc32(lastMemberCrc, data, n);
        const int64_t dropped = std::min(n, toDrop);
        toDrop -= dropped;
        if (dropped == n) return;
        delivered += n - dropped;
        sink(data + dropped, n - dropped);
    }
};

// The last place after the first byte of `src` where a gzip member may
// start, or 0. It is only a candidate: the decoding of what comes before it
// tells whether a member truly ends there.
int64_t lastMemberCandidate(const uint8_t* src, int64_t len) {
    for (int64_t at = len - shortestMemberSize; at > 0; --at) {
        const void* found = memrchr(src + 1, 0x1F, static_cast<size_t>(at));
        if (found == nullptr) return 0;
        at = static_cast<const uint8_t*>(found) - src;
        if (mayStartMember(src + at)) return at;
    }
    return 0;
}

// Decodes on threads the whole members from the current place up to the
// last place in a window of input where one may start, while the next
// window is read. Whatever goes wrong (a false start, a fault, memory) is
// left to the member-by-member decoder: it returns false with the window's
// bytes in place and those already delivered to be dropped, and the window
// is not tried again until the decoder has passed it. False too, with
// nothing decoded, when the window holds no other member start. The pool
// is started with the first window and serves every later one, so that
// neither its threads nor its buffers are made again per window.
//
// When the window holds one member's bytes alone, or its members did not
// decode cleanly, and the input goes on past it, the result says that the
// member may be long enough for its own stream to be decoded on threads.
enum class WindowOutcome { decoded, oneByOne, longMember };

WindowOutcome decodeMembersOnThreads(Pieces& in, MemberOutput& out, const OutputSink& sink, int threads,
                                     std::optional<DecodePool>& pool, size_t windowSize, int64_t& serialUntil) {
    if (in.offset() < serialUntil) return WindowOutcome::oneByOne;
    in.gather(windowSize);
    const uint8_t* start = in.data();
    const auto len = static_cast<int64_t>(in.left());
    const WindowOutcome notDecoded =
        len >= static_cast<int64_t>(windowSize) ? WindowOutcome::longMember : WindowOutcome::oneByOne;
    const int64_t cut = lastMemberCandidate(start, len);
    if (cut == 0) return notDecoded;
    std::string& next = in.spare;
    int readError = 0;
    bool read = false;  // bytes were taken from the input
    // Runs on a thread of its own, which nothing may be thrown out of.
    const auto readNext = [&] {
        try {
            next.assign(reinterpret_cast<const char*>(start + cut), static_cast<size_t>(len - cut));
        } catch (const std::bad_alloc&) {
            readError = ENOMEM;
            return;
        }
        read = true;
        readError = in.input.append(next, windowSize > next.size() ? windowSize - next.size() : 0);
    };
    const int64_t before = out.delivered;
    try {
        std::jthread reader;
        try {
            reader = std::jthread(readNext);
        } catch (const std::exception&) {
            readNext();  // no thread: read before decoding
        }
        if (!pool) pool.emplace(threads);
        UncompressOptions options;
        options.pool = &*pool;
        uncompressStream(start, cut, dfGzip, sink, options);
    } catch (const BrovikError&) {
        // Added to what a failed mapping left to drop, if these members began it.
        out.toDrop += out.delivered - before;
        serialUntil = in.offset() + cut;
        if (read) {
            in.readAhead = next.substr(static_cast<size_t>(len - cut));
            in.readError = readError;
        }
        return notDecoded;
    }
    if (readError != 0) throw ReadFailure{readError};
    in.takeSpare(in.offset() + cut);
    return WindowOutcome::decoded;
}

// The input that the library's chunks in flight may still read behind the
// furthest byte they touched, per thread: the mapped pages further behind
// are given back. Output between two looks at what was touched.
constexpr int64_t mappedInputKeptPerThread = int64_t{6} << 20;
constexpr int64_t outputBetweenReleases = int64_t{16} << 20;

// Decodes on threads the member at the current place, which may be one
// long DEFLATE stream, from the file mapped from there to its end, and goes
// on reading after it. Whatever goes wrong (no mapping, a fault, memory) is
// left to the member-by-member decoder, as for a window: false with the
// bytes already delivered to be dropped, and the member not mapped again.
bool decodeMappedOnThreads(Pieces& in, MemberOutput& out, const OutputSink& sink, int threads,
                           std::optional<DecodePool>& pool, int64_t& mappedUntil) {
    if (in.offset() < mappedUntil || in.readError != 0) return false;
    mappedUntil = in.offset() + 1;
    MappedInput map(in.input.descriptor(), in.input.startOffset() + in.offset());
    if (!map.mapped() || map.size() < static_cast<int64_t>(in.left())) return false;
    const int64_t keep = (threads + 2) * mappedInputKeptPerThread;
    int64_t sinceRelease = 0;
    // Bytes decoded from a file cut short under the mapping are never
    // delivered: the member is decoded again from what reading finds.
    struct CutShort {};
    const OutputSink releasing = [&](const uint8_t* data, int64_t n) {
        if (MappedInput::cutShort()) throw CutShort{};
        sink(data, n);
        sinceRelease += n;
        if (sinceRelease < outputBetweenReleases) return;
        sinceRelease = 0;
        map.releaseBehind(keep);
    };
    const int64_t before = out.delivered;
    int64_t consumed = 0;
    try {
        if (!pool) pool.emplace(threads);
        UncompressOptions options;
        options.singleMember = true;
        options.pool = &*pool;
        consumed = uncompressStream(map.data(), map.size(), dfGzip, releasing, options).consumed;
        if (MappedInput::cutShort()) throw CutShort{};
    } catch (const BrovikError&) {
        // Added to what a failed window left to drop, if this member began it.
        out.toDrop += out.delivered - before;
        return false;
    } catch (const CutShort&) {
        out.toDrop += out.delivered - before;
        return false;
    }
    const int64_t end = in.offset() + consumed;
    if (int error = in.input.skipTo(end)) throw ReadFailure{error};
    in.piece.clear();
    in.previous.clear();
    in.readAhead.clear();
    in.pieceOffset = end;
    in.at = 0;
    return true;
}

// Decodes one gzip member after another; `first` is the format asked for,
// so that the first member fails as uncompress would fail on it.
Decoded decodeGzipMembers(Pieces& in, CompressedDataFormat first, const ByteSink& sink,
                          const DecodeSettings& settings) {
    Decoded decoded;
    const std::optional<MemberHeader> header = readGzipHeader(in.data(), static_cast<int64_t>(in.left()));
    decoded.headerSize = header ? header->size : 0;
    MemberOutput out{sink, settings.lastMemberCrc};
    const OutputSink counted = [&](const uint8_t* data, int64_t n) { out.take(data, n); };
    const bool onThreads = settings.threads > 1 && S_ISREG(in.input.info().st_mode);
    const size_t windowSize = memberWindowSize();
    int64_t serialUntil = 0;
    int64_t mappedUntil = 0;
    std::optional<DecodePool> pool;
    UncompressOptions oneMember;
    oneMember.singleMember = true;
    Decompressor decompressor(first, oneMember);
    do {
        out.startMember();
        ++decoded.members;
        if (onThreads) {
            const WindowOutcome outcome =
                decodeMembersOnThreads(in, out, counted, settings.threads, pool, windowSize, serialUntil);
            if (outcome == WindowOutcome::decoded ||
                (outcome == WindowOutcome::longMember &&
                 decodeMappedOnThreads(in, out, counted, settings.threads, pool, mappedUntil))) {
                in.gather(2);
                continue;
            }
        }
        // The member's offset of the current piece's first byte.
        int64_t base = -static_cast<int64_t>(in.at);
        for (;;) {
            decompressor.write(in.data(), static_cast<int64_t>(in.left()), counted);
            if (decompressor.ended()) break;
            base += static_cast<int64_t>(in.piece.size());
            if (!in.advance()) break;
        }
        in.moveTo(decompressor.finish(counted).consumed - base);
        decompressor.reset();
        in.gather(2);
    } while (startsLikeGzip(in.data(), static_cast<int64_t>(in.left())));
    decoded.lastMemberSize = out.lastMemberSize;
    decoded.lastMemberCrc = out.lastMemberCrc;
    judgeTrailingBytes(in, sink, settings.passThrough, decoded);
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

Decoded decodeInput(InputFile& input, std::string& head, const DecodeSettings& settings, const ByteSink& sink) {
    Pieces in{.input = input, .piece = std::move(head)};
    in.gather(2);
    const auto* start = in.data();
    const auto len = static_cast<int64_t>(in.left());
    const CompressedDataFormat requested = settings.format.value_or(dfDetect);
    CompressedDataFormat actual = requested;
    if (actual == dfDetect && startsLikeGzip(start, len)) actual = dfGzip;
    if (actual == dfDetect && startsLikeZlib(start, len)) actual = dfZlib;
    if (settings.passThrough && (actual == dfDetect || (actual == dfGzip && !startsLikeGzip(start, len)))) {
        do {
            sink(in.data(), static_cast<int64_t>(in.left()));
        } while (in.advance());
        return {};
    }
    if (actual == dfGzip) return decodeGzipMembers(in, requested, sink, settings);
    // Here the library raises its error for data it does not recognise.
    return decodeOneStream(in, requested, actual, sink);
}

}  // namespace brovik::cli
