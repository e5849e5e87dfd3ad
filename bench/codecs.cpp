/*
 * Wraps the one-shot gzip, zlib and checksum calls of several libraries in functions of matching
 * signatures, and builds the tables through which a benchmark picks and runs them. A gzip decoder
 * first reads the output size from the member's trailer, then obtains a block or a reused buffer
 * of that size, decodes, and returns an Output. The wrappers for zlib, libdeflate and ISA-L turn
 * failures into std::runtime_error. The decoders into reused buffers each keep a static vector, so
 * their result must be consumed before the same decoder runs again, and one decoder must not run
 * on two threads at once.
 */
#include "codecs.h"

#include <zlib.h>

#include <stdexcept>
#include <utility>

#include "brovik.h"
#include "brovik/adler32.h"
#include "brovik/crc.h"
#include "brovik/cpu.h"
#include "brovik/internal.h"

#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef BROVIK_BENCH_HAVE_ISAL
#include <isa-l.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace brovik::bench {
namespace {

Output blockOf(size_t capacity) {
    Output out;
    // A capacity of 0 still allocates one byte, so that an empty output has real storage behind
    // its pointer. The size stays 0 until the codec has reported what it wrote.
    out.block = std::make_unique_for_overwrite<uint8_t[]>(capacity == 0 ? 1 : capacity);
    return out;
}

// The uncompressed size a gzip member records in its last four bytes.
size_t gzipRecordedSize(Bytes member) {
    // A gzip member has at least a 10-byte header and an 8-byte trailer, so 18 bytes is the least
    // that can hold one, and the check also keeps the subtraction below in range.
    if (member.size() < 18) throw std::runtime_error("gzip member shorter than 18 bytes");
    const uint8_t* p = member.data() + member.size() - 4;
    // The field is little-endian: bytes 00 00 01 00 give 65536. The gzip format stores the length
    // modulo 2^32, so it equals the full length only for data under 4 GiB.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Grows `buffer` to `size` bytes (zero-filled once, in the warm-up call).
uint8_t* reused(std::vector<uint8_t>& buffer, size_t size) {
    // The vector never shrinks, so after a large message a smaller one leaves old bytes beyond its
    // own size. Growing may move the storage, which invalidates pointers and views from earlier
    // calls.
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

// The view owns nothing. Because block stays null, Output::bytes() goes on to return this view.
Output viewOf(const uint8_t* data, size_t size) {
    Output out;
    out.view = Bytes(data, size);
    return out;
}

Output brovikDecompressIntoReused(Bytes member) {
    static std::vector<uint8_t> buffer;
    const size_t size = gzipRecordedSize(member);
    uint8_t* dst = reused(buffer, size);
    const int64_t n = brovik::uncompressInto(member.data(), static_cast<int64_t>(member.size()), dfGzip, dst,
                                             static_cast<int64_t>(size));
    // The view covers the count the decoder returned rather than the size from the trailer.
    return viewOf(dst, static_cast<size_t>(n));
}

// Takes the destination and capacity only to fit MessageDecoder::run; the decoded string is built,
// measured and discarded within the call, so its allocation is part of the measured cost.
size_t brovikMessage(Bytes stream, uint8_t*, size_t) {
    return brovik::uncompress(stream.data(), static_cast<int64_t>(stream.size()), dfZlib).size();
}

size_t brovikMessageInto(Bytes stream, uint8_t* dst, size_t capacity) {
    return static_cast<size_t>(brovik::uncompressInto(stream.data(), static_cast<int64_t>(stream.size()), dfZlib, dst,
                                                      static_cast<int64_t>(capacity)));
}

// Levels above 9 are the options' near-optimal ones.
Output brovikCompress(Bytes input, int level) {
    const auto len = static_cast<int64_t>(input.size());
    // Level 11, for example, is passed as levelBest with optimalLevel set to 11, while level 6
    // goes through unchanged with default options.
    if (level > levelBest)
        return {brovik::compress(input.data(), len, levelBest, dfGzip, CompressOptions{.optimalLevel = level}), nullptr,
                0};
    return {brovik::compress(input.data(), len, level, dfGzip), nullptr, 0};
}

}  // namespace

// zlib's one-shot form: deflateInit2 with windowBits 31 (gzip), one deflate
// call into a deflateBound-sized block.
Output zlibCompress(Bytes input, int level) {
    z_stream z{};
    // The 31 is 15 for a 32 KiB window plus 16, which asks zlib for a gzip wrapper instead of its
    // own.
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib deflateInit2 failed");
    // Asked after deflateInit2 because the bound depends on the stream's settings, including the
    // wrapper. With that much room, a single Z_FINISH call can complete the stream.
    const uLong bound = deflateBound(&z, static_cast<uLong>(input.size()));
    Output out = blockOf(bound);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.block.get();
    z.avail_out = static_cast<uInt>(bound);
    const int status = deflate(&z, Z_FINISH);
    out.size = z.total_out;
    deflateEnd(&z);
    // The status is tested only after deflateEnd, so that the throw does not leak the stream's
    // internal state.
    if (status != Z_STREAM_END) throw std::runtime_error("zlib deflate did not finish");
    return out;
}

Output zlibDecompress(Bytes member) {
    const size_t size = gzipRecordedSize(member);
    Output out = blockOf(size);
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) throw std::runtime_error("zlib inflateInit2 failed");
    z.next_in = const_cast<Bytef*>(member.data());
    z.avail_in = static_cast<uInt>(member.size());
    z.next_out = out.block.get();
    z.avail_out = static_cast<uInt>(size);
    // The output block is exactly the recorded size. If the data needs more room or the input
    // stops early, inflate returns something other than Z_STREAM_END and the call fails below.
    const int status = inflate(&z, Z_FINISH);
    // Copied into a string before inflateEnd tears the stream down. zlib leaves msg null for some
    // failures, such as running out of room, hence the fallback text.
    const std::string message = z.msg != nullptr ? z.msg : "stream did not end";
    out.size = z.total_out;
    inflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("zlib inflate: " + message);
    return out;
}

Output brovikDecompress(Bytes member) {
    return {brovik::uncompress(member.data(), static_cast<int64_t>(member.size()), dfGzip), nullptr, 0};
}

namespace {

#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
Output libdeflateCompress(Bytes input, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (c == nullptr) throw std::runtime_error("libdeflate_alloc_compressor failed");
    const size_t bound = libdeflate_gzip_compress_bound(c, input.size());
    Output out = blockOf(bound);
    out.size = libdeflate_gzip_compress(c, input.data(), input.size(), out.block.get(), bound);
    libdeflate_free_compressor(c);
    // libdeflate reports failure by a length of 0, which no valid gzip member can have. The
    // compressor is already freed by then.
    if (out.size == 0) throw std::runtime_error("libdeflate_gzip_compress failed");
    return out;
}

Output libdeflateDecompressIntoReused(Bytes member) {
    static std::vector<uint8_t> buffer;
    const size_t size = gzipRecordedSize(member);
    uint8_t* dst = reused(buffer, size);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) throw std::runtime_error("libdeflate_alloc_decompressor failed");
    size_t written = 0;
    // Passing a count pointer makes libdeflate accept output shorter than the capacity and report
    // its length; with a null pointer it would demand an exact fill.
    const libdeflate_result result = libdeflate_gzip_decompress(d, member.data(), member.size(), dst, size, &written);
    libdeflate_free_decompressor(d);
    if (result != LIBDEFLATE_SUCCESS) throw std::runtime_error("libdeflate_gzip_decompress failed");
    return viewOf(dst, written);
}

// One decompressor for the whole run, as a server decoding many messages
// keeps one.
size_t libdeflateMessageInto(Bytes stream, uint8_t* dst, size_t capacity) {
    // Allocated on the first call and kept until the process ends, so later calls pay only for
    // decoding. A failed allocation is kept too, and every call then throws.
    static libdeflate_decompressor* const d = libdeflate_alloc_decompressor();
    size_t written = 0;
    if (d == nullptr || libdeflate_zlib_decompress(d, stream.data(), stream.size(), dst, capacity, &written) !=
                            LIBDEFLATE_SUCCESS)
        throw std::runtime_error("libdeflate_zlib_decompress failed");
    return written;
}

Output libdeflateDecompress(Bytes member) {
    const size_t size = gzipRecordedSize(member);
    Output out = blockOf(size);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) throw std::runtime_error("libdeflate_alloc_decompressor failed");
    const libdeflate_result result =
        libdeflate_gzip_decompress(d, member.data(), member.size(), out.block.get(), size, &out.size);
    libdeflate_free_decompressor(d);
    if (result != LIBDEFLATE_SUCCESS) throw std::runtime_error("libdeflate_gzip_decompress failed");
    return out;
}
#endif

#ifdef BROVIK_BENCH_HAVE_ISAL
// ISA-L's higher levels need working memory from the caller, sized per level. Level 3 takes the
// default branch, as would any other value.
uint32_t isalLevelBufferSize(int level) {
    switch (level) {
        case 0: return ISAL_DEF_LVL0_DEFAULT;
        case 1: return ISAL_DEF_LVL1_DEFAULT;
        case 2: return ISAL_DEF_LVL2_DEFAULT;
        default: return ISAL_DEF_LVL3_DEFAULT;
    }
}

// isal_deflate with the whole input as the last buffer, in one call. ISA-L
// has no bound function; stored blocks cost 5 bytes per 64 KiB, so an eighth
// more plus a header's worth always suffices.
Output isalCompress(Bytes input, int level) {
    auto stream = std::make_unique<isal_zstream>();
    // Initialisation writes default values into the stream, so it has to precede the assignments
    // below or it would undo them.
    isal_deflate_init(stream.get());
    const uint32_t levelBufferSize = isalLevelBufferSize(level);
    auto levelBuffer = std::make_unique_for_overwrite<uint8_t[]>(levelBufferSize == 0 ? 1 : levelBufferSize);
    // For 65536 input bytes this gives 65536 + 8192 + 1024 = 74752.
    const size_t capacity = input.size() + input.size() / 8 + 1024;
    Output out = blockOf(capacity);
    stream->next_in = const_cast<uint8_t*>(input.data());
    stream->avail_in = static_cast<uint32_t>(input.size());
    stream->next_out = out.block.get();
    stream->avail_out = static_cast<uint32_t>(capacity);
    stream->level = static_cast<uint32_t>(level);
    // A level whose size is 0 gets a null pointer, although one byte was allocated to keep the
    // allocation itself uniform.
    stream->level_buf = levelBufferSize == 0 ? nullptr : levelBuffer.get();
    stream->level_buf_size = levelBufferSize;
    stream->gzip_flag = IGZIP_GZIP;
    stream->end_of_stream = 1;
    stream->flush = NO_FLUSH;
    const int status = isal_deflate(stream.get());
    out.size = stream->total_out;
    // COMP_OK alone is not enough, because isal_deflate also returns it when output space runs
    // out. Consumed input and the end state together show that the trailer was written.
    if (status != COMP_OK || stream->avail_in != 0 || stream->internal_state.state != ZSTATE_END)
        throw std::runtime_error("isal_deflate failed");
    return out;
}

Output isalDecompress(Bytes member) {
    const size_t size = gzipRecordedSize(member);
    Output out = blockOf(size);
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->next_in = const_cast<uint8_t*>(member.data());
    state->avail_in = static_cast<uint32_t>(member.size());
    state->next_out = out.block.get();
    state->avail_out = static_cast<uint32_t>(size);
    // Set after isal_inflate_init, which resets this field. It makes ISA-L parse the gzip header
    // and verify the trailer instead of expecting raw DEFLATE.
    state->crc_flag = ISAL_GZIP;
    const int status = isal_inflate(state.get());
    out.size = state->total_out;
    // The decoder can return ISAL_DECOMP_OK when input merely ran out, so the block state must
    // also show that the stream finished.
    if (status != ISAL_DECOMP_OK || state->block_state != ISAL_BLOCK_FINISH)
        throw std::runtime_error("isal_inflate failed with " + std::to_string(status));
    return out;
}

Output isalDecompressIntoReused(Bytes member) {
    static std::vector<uint8_t> buffer;
    const size_t size = gzipRecordedSize(member);
    uint8_t* dst = reused(buffer, size);
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->next_in = const_cast<uint8_t*>(member.data());
    state->avail_in = static_cast<uint32_t>(member.size());
    state->next_out = dst;
    state->avail_out = static_cast<uint32_t>(size);
    state->crc_flag = ISAL_GZIP;
    const int status = isal_inflate(state.get());
    if (status != ISAL_DECOMP_OK || state->block_state != ISAL_BLOCK_FINISH)
        throw std::runtime_error("isal_inflate failed with " + std::to_string(status));
    return viewOf(dst, state->total_out);
}
#endif

int64_t lengthOf(Bytes data) { return static_cast<int64_t>(data.size()); }

uint32_t brovikCrc(Bytes d) { return brovik::crc32(0, d.data(), lengthOf(d)); }
// The _z variant takes a size_t length, so the span's size is passed without narrowing to uInt.
uint32_t zlibCrc(Bytes d) { return static_cast<uint32_t>(crc32_z(0, d.data(), d.size())); }

uint32_t brovikAdler(Bytes d) { return brovik::adler32(1, d.data(), lengthOf(d)); }
uint32_t zlibAdler(Bytes d) { return static_cast<uint32_t>(adler32_z(1, d.data(), d.size())); }

// Each kernel called directly, by its place in the kernel list (a plain
// function pointer per row, as every codec has).
template <size_t index>
uint32_t brovikCrcKernel(Bytes d) {
    // A kernel advances the raw register, so the all-ones preset and the complement are applied
    // here, whereas brovikCrc passes 0 in the manner of zlib's crc32. The Adler kernels need only
    // their starting value of 1.
    return ~brovik::crcKernels()[index].advance(d.data(), lengthOf(d), 0xFFFFFFFF);
}
template <size_t index>
uint32_t brovikAdlerKernel(Bytes d) {
    return brovik::adlerKernels()[index].run(d.data(), lengthOf(d), 1);
}

// Expands to one call of add per index, all CRC kernels first and then all Adler ones. The index
// must be a template argument because Checksum::run is a plain function pointer and cannot carry
// it at run time. Kernels this processor cannot run get no row, so the number of rows varies by
// machine.
template <size_t... index>
void addKernelRows(std::vector<Checksum>& all, std::index_sequence<index...>) {
    const brovik::CpuFeatures& cpu = brovik::processorFeatures();
    auto add = [&all, &cpu](const char* algorithm, const char* name, bool runs, uint32_t (*run)(Bytes)) {
        if (runs) all.push_back({algorithm, std::string("brovik-") + name, run});
    };
    (add("crc32", brovik::crcKernels()[index].name, brovik::crcKernels()[index].runsOn(cpu), brovikCrcKernel<index>),
     ...);
    (add("adler32", brovik::adlerKernels()[index].name, brovik::adlerKernels()[index].runsOn(cpu),
         brovikAdlerKernel<index>),
     ...);
}

#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
uint32_t libdeflateCrc(Bytes d) { return libdeflate_crc32(0, d.data(), d.size()); }
uint32_t libdeflateAdler(Bytes d) { return libdeflate_adler32(1, d.data(), d.size()); }
#endif
#ifdef BROVIK_BENCH_HAVE_ISAL
// crc32_gzip_refl presets and complements the register itself: an initial
// value of 0 gives the finished CRC-32, as zlib's crc32(0, ...) does.
uint32_t isalCrc(Bytes d) { return crc32_gzip_refl(0, d.data(), d.size()); }
uint32_t isalAdler(Bytes d) { return isal_adler32(1, d.data(), d.size()); }
#endif

}  // namespace

Compressor brovikCompressor(int level) { return {"brovik", level, brovikCompress}; }

std::vector<Compressor> peerCompressors() {
    std::vector<Compressor> all;
    // Rows of one codec share a function and differ only in the level handed to it.
    for (int level : {1, 6, 9}) all.push_back({"zlib", level, zlibCompress});
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    for (int level : {1, 6, 9, 10, 11, 12}) all.push_back({"libdeflate", level, libdeflateCompress});
#endif
#ifdef BROVIK_BENCH_HAVE_ISAL
    for (int level : {0, 1, 2, 3}) all.push_back({"isa-l", level, isalCompress});
#endif
    return all;
}

std::vector<Decompressor> decompressors() {
    std::vector<Decompressor> all = {{"brovik", brovikDecompress}, {"zlib", zlibDecompress}};
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    all.push_back({"libdeflate", libdeflateDecompress});
#endif
#ifdef BROVIK_BENCH_HAVE_ISAL
    all.push_back({"isa-l", isalDecompress});
#endif
    return all;
}

std::vector<Decompressor> reusedBufferDecompressors() {
    std::vector<Decompressor> all = {{"brovik-into", brovikDecompressIntoReused}};
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    all.push_back({"libdeflate-into", libdeflateDecompressIntoReused});
#endif
#ifdef BROVIK_BENCH_HAVE_ISAL
    all.push_back({"isa-l-into", isalDecompressIntoReused});
#endif
    return all;
}

std::vector<MessageDecoder> messageDecoders() {
    std::vector<MessageDecoder> all = {{"brovik", brovikMessage}, {"brovik-into", brovikMessageInto}};
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    all.push_back({"libdeflate-into", libdeflateMessageInto});
#endif
    return all;
}

std::vector<Checksum> checksums() {
    std::vector<Checksum> all = {{"crc32", "brovik", brovikCrc}, {"adler32", "brovik", brovikAdler}};
    // Both lists have four kernels; a longer list shows here as a failed check.
    constexpr size_t kernels = 4;
    // The index sequence is fixed at compile time, so this has to come before addKernelRows: with
    // a shorter list the rows would index past its end.
    if (brovik::crcKernels().size() != kernels || brovik::adlerKernels().size() != kernels)
        throw std::runtime_error("brovik_bench lists 4 kernels per checksum");
    addKernelRows(all, std::make_index_sequence<kernels>());
    all.push_back({"crc32", "zlib", zlibCrc});
    all.push_back({"adler32", "zlib", zlibAdler});
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    all.push_back({"crc32", "libdeflate", libdeflateCrc});
    all.push_back({"adler32", "libdeflate", libdeflateAdler});
#endif
#ifdef BROVIK_BENCH_HAVE_ISAL
    all.push_back({"crc32", "isa-l", isalCrc});
    all.push_back({"adler32", "isa-l", isalAdler});
#endif
    return all;
}

std::vector<Library> libraries() {
    // zlibVersion() reports the library loaded at run time, while the libdeflate and ISA-L strings
    // come from the headers used at build time.
    std::vector<Library> all = {{"zlib", zlibVersion()}};
#ifdef BROVIK_BENCH_HAVE_LIBDEFLATE
    all.push_back({"libdeflate", LIBDEFLATE_VERSION_STRING});
#else
    all.push_back({"libdeflate", ""});
#endif
#ifdef BROVIK_BENCH_HAVE_ISAL
    all.push_back({"isa-l", std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) + "." +
                                std::to_string(ISAL_PATCH_VERSION)});
#else
    all.push_back({"isa-l", ""});
#endif
    return all;
}

}  // namespace brovik::bench
