/*
 * Turns the public calls for decompressing, compressing and checksumming into calls on the
 * library's internal parts. Overloads on strings, vectors, views and spans reduce to a pointer and
 * a length. Decompression then checks its arguments, builds an OutputTarget for a growing buffer,
 * for fixed memory or for a sink, and runs readWholeOnThreads on it. One-shot compression goes to
 * compressChunks, while Compressor gathers input across calls into chunks for a ChunkStream that
 * it keeps until finish or a failure.
 */
#include "brovik.h"

#include <algorithm>
#include <new>

#include "brovik/adler32.h"
#include "brovik/bound.h"
#include "brovik/chunk.h"
#include "brovik/container.h"
#include "brovik/crc.h"
#include "brovik/decode.h"
#include "brovik/deflate.h"
#include "brovik/errors.h"
#include "brovik/gzip.h"
#include "brovik/zlib.h"
#include "brovik/inflate.h"
#include "brovik/inflate_stream.h"
#include "brovik/levels.h"
#include "brovik/memory.h"
#include "brovik/output.h"

namespace brovik {

namespace {

// Empty containers still hand the library a valid pointer to no bytes.
constexpr uint8_t noBytes[1] = {0};

// An empty view may have a null data(), so the size decides here, not the pointer.
const uint8_t* bytesOf(std::string_view s) {
    return s.empty() ? noBytes : reinterpret_cast<const uint8_t*>(s.data());
}

const uint8_t* bytesOf(std::span<const uint8_t> s) { return s.empty() ? noBytes : s.data(); }

int64_t lengthOf(std::string_view s) { return static_cast<int64_t>(s.size()); }
int64_t lengthOf(std::span<const uint8_t> s) { return static_cast<int64_t>(s.size()); }

// The encoder writes a std::string; until it can write a vector itself, the
// vector forms of compress copy its result once.
std::vector<uint8_t> toVector(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Checks the options and returns the threads they ask for.
int checkOptions(const UncompressOptions& options) {
    if (options.maxOutputSize < noSizeLimit) raise(errors::invalidSizeLimit);
    return decodeThreadCount(options);
}

// Decodes into a new growing buffer, a std::string or a std::vector<uint8_t>.
template <class Buffer>
Buffer uncompressToBuffer(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, DecoderPath path,
                          const UncompressOptions& options, const MemberRunSizes& sizes = {}) {
    // Comes first because the bound, the format peek and the estimate below are all computed from
    // len.
    checkInputLength(len);
    const int threads = checkOptions(options);
    Buffer result;
    // owner points at result, so result has to stay in place until finishString or finishVector
    // has run.
    GrowingOutput<Buffer> owner{
        .str = &result, .base = 0, .limit = options.maxOutputSize, .inputBound = decodedSizeBound(len)};
    // gzip's size field sizes the result; zlib and raw streams start from a
    // typical ratio and grow from there.
    const bool gzip = dataFormat == dfGzip || (dataFormat == dfDetect && len >= 19 && src[0] == 0x1F);
    constexpr int64_t typicalRatio = 4;
    // The format test above only picks a size; the decoder still gets dataFormat unchanged. Under
    // dfDetect the length is tested before src[0], so an empty input is never read. At most one of
    // the two values is nonzero: 1000 bytes of zlib data give expected 0 and estimate 4000.
    const int64_t expected = gzip ? gzipExpectedSize(src, len) : 0;
    const int64_t estimate = gzip ? 0 : len * typicalRatio;
    OutputTarget out;
    // Chosen at compile time: the branch for the other buffer type is discarded, so each helper
    // need only accept its own kind of owner.
    if constexpr (std::is_same_v<Buffer, std::string>)
        out = stringTarget(owner, expected, estimate);
    else
        out = vectorTarget(owner, expected, estimate);
    readWholeOnThreads(out, options.maxOutputSize, src, len, dataFormat, options.singleMember, path, threads, sizes,
                       sharedPool(options));
    if constexpr (std::is_same_v<Buffer, std::string>)
        finishString(out, owner);
    else
        finishVector(out, owner);
    return result;
}

}  // namespace

// The decoder reads the input while it writes the output, so the two may not
// share a byte; compared as addresses, which any two pointers may be.
void checkSeparate(const uint8_t* src, int64_t len, const uint8_t* dst, int64_t capacity) {
    const auto in = reinterpret_cast<uintptr_t>(src);
    const auto out = reinterpret_cast<uintptr_t>(dst);
    // The ranges are half-open, so buffers may touch. With 100 input bytes at address 1000, an
    // output at 1100 passes, while a 50-byte output at 1099 is refused because it shares the last
    // input byte. An empty range shares nothing, wherever its pointer lies.
    const bool apart = len == 0 || capacity == 0 || in + static_cast<uint64_t>(len) <= out ||
                       out + static_cast<uint64_t>(capacity) <= in;
    if (!apart) raise(errors::buffersOverlap);
}

// Lets std::bad_alloc through, as uncompressIntoWith does; the public functions that call them
// translate it.
std::string uncompressWith(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, DecoderPath path,
                           const UncompressOptions& options, const MemberRunSizes& sizes) {
    return uncompressToBuffer<std::string>(src, len, dataFormat, path, options, sizes);
}

int64_t uncompressIntoWith(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, uint8_t* dst,
                           int64_t capacity, DecoderPath path, const UncompressOptions& options,
                           const MemberRunSizes& sizes) {
    checkInputLength(len);
    // Has to precede checkSeparate, which casts capacity to unsigned: -1 would become a huge range
    // there.
    if (capacity < 0) raise(errors::invalidLength);
    const int threads = checkOptions(options);
    checkSeparate(src, len, dst, capacity);
    const int64_t limit = options.maxOutputSize;
    OutputTarget out = fixedTarget(dst, capacity, limit);
    // The smaller of limit and capacity, or capacity alone when there is no limit. With a capacity
    // of 4096, a limit of 1000 gives 1000 and a limit of 8000 gives 4096.
    const int64_t ceiling = limit != noSizeLimit && limit <= capacity ? limit : capacity;
    readWholeOnThreads(out, ceiling, src, len, dataFormat, options.singleMember, path, threads, sizes,
                       sharedPool(options));
    // Decoding moves out.pos forward from dst, so the difference is the number of bytes written,
    // not the input consumed.
    return out.pos - dst;
}

StreamResult uncompressStreamWith(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                                  const OutputSink& sink, const UncompressOptions& options,
                                  const MemberRunSizes& sizes) {
    checkInputLength(len);
    const int threads = checkOptions(options);
    // Declared outside the try block so that the handler can still read inSink after the decoder
    // has unwound.
    StreamState state;
    state.sink = &sink;
    state.limit = options.maxOutputSize;
    try {
        OutputTarget out = streamTarget(state);
        const int64_t consumed = handingOverOnError(out, state, [&] {
            const int64_t end = readWholeOnThreads(out, options.maxOutputSize, src, len, dataFormat,
                                                   options.singleMember, DecoderPath::fast, threads, sizes,
                                                   sharedPool(options));
            // Has to run before handedOut is read below, so that the total includes the bytes
            // still waiting in the buffer.
            flushStream(out, state);
            return end;
        });
        return {consumed, state.handedOut};
    } catch (const std::bad_alloc&) {
        if (state.inSink) throw;  // the sink's own, passed on unchanged
        raise(errors::outOfMemory);
    }
}

// Every entry point that may allocate runs its work through withMemoryAsError,
// so that an allocation failing anywhere inside the library reaches the
// caller as BrovikError.
std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat) {
    return withMemoryAsError([&] { return uncompressWith(src, len, dataFormat, DecoderPath::fast); });
}

std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                       const UncompressOptions& options) {
    return withMemoryAsError([&] { return uncompressWith(src, len, dataFormat, DecoderPath::fast, options); });
}

StreamResult uncompressStream(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                              const OutputSink& sink, const UncompressOptions& options) {
    // Not wrapped in withMemoryAsError, unlike its neighbours: that would also turn a
    // std::bad_alloc thrown by the caller's sink into a BrovikError. uncompressStreamWith tells
    // the two cases apart itself.
    return uncompressStreamWith(src, len, dataFormat, sink, options, {});
}

int64_t uncompressInto(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, uint8_t* dst,
                       int64_t capacity) {
    return withMemoryAsError([&] { return uncompressIntoWith(src, len, dataFormat, dst, capacity, DecoderPath::fast); });
}

int64_t uncompressInto(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, uint8_t* dst,
                       int64_t capacity, const UncompressOptions& options) {
    return withMemoryAsError(
        [&] { return uncompressIntoWith(src, len, dataFormat, dst, capacity, DecoderPath::fast, options); });
}

std::string uncompress(const std::string& src, CompressedDataFormat dataFormat) {
    // The explicit view matters: passing src itself would pick this same overload again and
    // recurse without end. The other string and vector forms convert for the same reason.
    return uncompress(std::string_view(src), dataFormat);
}

std::vector<uint8_t> uncompress(const std::vector<uint8_t>& src, CompressedDataFormat dataFormat) {
    return uncompress(std::span<const uint8_t>(src), dataFormat);
}

std::string uncompress(std::string_view src, CompressedDataFormat dataFormat) {
    return uncompress(bytesOf(src), lengthOf(src), dataFormat);
}

std::vector<uint8_t> uncompress(std::span<const uint8_t> src, CompressedDataFormat dataFormat) {
    return withMemoryAsError([&] {
        // Decodes straight into the vector, with no std::string in between, which is why it
        // bypasses uncompressWith.
        return uncompressToBuffer<std::vector<uint8_t>>(bytesOf(src), lengthOf(src), dataFormat, DecoderPath::fast,
                                                        {});
    });
}

// The chunk writer with one thread, which it codes on, is the
// single-threaded writer: the same bytes, each chunk's output sized from its
// tokens and the result sized once.
std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat) {
    return withMemoryAsError([&] { return compressChunks(src, len, level, dataFormat, 1); });
}

std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat,
                     const CompressOptions& options) {
    const int threads = resolveThreadCount(options.threads);
    return withMemoryAsError(
        [&] { return compressChunks(src, len, level, dataFormat, threads, options.optimalLevel); });
}

std::string compress(const std::string& src, int64_t level, CompressedDataFormat dataFormat,
                     const CompressOptions& options) {
    return compress(std::string_view(src), level, dataFormat, options);
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level, CompressedDataFormat dataFormat,
                              const CompressOptions& options) {
    return compress(std::span<const uint8_t>(src), level, dataFormat, options);
}

std::string compress(std::string_view src, int64_t level, CompressedDataFormat dataFormat,
                     const CompressOptions& options) {
    return compress(bytesOf(src), lengthOf(src), level, dataFormat, options);
}

std::vector<uint8_t> compress(std::span<const uint8_t> src, int64_t level, CompressedDataFormat dataFormat,
                              const CompressOptions& options) {
    const std::string packed = compress(bytesOf(src), lengthOf(src), level, dataFormat, options);
    // compress has already translated its own allocation failures; this second wrapper covers the
    // copy. Both buffers are alive during it, so for a moment the compressed data is held twice.
    return withMemoryAsError([&] { return toVector(packed); });
}

std::string compress(const std::string& src, int64_t level, CompressedDataFormat dataFormat) {
    return compress(std::string_view(src), level, dataFormat);
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level, CompressedDataFormat dataFormat) {
    return compress(std::span<const uint8_t>(src), level, dataFormat);
}

std::string compress(std::string_view src, int64_t level, CompressedDataFormat dataFormat) {
    return compress(bytesOf(src), lengthOf(src), level, dataFormat);
}

std::vector<uint8_t> compress(std::span<const uint8_t> src, int64_t level, CompressedDataFormat dataFormat) {
    const std::string packed = compress(bytesOf(src), lengthOf(src), level, dataFormat);
    return withMemoryAsError([&] { return toVector(packed); });
}

const char* version() { return BROVIK_VERSION_STRING; }

int64_t compressBound(int64_t len, int64_t level, CompressedDataFormat dataFormat) {
    return compressBoundOf(len, level, dataFormat);
}

// crc is the checksum of the bytes before data, so a long input can be summed piece by piece. A
// zero length is accepted, a negative one refused.
uint32_t crc32(uint32_t crc, const uint8_t* data, int64_t len) {
    if (len < 0) raise(errors::invalidLength);
    return crc32Running(crc, data, len);
}

uint32_t adler32(uint32_t adler, const uint8_t* data, int64_t len) {
    if (len < 0) raise(errors::invalidLength);
    return adler32Running(adler, data, len);
}

// Gives the checksum of two pieces joined together from their separate checksums, without reading
// the data again. The order counts: crc1 belongs to the first piece, and len2 is the length of the
// second.
uint32_t crc32Combine(uint32_t crc1, uint32_t crc2, int64_t len2) {
    if (len2 < 0) raise(errors::invalidLength);
    return crc32OfConcatenation(crc1, crc2, len2);
}

uint32_t adler32Combine(uint32_t adler1, uint32_t adler2, int64_t len2) {
    if (len2 < 0) raise(errors::invalidLength);
    return adler32OfConcatenation(adler1, adler2, len2);
}

// The chunk stream, and the chunk still taking input.
struct Compressor::State {
    ChunkStream stream;
    // Null when no chunk is open: before the first byte and right after a chunk fills up exactly.
    // The slot belongs to the stream and is not freed through this pointer.
    ChunkSlot* filling = nullptr;
};

Compressor::Compressor(int64_t level, CompressedDataFormat dataFormat, const CompressOptions& options)
    : state_(withMemoryAsError([&] {
          return std::unique_ptr<State>(new State{
              {level, dataFormat, resolveThreadCount(options.threads), slotsPerWorker, options.optimalLevel}});
      })) {}

// Defaulted here and not in the class because destroying state_ needs the complete State type. A
// moved-from Compressor holds a null state_, so write and finish on it raise streamFinished.
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

void Compressor::write(const uint8_t* src, int64_t len, std::string& out) {
    if (!state_) raise(errors::streamFinished);
    // Outside the try block, so a refused length leaves the compressor usable, whereas a failure
    // further down ends it.
    checkInputLength(len);
    try {
        withMemoryAsError([&] {
            ChunkStream& stream = state_->stream;
            // A reference to the pointer, so that setting it to null below changes the state
            // itself and carries over to the next call.
            ChunkSlot*& filling = state_->filling;
            const int64_t size = stream.chunkSize();
            while (len > 0) {
                // A slot is taken only once there is a byte to put in it, so an empty write opens
                // no chunk.
                if (filling == nullptr) {
                    filling = &stream.nextSlot(out);
                    // The slot may still hold the input of an earlier chunk.
                    filling->input.clear();
                    filling->input.reserve(size);
                }
                HugePageBytes& input = filling->input;
                // Never more than the open chunk has room for. With a chunk size of 100, 70 bytes
                // held and 50 arriving, 30 fill this chunk and the other 20 open the next one.
                const int64_t take = std::min(len, size - input.size());
                input.append(src, take);
                src += take;
                len -= take;
                if (input.size() == size) {
                    // Once submitted, the slot is the stream's to read, so the pointer is dropped
                    // and the next byte takes a new slot. The false says this is not known to be
                    // the last chunk; finish passes true for its remainder.
                    stream.submit(*filling, input.data(), size, false);
                    filling = nullptr;
                }
            }
            stream.joinFinished(out);
        });
    } catch (...) {
        // The failure may have come after part of the input was taken or part of the output
        // appended, so the stream cannot be resumed. Dropping the state makes later calls raise
        // streamFinished, and the first error still reaches the caller.
        state_.reset();
        throw;
    }
}

void Compressor::write(std::string_view src, std::string& out) { write(bytesOf(src), lengthOf(src), out); }

void Compressor::finish(std::string& out) {
    if (!state_) raise(errors::streamFinished);
    try {
        withMemoryAsError([&] {
            ChunkSlot*& filling = state_->filling;
            // An open chunk here holds at least one byte and less than a full chunk. If the input
            // ended exactly on a chunk boundary, or there was none, nothing is submitted and
            // stream.finish alone closes the output.
            if (filling != nullptr) {
                const HugePageBytes& input = filling->input;
                state_->stream.submit(*filling, input.data(), input.size(), true);
                filling = nullptr;
            }
            state_->stream.finish(out);
        });
    } catch (...) {
        state_.reset();
        throw;
    }
    // Frees the stream and its slots at once, without waiting for the destructor, and makes a
    // second finish raise streamFinished.
    state_.reset();
}

}  // namespace brovik
