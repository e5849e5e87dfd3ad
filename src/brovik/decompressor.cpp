// The resumable decoder behind brovik::Decompressor: the member loop over
// each piece where it lies, and a small carry of the bytes a step could not
// use yet, which the next piece completes.
#include <algorithm>
#include <new>
#include <vector>

#include "brovik.h"
#include "brovik/container.h"
#include "brovik/decode.h"
#include "brovik/errors.h"
#include "brovik/inflate_stream.h"

namespace brovik {

struct DecompressorState {
    CompressedDataFormat format;
    UncompressOptions options;
    ContainerReader reader;
    StreamState stream;
    OutputTarget out;
    // Input the reader stopped before, to be read again ahead of the next
    // piece: never more than a step needs.
    std::vector<uint8_t> carried;
    int64_t carriedOffset = 0;  // stream offset of carried's first byte
    int64_t written = 0;        // input bytes taken so far
    int64_t streamEnd = 0;      // stream offset where the reader stands; the stream's size once done
    bool open = true;
    // Nothing has been written or finished since the last start, so only the
    // reader needs starting again: a reused decompressor's one-call messages
    // pay for no more than that.
    bool untouched = true;
};

namespace {

// The least a carry grows by, so that many tiny steps do not each copy the
// carry again.
constexpr int64_t carryGrowth = 4096;

constexpr uint8_t noBytes[1] = {0};

void start(DecompressorState& d) {
    startReading(d.reader, d.format, d.options.singleMember, DecoderPath::fast);
    d.stream.handedOut = 0;
    d.stream.checksum = RunningChecksum::none;
    d.stream.inSink = false;
    d.out = streamTarget(d.stream);
    d.carried.clear();
    d.carriedOffset = 0;
    d.written = 0;
    d.streamEnd = 0;
    d.open = true;
    d.untouched = true;
}

// Reads the piece as far as the reader can, through the carry while there
// is one; whatever is left over becomes the carry.
void feed(DecompressorState& d, const uint8_t* src, int64_t len) {
    const int64_t pieceOffset = d.written;
    int64_t at = 0;
    while (!readingDone(d.reader)) {
        if (d.carried.empty()) {
            const int64_t stop = readContainer(d.reader, d.out, src, len, at, true);
            d.streamEnd = pieceOffset + stop;
            if (!readingDone(d.reader)) {
                d.carried.assign(src + stop, src + len);
                d.carriedOffset = d.streamEnd;
            }
            break;
        }
        if (at == len) break;
        const auto carriedBefore = static_cast<int64_t>(d.carried.size());
        const int64_t added = std::min(len - at, std::max(d.reader.wanted - carriedBefore, carryGrowth));
        d.carried.insert(d.carried.end(), src + at, src + at + added);
        const int64_t stop =
            readContainer(d.reader, d.out, d.carried.data(), static_cast<int64_t>(d.carried.size()), 0, true);
        d.streamEnd = d.carriedOffset + stop;
        if (stop >= carriedBefore) {
            // Past the old carry: the rest is read where it lies in the piece.
            at += stop - carriedBefore;
            d.carried.clear();
        } else {
            d.carried.erase(d.carried.begin(), d.carried.begin() + stop);
            d.carriedOffset = d.streamEnd;
            at += added;
        }
    }
    d.written += len;
}

// Runs a step with the stream's rules for errors: what was decoded before a
// fault reaches the sink, memory failures raise BrovikError, what the sink
// throws passes unchanged; after any of them the decompressor is closed.
template <class Step>
auto guarded(DecompressorState& d, const OutputSink& sink, Step step) {
    if (!d.open) raise(errors::decompressionFinished);
    d.untouched = false;
    d.stream.sink = &sink;
    try {
        return handingOverOnError(d.out, d.stream, step);
    } catch (const std::bad_alloc&) {
        d.open = false;
        if (d.stream.inSink) throw;
        raise(errors::outOfMemory);
    } catch (...) {
        d.open = false;
        throw;
    }
}

}  // namespace

Decompressor::Decompressor(CompressedDataFormat dataFormat, const UncompressOptions& options) {
    if (options.maxOutputSize < noSizeLimit) raise(errors::invalidSizeLimit);
    try {
        state_ = std::make_unique<DecompressorState>();
        state_->format = dataFormat;
        state_->options = options;
        state_->stream.limit = options.maxOutputSize;
        start(*state_);
    } catch (const std::bad_alloc&) {
        raise(errors::outOfMemory);
    }
}

Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

void Decompressor::write(const uint8_t* src, int64_t len, const OutputSink& sink) {
    DecompressorState& d = *state_;
    if (d.open && len < 0) raise(errors::invalidLength);
    guarded(d, sink, [&] {
        if (len > 0) feed(d, src, len);
        return 0;
    });
}

void Decompressor::write(std::string_view src, const OutputSink& sink) {
    write(reinterpret_cast<const uint8_t*>(src.data()), static_cast<int64_t>(src.size()), sink);
}

StreamResult Decompressor::finish(const OutputSink& sink) {
    DecompressorState& d = *state_;
    return guarded(d, sink, [&] {
        if (!readingDone(d.reader)) {
            const uint8_t* rest = d.carried.empty() ? noBytes : d.carried.data();
            const int64_t stop =
                readContainer(d.reader, d.out, rest, static_cast<int64_t>(d.carried.size()), 0, false);
            d.streamEnd = d.carriedOffset + stop;
        }
        flushStream(d.out, d.stream);
        d.open = false;
        return StreamResult{d.streamEnd, d.stream.handedOut};
    });
}

bool Decompressor::ended() const { return readingDone(state_->reader); }

void Decompressor::reset() { start(*state_); }

int64_t Decompressor::uncompressInto(const uint8_t* src, int64_t len, uint8_t* dst, int64_t capacity) {
    DecompressorState& d = *state_;
    if (len < 0 || capacity < 0) raise(errors::invalidLength);
    checkSeparate(src, len, dst, capacity);
    // The stream in progress, if any, is abandoned either way.
    if (!d.untouched) start(d);
    OutputTarget out = fixedTarget(dst, capacity);
    ContainerReader& reader = d.reader;
    auto restartReader = [&] { startReading(reader, d.format, d.options.singleMember, DecoderPath::fast); };
    try {
        readContainer(reader, out, src, len, 0, false);
    } catch (...) {
        restartReader();
        throw;
    }
    restartReader();
    return out.pos - dst;
}

}  // namespace brovik
