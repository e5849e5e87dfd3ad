// The real zlib as a test peer: whole-buffer deflate and inflate.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace brovik::testing {

// windowBits as zlib takes it: -8..-15 raw, 8..15 zlib, 24..31 gzip.
inline std::string zlibDeflate(const std::string& in, int level, int windowBits, int strategy = Z_DEFAULT_STRATEGY,
                               gz_header* header = nullptr, int memLevel = 8) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
    if (header != nullptr) {
        EXPECT_EQ(deflateSetHeader(&s, header), Z_OK);
    }
    std::string out(deflateBound(&s, in.size()) + 256, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Decodes one whole stream (windowBits + 32 detects zlib or gzip) and expects
// it to end exactly at the end of the input.
inline std::string zlibInflate(const std::string& in, int windowBits) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, windowBits), Z_OK);
    std::string out;
    char buffer[65536];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    int status;
    do {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        status = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);
    inflateEnd(&s);
    return out;
}

}  // namespace brovik::testing
