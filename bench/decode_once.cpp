// brovik_decode_once: decodes one zlib stream once into a buffer, by Brovik
// or by libdeflate, and does nothing else, so that an instruction counter
// (cachegrind) run over it sees the decoder and little besides:
//
//   brovik_decode_once brovik|libdeflate FILE.zz CAPACITY
//
// The output buffer is allocated without being written, so that no fill of
// it is counted; the decoded size is printed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "brovik.h"
#include "libdeflate.h"

namespace {

std::string readWhole(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return {};
    std::string data;
    char chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, got);
    std::fclose(f);
    return data;
}

int64_t decodeWithLibdeflate(const std::string& in, uint8_t* out, size_t capacity) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) return -1;
    size_t got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d, in.data(), in.size(), out, capacity, &got);
    libdeflate_free_decompressor(d);
    return r == LIBDEFLATE_SUCCESS ? static_cast<int64_t>(got) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "brovik") != 0 && std::strcmp(argv[1], "libdeflate") != 0)) {
        std::fprintf(stderr, "usage: %s brovik|libdeflate FILE.zz CAPACITY\n", argv[0]);
        return 2;
    }
    const std::string in = readWhole(argv[2]);
    const size_t capacity = std::strtoull(argv[3], nullptr, 10);
    if (in.empty() || capacity == 0) {
        std::fprintf(stderr, "%s: no input or no capacity\n", argv[0]);
        return 2;
    }
    const std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    int64_t decoded = -1;
    if (argv[1][0] == 'b') {
        try {
            decoded = brovik::uncompressInto(reinterpret_cast<const uint8_t*>(in.data()),
                                             static_cast<int64_t>(in.size()), brovik::dfZlib, out.get(),
                                             static_cast<int64_t>(capacity));
        } catch (const brovik::BrovikError& e) {
            std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
            return 1;
        }
    } else {
        decoded = decodeWithLibdeflate(in, out.get(), capacity);
        if (decoded < 0) {
            std::fprintf(stderr, "%s: libdeflate failed\n", argv[0]);
            return 1;
        }
    }
    std::printf("%lld\n", static_cast<long long>(decoded));
    return 0;
}
