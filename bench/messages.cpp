/*
 * Builds timed jobs for small messages: a buffer is cut into equal pieces, and every codec handles
 * them one call at a time. For each piece size and level, zlib first makes the streams that the
 * decoders will read; then each codec's call is wrapped in a job that passes over the pieces and
 * divides its sample by their number. Compression jobs hold views into the caller's data, which
 * must therefore outlive them, while decoding jobs own their streams jointly. Codecs made together
 * share an output block, so their jobs must not run at the same time.
 */
#include "messages.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include "brovik.h"

#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace brovik::bench {
namespace {

using Piece = std::span<const uint8_t>;

// Enough pieces that one pass takes long enough to time, few enough that
// they stay in the cache as a small-message workload's would.
constexpr size_t piecesBytes = size_t{1} << 20;
constexpr size_t maxPieces = 256;
constexpr int messageLevels[] = {1, 6};

std::vector<Piece> piecesOf(const std::string& data, size_t size) {
    std::vector<Piece> pieces;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    // The least of three limits. In a large file, 100-byte messages would give 10485 pieces and
    // are capped at 256, while 64 KiB messages give 1048576 / 65536 = 16. The last term keeps the
    // pieces inside the data, and a tail shorter than `size` is left out. It is zero for data
    // shorter than one piece, a case messageJobs() skips beforehand.
    const size_t count = std::min({maxPieces, std::max<size_t>(1, piecesBytes / size), data.size() / size});
    for (size_t i = 0; i < count; ++i) pieces.emplace_back(p + i * size, size);
    return pieces;
}

// One message through a codec; returns the output's size.
using MessageCall = std::function<size_t(Piece)>;

// The call owns what it needs, such as the output block and codec state, through captured shared
// pointers, so it can be copied into a job and used after the list that made it is gone.
struct MessageCodec {
    std::string codec;
    MessageCall call;
};

// Peers write into one block sized for the largest result, kept across calls
// (the most favourable use of them); Brovik returns a new buffer each call.
std::vector<MessageCodec> compressors(int level, size_t pieceSize) {
    auto block = std::make_shared<std::vector<uint8_t>>(::compressBound(pieceSize) + 64);
    std::vector<MessageCodec> all;
    // The time includes allocating and freeing the returned buffer.
    all.push_back({"brovik", [level](Piece in) {
                       return brovik::compress(in.data(), static_cast<int64_t>(in.size()), level, dfZlib).size();
                   }});
    all.push_back({"zlib", [level, block](Piece in) {
                       // compress2 reads this as the room available and overwrites it with the
                       // length written, so it is set afresh for each call.
                       uLongf size = block->size();
                       if (::compress2(block->data(), &size, in.data(), in.size(), level) != Z_OK)
                           throw std::runtime_error("zlib compress2 failed");
                       return static_cast<size_t>(size);
                   }});
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    std::shared_ptr<libdeflate_compressor> c(libdeflate_alloc_compressor(level), libdeflate_free_compressor);
    // Throwing here gives up the whole list, so this size and level gets no compression jobs from
    // any codec.
    if (!c) throw std::runtime_error("libdeflate_alloc_compressor failed");
    all.push_back({"libdeflate", [c, block](Piece in) {
                       const size_t size =
                           libdeflate_zlib_compress(c.get(), in.data(), in.size(), block->data(), block->size());
                       // libdeflate reports output that does not fit as size 0, not as an error
                       // code.
                       if (size == 0) throw std::runtime_error("libdeflate_zlib_compress failed");
                       return size;
                   }});
#endif
    return all;
}

// The decoders are told the size, as a message protocol would.
std::vector<MessageCodec> decompressors(size_t pieceSize) {
    // Exactly one message long, because every stream decodes to a piece of this size.
    auto block = std::make_shared<std::vector<uint8_t>>(pieceSize);
    std::vector<MessageCodec> all;
    all.push_back({"brovik", [](Piece in) {
                       return brovik::uncompress(in.data(), static_cast<int64_t>(in.size()), dfZlib).size();
                   }});
    all.push_back({"brovik-into", [block](Piece in) {
                       return static_cast<size_t>(brovik::uncompressInto(in.data(), static_cast<int64_t>(in.size()),
                                                                         dfZlib, block->data(),
                                                                         static_cast<int64_t>(block->size())));
                   }});
    // Its state and buffer reused, as libdeflate's below.
    auto reused = std::make_shared<brovik::Decompressor>(dfZlib);
    all.push_back({"brovik-reused", [block, reused](Piece in) {
                       return static_cast<size_t>(reused->uncompressInto(in.data(), static_cast<int64_t>(in.size()),
                                                                         block->data(),
                                                                         static_cast<int64_t>(block->size())));
                   }});
    all.push_back({"zlib", [block](Piece in) {
                       uLongf size = block->size();
                       if (::uncompress(block->data(), &size, in.data(), in.size()) != Z_OK)
                           throw std::runtime_error("zlib uncompress failed");
                       return static_cast<size_t>(size);
                   }});
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    std::shared_ptr<libdeflate_decompressor> d(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!d) throw std::runtime_error("libdeflate_alloc_decompressor failed");
    all.push_back({"libdeflate", [d, block](Piece in) {
                       size_t size = 0;
                       // With a place to store the actual size, libdeflate accepts output shorter
                       // than the block; the job's check of the total then catches a short result.
                       if (libdeflate_zlib_decompress(d.get(), in.data(), in.size(), block->data(), block->size(),
                                                      &size) != LIBDEFLATE_SUCCESS)
                           throw std::runtime_error("libdeflate_zlib_decompress failed");
                       return size;
                   }});
#endif
    return all;
}

// Brovik's messages must come back whole through zlib.
void checkBrovikMessages(const std::vector<Piece>& pieces, int level) {
    std::vector<uint8_t> back;
    for (Piece p : pieces) {
        const std::string packed = brovik::compress(p.data(), static_cast<int64_t>(p.size()), level, dfZlib);
        // One byte more than the message, so that a stream decoding to too much shows up in n: for
        // a 100-byte message the room is 101 and n must come back as 100.
        back.assign(p.size() + 1, 0);
        uLongf n = back.size();
        if (::uncompress(back.data(), &n, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
            n != p.size() || !std::equal(p.begin(), p.end(), back.begin()))
            throw std::runtime_error("zlib's decoding of Brovik's message differs from it");
    }
}

// Whole KiB are cut, not rounded, which is exact for the sizes used here: 100 gives "100 B" and
// 16384 gives "16 KiB".
std::string sizeName(size_t size) {
    return size < 1024 ? std::to_string(size) + " B" : std::to_string(size / 1024) + " KiB";
}

// A job that sends every piece through `call` once per pass; the sample's
// time per pass is divided among the pieces. Each pass's total output size
// must match the warm-up's.
Job messageJob(Row row, std::vector<Piece> pieces, MessageCall call, size_t expectedTotal) {
    // The pieces and the call are captured by copy, so the job does not depend on this function's
    // arguments. The pieces are still only views; their bytes must be kept alive elsewhere.
    auto pass = [pieces, call] {
        size_t total = 0;
        for (Piece p : pieces) total += call(p);
        return total;
    };
    auto check = [expectedTotal](size_t total) {
        if (total != expectedTotal) throw std::runtime_error("a message call's output size changed");
    };
    // The warm-up runs while the job is being built, so a codec that gives the wrong total throws
    // here and lands in messageJobs()'s failure list before anything is timed.
    check(pass());
    const double count = static_cast<double>(pieces.size());
    Sampler perPass = callSampler(pass, check);
    return {std::move(row), [perPass, count](double minSeconds) {
                Sample sample = perPass(minSeconds);
                // The sampler times whole passes. With 16 pieces, a pass of 1.6 ms becomes 0.1 ms
                // per message, and page faults are divided the same way. The list of pieces must
                // not be empty.
                sample.seconds /= count;
                sample.faults /= count;
                return sample;
            }};
}

}  // namespace

const std::vector<size_t>& messageSizes() {
    static const std::vector<size_t> sizes = {100, 1024, 4096, 16384, 65536};
    return sizes;
}

std::vector<Job> messageJobs(const std::string& name, const std::string& data, Failures& failures) {
    std::vector<Job> jobs;
    for (size_t size : messageSizes()) {
        if (data.size() < size) continue;
        const std::vector<Piece> pieces = piecesOf(data, size);
        // The total every decoder must reach in one pass, since the streams decode back to these
        // pieces.
        size_t originalTotal = 0;
        for (Piece p : pieces) originalTotal += p.size();
        for (int level : messageLevels) {
            const std::string what = name + " " + sizeName(size) + " level " + std::to_string(level);
            // One try block per size and level: a failure drops what is left of this combination,
            // but jobs already added stay and the next level goes on.
            try {
                // zlib's streams are what every decoder is given.
                std::vector<std::vector<uint8_t>> streams;
                std::vector<Piece> streamPieces;
                for (Piece p : pieces) {
                    uLongf n = ::compressBound(p.size());
                    std::vector<uint8_t> stream(n);
                    if (::compress2(stream.data(), &n, p.data(), p.size(), level) != Z_OK)
                        throw std::runtime_error("zlib compress2 failed");
                    // compressBound gave the worst case; the stream is cut to the length compress2
                    // reported, because decoders are told the stream's size.
                    stream.resize(n);
                    streams.push_back(std::move(stream));
                }
                for (const auto& s : streams) streamPieces.emplace_back(s.data(), s.size());
                for (MessageCodec& c : compressors(level, size)) {
                    Row row = namedRow("messages", name, c.codec, std::to_string(level), "compress " + sizeName(size));
                    row.originalBytes = size;
                    // An untimed pass finds the total that the job's later passes must repeat.
                    size_t total = 0;
                    for (Piece p : pieces) total += c.call(p);
                    if (c.codec == "brovik") checkBrovikMessages(pieces, level);
                    // The mean per message, rounded down, to match originalBytes, which is also
                    // that of one message.
                    row.compressedBytes = total / pieces.size();
                    jobs.push_back(messageJob(row, pieces, c.call, total));
                }
                // Moving the outer vector leaves the inner vectors' memory where it is, so the
                // views in streamPieces stay valid.
                auto shared = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(streams));
                for (MessageCodec& c : decompressors(size)) {
                    // The level here is the one zlib made the streams with; the decoders
                    // themselves take none.
                    Row row =
                        namedRow("messages", name, c.codec, std::to_string(level), "uncompress " + sizeName(size));
                    row.originalBytes = size;
                    // The streams live as long as the job that reads them.
                    MessageCall call = [shared, inner = c.call](Piece p) { return inner(p); };
                    jobs.push_back(messageJob(row, streamPieces, call, originalTotal));
                }
            } catch (const std::exception& e) {
                failures.push_back("messages " + what + ": " + e.what());
            }
        }
    }
    return jobs;
}

}  // namespace brovik::bench
