// The libraries under measurement behind one shape of call each: Brovik,
// zlib, and libdeflate and ISA-L when the build found them. Every call is a
// one-shot call on a whole buffer that sets up its own state and returns a
// fresh output, as a caller with one buffer would do it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brovik::bench {

using Bytes = std::span<const uint8_t>;

inline Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

inline bool sameBytes(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The result of one call: Brovik returns its own string; the peers write
// into a block allocated (not zero-filled) for that call. A decoder into a
// reused buffer returns a view of that buffer, valid until its next call.
struct Output {
    std::string text;
    std::unique_ptr<uint8_t[]> block;
    size_t size = 0;
    Bytes view{};

    Bytes bytes() const {
        if (block) return Bytes(block.get(), size);
        return view.data() != nullptr ? view : bytesOf(text);
    }
};

struct Compressor {
    std::string codec;
    int level = 0;
    Output (*run)(Bytes input, int level) = nullptr;
};

// Decoders of a gzip member; they size their output from its ISIZE trailer.
struct Decompressor {
    std::string codec;
    Output (*run)(Bytes gzipMember) = nullptr;
};

struct Checksum {
    std::string algorithm;  // "crc32" or "adler32"
    std::string codec;
    uint32_t (*run)(Bytes data) = nullptr;
};

struct Library {
    std::string name;
    std::string version;  // empty when the build lacks the library
};

// Decoders of a zlib stream into the caller's buffer of `capacity` bytes;
// they return the bytes written.
struct MessageDecoder {
    std::string codec;
    size_t (*run)(Bytes zlibStream, uint8_t* dst, size_t capacity) = nullptr;
};

Compressor brovikCompressor(int level);
std::vector<Compressor> peerCompressors();
std::vector<Decompressor> decompressors();  // Brovik first
// The same decoders into one buffer each that every call reuses, so that no
// call pays for fresh pages: brovik-into (uncompressInto), libdeflate-into,
// isa-l-into.
std::vector<Decompressor> reusedBufferDecompressors();
// Brovik's uncompress (a fresh string per message), uncompressInto and
// libdeflate into a reused buffer, for many small messages.
std::vector<MessageDecoder> messageDecoders();
std::vector<Checksum> checksums();          // Brovik's first within each algorithm

Output brovikDecompress(Bytes gzipMember);
Output zlibDecompress(Bytes gzipMember);
Output zlibCompress(Bytes input, int level);

std::vector<Library> libraries();

}  // namespace brovik::bench
