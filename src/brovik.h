// Brovik: whole-buffer compression and decompression in raw DEFLATE
// (RFC 1951), zlib (RFC 1950) and gzip (RFC 1952).
#pragma once

#include <algorithm>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The span forms need C++20; a C++17 program gets every other form.
#if __cplusplus >= 202002L
#include <span>
#define BROVIK_HAS_SPAN 1
#endif

#include "brovik/common.h"
#include "brovik/version.h"

namespace brovik {

// Decompresses `len` bytes at `src`. With dfDetect the format is recognised
// from the first bytes (zlib or gzip; raw DEFLATE is never guessed).
BROVIK_API std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat);
BROVIK_API std::string uncompress(const std::string& src, CompressedDataFormat dataFormat = dfDetect);
BROVIK_API std::vector<uint8_t> uncompress(const std::vector<uint8_t>& src,
                                           CompressedDataFormat dataFormat = dfDetect);
BROVIK_API std::string uncompress(std::string_view src, CompressedDataFormat dataFormat = dfDetect);
#ifdef BROVIK_HAS_SPAN
BROVIK_API std::vector<uint8_t> uncompress(std::span<const uint8_t> src, CompressedDataFormat dataFormat = dfDetect);
#endif

// Decompresses `len` bytes at `src` into the caller's `capacity` bytes at
// `dst` and returns how many it wrote. Nothing is allocated for the output
// and nothing is written past `capacity`; output that does not fit raises
// BrovikError "Output buffer too small". The two buffers must not overlap:
// if they share a byte the call raises "Input and output buffers overlap".
// Otherwise the bytes and the errors are those of uncompress.
BROVIK_API int64_t uncompressInto(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, uint8_t* dst,
                                  int64_t capacity);

class DecodePool;

struct UncompressOptions {
    // Past this many decoded bytes decoding stops with "Uncompressed data
    // exceeds the size limit"; -1: no limit.
    int64_t maxOutputSize = -1;
    // gzip: stop after the first member; StreamResult::consumed tells where
    // the next one begins.
    bool singleMember = false;
    // Decoding threads: 0 for every hardware thread, more than the machine
    // has are capped to it; negative raises "Invalid thread count". The
    // bytes and errors are those of one thread. Gzip members are shared out
    // by members, one long DEFLATE stream by chunks found in it; a small
    // input decodes on the calling thread.
    int threads = 1;
    // Threads kept from one call to the next (below): when set, its threads
    // decode, and `threads` is not looked at.
    DecodePool* pool = nullptr;
};

struct DecodePoolState;

// Decoding threads and their buffers, kept from one call to the next, for
// a caller that decodes a long gzip input of many members in windows (a
// file read a part at a time): the threads start once, and each window's
// members are decoded into memory that earlier windows already used. Every
// call that is given it returns only once its threads have stopped working
// for it, so the input and output may go as soon as it returns. One call
// uses it at a time; a moved-from one may only be assigned to or destroyed.
class BROVIK_API DecodePool {
public:
    // Raises "Invalid thread count" when negative; 0 is every hardware thread.
    explicit DecodePool(int threads);
    ~DecodePool();
    DecodePool(DecodePool&&) noexcept;
    DecodePool& operator=(DecodePool&&) noexcept;

    int threads() const;

private:
    friend DecodePoolState& stateOf(DecodePool& pool);
    std::unique_ptr<DecodePoolState> state_;
};

// As above, within the options' limits. Memory for the output stays within
// the limit plus a small constant.
BROVIK_API std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                                  const UncompressOptions& options);

// As the uncompressInto above, within the options' limits: output past
// maxOutputSize raises "Uncompressed data exceeds the size limit" (before
// "Output buffer too small" when the limit is not above the capacity).
BROVIK_API int64_t uncompressInto(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat, uint8_t* dst,
                                  int64_t capacity, const UncompressOptions& options);

// Receives the decoded bytes in order, in pieces of at most
// streamPieceSize bytes. An exception it throws passes through the library
// unchanged and ends the decoding.
using OutputSink = std::function<void(const uint8_t* data, int64_t len)>;

struct StreamResult {
    int64_t consumed;  // input bytes used: the whole stream with its container, trailer included
    int64_t produced;  // bytes handed to the sink
};

// The largest piece uncompressStream hands to its sink.
constexpr int64_t streamPieceSize = 256 << 10;

// Decodes like uncompress, with the same bytes and the same errors, holding
// only the 32 KiB window and a fixed buffer whatever the output size. When
// the input fails, everything decoded before the fault has reached the sink
// (as gzip writes what it decoded of a cut file), then the error is raised.
BROVIK_API StreamResult uncompressStream(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat,
                                         const OutputSink& sink, const UncompressOptions& options = {});

struct DecompressorState;

// Streaming decompression of input that arrives in pieces, as from a pipe:
// any number of pieces of any size, a single byte included. For every way
// of cutting an input, the sink receives exactly the bytes uncompressStream
// gives it for the whole, and the same error is raised: by the write that
// brings the bytes showing the fault, or by finish when the fault is that
// the input ends where it does. Memory stays the same whatever the stream's
// size: the 32 KiB window, one piece of output, the decoding tables and a
// few bytes of input carried from one write to the next (a whole stored
// block, at most 64 KiB, when one is cut).
//
//   brovik::Decompressor decompressor(brovik::dfGzip);
//   while (read a piece) decompressor.write(piece, size, sink);
//   brovik::StreamResult r = decompressor.finish(sink);
//
// Bytes after the stream's end (after the final block of raw DEFLATE, after
// the first member with singleMember) are taken by write but not decoded:
// finish's `consumed` counts the stream's bytes from the first write on, so
// the caller finds what followed at that offset of what it wrote. A gzip
// stream without singleMember goes on with the next member; zlib allows
// nothing after its checksum ("Checksum verification failed").
//
// After an error or after finish, write and finish raise "Decompression
// already finished" until reset. One decompressor is used by one thread at
// a time; a moved-from one may only be assigned to or destroyed.
class BROVIK_API Decompressor {
public:
    // Raises "Invalid size limit" as uncompressStream does.
    explicit Decompressor(CompressedDataFormat dataFormat = dfDetect, const UncompressOptions& options = {});
    ~Decompressor();
    Decompressor(Decompressor&&) noexcept;
    Decompressor& operator=(Decompressor&&) noexcept;

    // Takes the next `len` input bytes and hands what they decode to to
    // `sink` (possibly nothing yet). A negative `len` raises "Invalid buffer
    // length".
    void write(const uint8_t* src, int64_t len, const OutputSink& sink);
    void write(std::string_view src, const OutputSink& sink);
    // Ends the input: hands over the rest of the output and returns the
    // stream's totals, or raises what uncompress raises for an input cut here.
    StreamResult finish(const OutputSink& sink);
    // Whether the stream's end has been read (with singleMember, the first
    // member's trailer; raw DEFLATE may need a few bytes after its end to
    // know it): finish then raises nothing for a cut input, and its
    // `consumed` tells where in what was written the stream ended, so that a
    // caller reading member by member knows where the next one starts.
    bool ended() const;
    // Ready for the next stream, with the same format and options and the
    // buffers and tables already allocated.
    void reset();

    // Decodes one whole message as the free uncompressInto does, with this
    // decompressor's format and singleMember, and its tables: nothing is set
    // up per call but what the message's blocks need. Any stream in progress
    // is abandoned, as by reset; the decompressor stays usable after an
    // error.
    int64_t uncompressInto(const uint8_t* src, int64_t len, uint8_t* dst, int64_t capacity);

private:
    std::unique_ptr<DecompressorState> state_;
};

// Compresses `len` bytes at `src` at `level` (-2 to 9, see common.h) into the
// container `dataFormat`, which must not be dfDetect.
BROVIK_API std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat);
BROVIK_API std::string compress(const std::string& src, int64_t level = levelDefault,
                                CompressedDataFormat dataFormat = dfGzip);
BROVIK_API std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level = levelDefault,
                                         CompressedDataFormat dataFormat = dfGzip);
BROVIK_API std::string compress(std::string_view src, int64_t level = levelDefault,
                                CompressedDataFormat dataFormat = dfGzip);
#ifdef BROVIK_HAS_SPAN
BROVIK_API std::vector<uint8_t> compress(std::span<const uint8_t> src, int64_t level = levelDefault,
                                         CompressedDataFormat dataFormat = dfGzip);
#endif

// Text in a character array (a string literal) is compressed up to its
// first zero byte, or the whole array if it has none.
template <std::size_t N>
std::string compress(const char (&text)[N], int64_t level = levelDefault, CompressedDataFormat dataFormat = dfGzip) {
    return compress(std::string_view(text, static_cast<std::size_t>(std::find(text, text + N, '\0') - text)), level,
                    dataFormat);
}

// A zero-terminated string on its own. A character pointer with a second
// argument does not compile: it could be a length or a level, so name the
// bytes with std::string_view(p, n) (or a span) instead.
template <class Pointer, class Plain = std::remove_cv_t<std::remove_reference_t<Pointer>>,
          std::enable_if_t<std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>, int> = 0>
std::string compress(Pointer&& text) {
    return compress(std::string_view(text));
}

// The library's version, "MAJOR.MINOR.PATCH": that of the library linked,
// which a program may compare with the header's BROVIK_VERSION_STRING.
BROVIK_API const char* version();

// The most bytes compress can return for `len` input bytes at `level` in
// `dataFormat`: a buffer of this size always holds the result. Raises what
// compress raises for a bad level, format or length.
BROVIK_API int64_t compressBound(int64_t len, int64_t level, CompressedDataFormat dataFormat);

// CRC-32 (gzip's) and Adler-32 (zlib's) of `len` bytes at `data`, continuing
// the running value `crc` or `adler`: start with 0 and 1, as zlib's crc32_z
// and adler32_z, and pass each result to the next call. A negative `len`
// raises "Invalid buffer length".
BROVIK_API uint32_t crc32(uint32_t crc, const uint8_t* data, int64_t len);
BROVIK_API uint32_t adler32(uint32_t adler, const uint8_t* data, int64_t len);

// The checksum of A followed by B from A's, B's and B's length `len2`, as
// zlib's crc32_combine64 and adler32_combine64 give it, so that pieces can be
// checksummed apart (on several threads) and joined. A negative `len2`
// raises "Invalid buffer length".
BROVIK_API uint32_t crc32Combine(uint32_t crc1, uint32_t crc2, int64_t len2);
BROVIK_API uint32_t adler32Combine(uint32_t adler1, uint32_t adler2, int64_t len2);

struct CompressOptions {
    // Worker threads: 0 for every hardware thread; more than the machine's
    // hardware threads (std::thread::hardware_concurrency) counts as that
    // many, since each one holds a chunk in memory; negative raises
    // BrovikError "Invalid thread count". The output bytes are the same for
    // every count.
    int threads = 1;
    // The near-optimal levels, beyond the range of `level`: 10, 11 or 12
    // codes each chunk with a parser that prices every match length under
    // the Huffman code of its previous parse, cuts blocks where the
    // statistics change, and parses each block again (more passes and
    // deeper match searches at each step up): smaller output than level 9
    // at a few MB/s per thread. 0 leaves `level` in force; any other value
    // raises "Invalid compression level N". The level argument must still
    // be valid (-2 to 9). compressBound(len, levelBest, format) holds for
    // these levels too.
    int64_t optimalLevel = 0;
};

// compress, with the 4 MiB chunks of the input coded by up to
// options.threads threads. The functions above start no thread.
BROVIK_API std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat,
                                const CompressOptions& options);
BROVIK_API std::string compress(const std::string& src, int64_t level, CompressedDataFormat dataFormat,
                                const CompressOptions& options);
BROVIK_API std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level,
                                         CompressedDataFormat dataFormat, const CompressOptions& options);
BROVIK_API std::string compress(std::string_view src, int64_t level, CompressedDataFormat dataFormat,
                                const CompressOptions& options);
#ifdef BROVIK_HAS_SPAN
BROVIK_API std::vector<uint8_t> compress(std::span<const uint8_t> src, int64_t level, CompressedDataFormat dataFormat,
                                         const CompressOptions& options);
#endif

// Streaming compression: the input arrives in pieces of any size and the
// output leaves as it is produced. For any cut of the input the output is
// the bytes of compress of the whole. Memory stays bounded whatever the
// input size: per thread one 4 MiB chunk of input, its tokens and its
// output (and at the near-optimal levels about 20 MiB of parser state).
//
//   brovik::Compressor compressor(6, brovik::dfGzip, {.threads = 0});
//   std::string out;
//   while (read a piece) { compressor.write(piece, size, out); send out; out.clear(); }
//   compressor.finish(out); send out;
//
// Every failure raises BrovikError; after a failure while compressing, or
// after finish, the compressor raises "Compression already finished". One
// compressor is used by one thread at a time; its workers are its own.
class BROVIK_API Compressor {
public:
    // Raises what compress raises for a bad level, format or thread count.
    explicit Compressor(int64_t level = levelDefault, CompressedDataFormat dataFormat = dfGzip,
                        const CompressOptions& options = {});
    ~Compressor();
    Compressor(Compressor&&) noexcept;
    Compressor& operator=(Compressor&&) noexcept;

    // Takes the next `len` input bytes and appends to `out` the output that
    // is complete so far (possibly none). Waits while every worker is busy.
    void write(const uint8_t* src, int64_t len, std::string& out);
    void write(std::string_view src, std::string& out);
    // Ends the input and appends the rest of the stream with its trailer.
    void finish(std::string& out);

private:
    struct State;
    std::unique_ptr<State> state_;  // null once finished or failed
};

// Parts: one input compressed in pieces, on as many machines or processes
// as there are pieces, joined into exactly the bytes compress gives for the
// whole (at the same level and with the same near-optimal level). A part is
// a byte range of the whole input that starts at a multiple of
// partChunkSizeOf(level); every part but the last is a multiple of it long.
//
//   each part:   CompressedPart p = compressPart(src + start, len, level, format, isLast);
//   in order:    PartBits before = the joinPartBits of every earlier part's partBits (exclusive prefix);
//   each part:   PlacedPart placed = placePart(p, before.bits[0]);
//                write placed.bytes at containerHeader(format).size() + placed.offset,
//                ORing a shared first or last byte with its neighbour's;
//   at the end:  containerTrailer(format, combined checksum, total length) after the last byte.

constexpr int64_t partChunkSizeOf(int64_t level) { return level == levelStore ? storedPartChunkSize : partChunkSize; }

// A part's DEFLATE blocks as written from the first bit of a byte. A part
// that starts elsewhere in a byte is shifted into place by placePart.
struct CompressedPart {
    std::string bits;           // the blocks, the bits after the last zero
    int64_t bitLength = 0;      // when the part starts on a byte boundary (see partBits for elsewhere)
    int64_t firstStoredBit = -1;  // where its first stored block begins, whose padding hangs on the start; -1: none
    uint32_t checksum = 0;      // of the part's input: CRC-32 for gzip, Adler-32 for zlib, 0 for raw DEFLATE
    int64_t length = 0;         // input bytes
};

// Compresses the part of `len` bytes at `src`. `lastPart`: the part that
// ends the input, whose last block is final (an empty last part is the
// empty input's block; any other empty part has no bits). Raises what
// compress raises, and "Invalid part length" for a part other than the last
// whose length is not a multiple of partChunkSizeOf(level) (or of
// partChunkSize at the near-optimal levels).
BROVIK_API CompressedPart compressPart(const uint8_t* src, int64_t len, int64_t level,
                                       CompressedDataFormat dataFormat, bool lastPart,
                                       const CompressOptions& options = {});

// The bits a run of consecutive parts takes for each bit position 0 to 7 of
// the byte it starts at (a stored block pads to a byte boundary, so the
// length can hang on where the run starts).
struct PartBits {
    int64_t bits[8] = {};
};

BROVIK_API PartBits partBits(const CompressedPart& part);
// The run of `first` followed by `second`: associative, with PartBits{} as
// its identity, so an exclusive prefix scan (MPI_Exscan with this as a
// non-commutative operation) gives each part the bits before it, bits[0],
// since the blocks start on a byte boundary.
BROVIK_API PartBits joinPartBits(const PartBits& first, const PartBits& second);

// A part placed at bit `startBit` of the DEFLATE stream.
struct PlacedPart {
    int64_t offset = 0;        // the byte of the DEFLATE stream that bytes[0] is
    std::string bytes;         // empty for a part with no bits
    // The first byte holds the previous part's last bits in its low
    // `startBit % 8` bits (zero here); the last byte, when the part does not
    // end on a byte boundary, the next part's first bits in its high bits
    // (zero here). The two sides of such a seam byte are ORed.
    bool sharesFirstByte = false;
    bool sharesLastByte = false;
};

BROVIK_API PlacedPart placePart(const CompressedPart& part, int64_t startBit);

// The container around the blocks: the header compress writes, and the
// trailer of the whole input from its checksum and length (nothing for raw
// DEFLATE). The parts' checksums are joined in order with
// combinePartChecksums.
BROVIK_API std::string containerHeader(CompressedDataFormat dataFormat);
BROVIK_API std::string containerTrailer(CompressedDataFormat dataFormat, uint32_t checksum, int64_t length);
BROVIK_API uint32_t combinePartChecksums(CompressedDataFormat dataFormat, uint32_t first, uint32_t second,
                                         int64_t secondLength);

// Slices: one raw DEFLATE stream (the data between a container's header and
// trailer) decoded in ranges by separate decoders. Bits count from the first
// bit of src[0], least significant first.

// Where a block that is not final may begin in bits [fromBit, toBit): a
// dynamic or stored block header that passes every check short of decoding
// (Brovik's chunks begin with one). A candidate is only that: decoding from
// it must still meet where the decoding before it ended.
BROVIK_API std::vector<int64_t> blockStartCandidates(const uint8_t* src, int64_t len, int64_t fromBit, int64_t toBit);

struct DecodedSlice {
    std::string output;       // the bytes the slice decodes to
    std::string window;       // the last 32 KiB (or fewer) of the window and the output: the next slice's window
    int64_t endBit = 0;       // the first block start at or after the stop bit, or the bit after the final block
    bool finalBlock = false;  // the stream's final block ended the slice
};

// Stop bit for a slice that runs to the end of the final block.
constexpr int64_t toFinalBlock = INT64_MAX;

// Decodes from bit `startBit`, which must begin a block, until a block
// begins at or after `stopBit` or the final block ends; `window` is the
// output before the start (its last 32 KiB count), which matches may reach
// into. An empty window succeeds only where nothing reaches before the
// start: the slice's output is then right whatever came before. Raises what
// decoding the whole stream raises within the slice.
BROVIK_API DecodedSlice uncompressSlice(const uint8_t* src, int64_t len, int64_t startBit, int64_t stopBit,
                                        std::string_view window = {});

}  // namespace brovik
