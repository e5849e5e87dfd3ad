#include "brovik.h"

#include <algorithm>

#include "brovik/adler32.h"
#include "brovik/chunk.h"
#include "brovik/crc.h"
#include "brovik/gzip.h"
#include "brovik/inflate.h"

namespace brovik {

namespace {

// Empty containers still hand the library a valid pointer to no bytes.
constexpr uint8_t noBytes[1] = {0};

const uint8_t* bytesOf(const std::string& s) {
    return s.empty() ? noBytes : reinterpret_cast<const uint8_t*>(s.data());
}

const uint8_t* bytesOf(const std::vector<uint8_t>& v) { return v.empty() ? noBytes : v.data(); }

std::vector<uint8_t> toVector(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

CompressedDataFormat detectFormat(const uint8_t* src, int64_t len) {
    if (len >= 19 && src[0] == 0x1F) {
        if (src[1] == 0x8B && src[2] == 0x08 && src[3] <= 0x1F) return dfGzip;
        throw BrovikError("Unable to detect compressed data format");
    }
    if (len >= 7 && (src[0] & 0x0F) == 8 && src[0] < 0x80 && (src[0] * 256 + src[1]) % 31 == 0) return dfZlib;
    throw BrovikError("Unable to detect compressed data format");
}

std::string uncompressZlib(const uint8_t* src, int64_t len) {
    if (len < 6) throw BrovikError("Invalid buffer, unable to uncompress");
    const uint8_t cmf = src[0];
    const uint8_t flg = src[1];
    if ((cmf & 0x0F) != 8) throw BrovikError("Unsupported compression method");
    if ((cmf >> 4) > 7) throw BrovikError("Invalid compression info");
    if ((cmf * 256 + flg) % 31 != 0) throw BrovikError("Invalid header");
    if (flg & 0x20) throw BrovikError("Preset dictionary is not yet supported");
    std::string result;
    inflate(result, src, len, 2);
    const uint8_t* trailer = src + len - 4;
    const uint32_t expected =
        uint32_t{trailer[0]} << 24 | uint32_t{trailer[1]} << 16 | uint32_t{trailer[2]} << 8 | trailer[3];
    if (adler32(reinterpret_cast<const uint8_t*>(result.data()), static_cast<int64_t>(result.size())) != expected)
        throw BrovikError("Checksum verification failed");
    return result;
}

}  // namespace

std::string uncompress(const uint8_t* src, int64_t len, CompressedDataFormat dataFormat) {
    std::string result;
    switch (dataFormat) {
        case dfDetect: return uncompress(src, len, detectFormat(src, len));
        case dfZlib: return uncompressZlib(src, len);
        case dfGzip: uncompressGzip(result, src, len); return result;
        case dfDeflate: inflate(result, src, len, 0); return result;
    }
    throw BrovikError("Unable to detect compressed data format");
}

std::string uncompress(const std::string& src, CompressedDataFormat dataFormat) {
    return uncompress(bytesOf(src), static_cast<int64_t>(src.size()), dataFormat);
}

std::vector<uint8_t> uncompress(const std::vector<uint8_t>& src, CompressedDataFormat dataFormat) {
    return toVector(uncompress(bytesOf(src), static_cast<int64_t>(src.size()), dataFormat));
}

// The chunk writer with one thread, which it codes on, is the
// single-threaded writer: the same bytes, each chunk's output sized from its
// tokens and the result sized once.
std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat) {
    return compressChunks(src, len, level, dataFormat, 1);
}

std::string compress(const uint8_t* src, int64_t len, int64_t level, CompressedDataFormat dataFormat,
                     const CompressOptions& options) {
    const int threads = resolveThreadCount(options.threads);
    return withMemoryAsError([&] { return compressChunks(src, len, level, dataFormat, threads); });
}

std::string compress(const std::string& src, int64_t level, CompressedDataFormat dataFormat,
                     const CompressOptions& options) {
    return compress(bytesOf(src), static_cast<int64_t>(src.size()), level, dataFormat, options);
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level, CompressedDataFormat dataFormat,
                              const CompressOptions& options) {
    return toVector(compress(bytesOf(src), static_cast<int64_t>(src.size()), level, dataFormat, options));
}

std::string compress(const std::string& src, int64_t level, CompressedDataFormat dataFormat) {
    return compress(bytesOf(src), static_cast<int64_t>(src.size()), level, dataFormat);
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& src, int64_t level, CompressedDataFormat dataFormat) {
    return toVector(compress(bytesOf(src), static_cast<int64_t>(src.size()), level, dataFormat));
}

Compressor::Compressor(int64_t level, CompressedDataFormat dataFormat, const CompressOptions& options)
    : stream_(withMemoryAsError(
          [&] { return std::make_unique<ChunkStream>(level, dataFormat, resolveThreadCount(options.threads)); })) {}

Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

void Compressor::checkOpen() const {
    if (!stream_) throw BrovikError(streamFinishedMessage);
}

void Compressor::write(const uint8_t* src, int64_t len, std::string& out) {
    checkOpen();
    if (len < 0) throw BrovikError("Invalid buffer length");
    try {
        withMemoryAsError([&] {
            const int64_t size = stream_->chunkSize();
            while (len > 0) {
                if (filling_ == nullptr) {
                    filling_ = &stream_->nextSlot(out);
                    filling_->input.clear();
                    filling_->input.reserve(static_cast<size_t>(size));
                }
                std::string& input = filling_->input;
                const int64_t take = std::min(len, size - static_cast<int64_t>(input.size()));
                input.append(reinterpret_cast<const char*>(src), static_cast<size_t>(take));
                src += take;
                len -= take;
                if (static_cast<int64_t>(input.size()) == size) {
                    stream_->submit(*filling_, reinterpret_cast<const uint8_t*>(input.data()), size, false);
                    filling_ = nullptr;
                }
            }
            stream_->joinFinished(out);
        });
    } catch (...) {
        stream_.reset();
        throw;
    }
}

void Compressor::write(const std::string& src, std::string& out) {
    write(bytesOf(src), static_cast<int64_t>(src.size()), out);
}

void Compressor::finish(std::string& out) {
    checkOpen();
    try {
        withMemoryAsError([&] {
            if (filling_ != nullptr) {
                const std::string& input = filling_->input;
                stream_->submit(*filling_, reinterpret_cast<const uint8_t*>(input.data()),
                                static_cast<int64_t>(input.size()), true);
                filling_ = nullptr;
            }
            stream_->finish(out);
        });
    } catch (...) {
        stream_.reset();
        throw;
    }
    stream_.reset();
}

}  // namespace brovik
