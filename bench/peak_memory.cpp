// Speed and peak memory of one compression of a large input, one library and
// level per process so that the peak resident size belongs to that run alone:
//   peak_memory brovik|zlib|libdeflate LEVEL [MEGABYTES]
// The input is generated (half text-like, half binary records) unless
// BROVIK_BENCH_FILE names a file, which is then repeated up to the size.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_data.h"
#include "brovik.h"
#ifdef BROVIK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

long statusKilobytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long value = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field));
    if (status != nullptr) std::fclose(status);
    return value;
}

// Resets the kernel's peak resident size to the current one, so that the
// peak measured afterwards belongs to the compression alone.
void resetPeak() {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

std::string makeInput(size_t size) {
    std::string sample = brovik::bench::fileNamedByEnvironment();
    if (sample.empty()) return brovik::bench::generatedText(size / 2) + brovik::bench::generatedBinary(size - size / 2);
    std::string input;
    input.reserve(size);
    while (input.size() < size) input.append(sample, 0, std::min(sample.size(), size - input.size()));
    return input;
}

size_t zlibCompress(const std::string& input, int level) {
    uLongf size = compressBound(input.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(input.data()), input.size(),
              level);
    return size;
}

size_t libdeflateCompress(const std::string& input, int level) {
#ifdef BROVIK_HAVE_LIBDEFLATE
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_zlib_compress_bound(c, input.size()), '\0');
    const size_t size = libdeflate_zlib_compress(c, input.data(), input.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return size;
#else
    (void)input;
    (void)level;
    std::fprintf(stderr, "built without libdeflate\n");
    std::exit(2);
#endif
}

size_t compressWith(const std::string& library, const std::string& input, int level) {
    if (library == "zlib") return zlibCompress(input, level);
    if (library == "libdeflate") return libdeflateCompress(input, level);
    return brovik::compress(input, level, brovik::dfZlib).size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s brovik|zlib|libdeflate LEVEL [MEGABYTES]\n", argv[0]);
        return 2;
    }
    const std::string library = argv[1];
    const int level = std::atoi(argv[2]);
    const size_t size = static_cast<size_t>(argc > 3 ? std::atol(argv[3]) : 100) << 20;
    const std::string input = makeInput(size);
    resetPeak();
    const long before = statusKilobytes("VmRSS:");

    const auto start = std::chrono::steady_clock::now();
    const size_t compressed = compressWith(library, input, level);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const long after = statusKilobytes("VmHWM:");
    std::printf("%-10s level %2d: %8.1f MB/s  ratio %6.3f  peak RSS %5ld MiB, above the input %4ld MiB\n",
                library.c_str(), level, static_cast<double>(size) / 1e6 / seconds,
                static_cast<double>(size) / static_cast<double>(compressed), after / 1024, (after - before) / 1024);
    return 0;
}
