// Brovik: whole-buffer compression and decompression in raw DEFLATE
// (RFC 1951), zlib (RFC 1950) and gzip (RFC 1952).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brovik/common.h"

namespace brovik {

// Decompresses `len` bytes at `src`. With dfDetect the format is recognised
// from the first bytes (zlib or gzip; raw DEFLATE is never guessed).
BROVIK_API std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat);
BROVIK_API std::string uncompress(const std::string& src, CompressedDataFormat dataFormat = dfDetect);
BROVIK_API std::vector<uint8_t> uncompress(const std::vector<uint8_t>& src,
                                           CompressedDataFormat dataFormat = dfDetect);

// Compresses `len` bytes at `src` at `level` (-2 to 9, see common.h) into the
// container `dataFormat`, which must not be dfDetect.
BROVIK_API std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat);
BROVIK_API std::string compress(const std::string& src, int64_t level = levelDefault,
                                CompressedDataFormat dataFormat = dfGzip);
BROVIK_API std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level = levelDefault,
                                         CompressedDataFormat dataFormat = dfGzip);

struct CompressOptions {
    // Worker threads: 0 for every hardware thread; negative raises
    // BrovikError "Invalid thread count". The output bytes are the same for
    // every count.
    int threads = 1;
};

// compress, with the 4 MiB chunks of the input coded by up to
// options.threads threads. The functions above start no thread.
BROVIK_API std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat,
                                const CompressOptions& options);
BROVIK_API std::string compress(const std::string& src, int64_t level, CompressedDataFormat dataFormat,
                                const CompressOptions& options);
BROVIK_API std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level,
                                         CompressedDataFormat dataFormat, const CompressOptions& options);

class ChunkStream;
struct ChunkSlot;

// Streaming compression: the input arrives in pieces of any size and the
// output leaves as it is produced. For any cut of the input the output is
// the bytes of compress of the whole. Memory stays bounded whatever the
// input size: per thread one 4 MiB chunk of input, its tokens and its
// output (one chunk more when threads > 1).
//
//   brovik::Compressor compressor(6, brovik::dfGzip, {.threads = 0});
//   std::string out;
//   while (read a piece) { compressor.write(piece, size, out); send out; out.clear(); }
//   compressor.finish(out); send out;
//
// Every failure raises BrovikError; after one, or after finish, the
// compressor raises "Compression already finished".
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
    void write(const std::string& src, std::string& out);
    // Ends the input and appends the rest of the stream with its trailer.
    void finish(std::string& out);

private:
    void checkOpen() const;
    std::unique_ptr<ChunkStream> stream_;  // null once finished or failed
    ChunkSlot* filling_ = nullptr;         // the chunk still taking input

};

}  // namespace brovik
