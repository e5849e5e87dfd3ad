// Decoding speed of Brovik beside zlib's inflate (and libdeflate when
// installed), on the same raw DEFLATE streams, made by zlib at level 6.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench_data.h"
#include "brovik.h"
#include "brovik/inflate.h"
#ifdef BROVIK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// Compares decoders on identical raw DEFLATE streams. The first benchmark to ask for a sample
// builds all of them, compressing each input once with zlib; later benchmarks share that list by
// index. Each benchmark picks its sample from its argument, leaves early if the input is empty,
// decodes repeatedly, and then has the decoded size checked and the throughput recorded. The size
// is the only check; contents are not compared.
struct Sample {
    std::string original;
    std::string compressed;  // raw DEFLATE
};

std::string zlibRawDeflate(const std::string& in, int level) {
    z_stream s{};
    // Negative window bits select raw DEFLATE with no header or trailer, here with a 32 KiB
    // window; the decoders must be told the same format.
    deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, in.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

const Sample& sample(int kind) {
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> all;
        // The order here is the meaning of the benchmark argument: 0 is text, 1 is binary and 2 is
        // the file, as the ArgName labels say.
        for (std::string original : {brovik::bench::generatedText(8 << 20), brovik::bench::generatedBinary(8 << 20),
                                     brovik::bench::fileNamedByEnvironment()}) {
            all.push_back({original, zlibRawDeflate(original, 6)});
        }
        return all;
    }();
    return samples[static_cast<size_t>(kind)];
}

void finish(benchmark::State& state, const Sample& s, size_t decodedSize) {
    if (decodedSize != s.original.size()) state.SkipWithError("wrong decoded size");
    // Counts decoded bytes, not compressed ones, so throughput is comparable between samples of
    // different ratios.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
    // Original over compressed, so 8 MiB packed into 2 MiB reads as 4. An empty sample never gets
    // here.
    state.counters["ratio"] = static_cast<double>(s.original.size()) / static_cast<double>(s.compressed.size());
}

bool skipEmpty(benchmark::State& state, const Sample& s) {
    if (!s.original.empty()) return false;
    state.SkipWithError("set BROVIK_BENCH_FILE to measure a file");
    // After SkipWithError the loop ends without running its body.
    for (auto _ : state) {
    }
    return true;
}

void brovikInflate(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    if (skipEmpty(state, s)) return;
    std::string out;
    for (auto _ : state) {
        // Returns a new string each time, so allocating the output is timed here, while the zlib
        // benchmark reuses one string.
        out = brovik::uncompress(s.compressed, brovik::dfDeflate);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, s, out.size());
}

void zlibInflate(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    if (skipEmpty(state, s)) return;
    std::string out(s.original.size(), '\0');
    size_t decoded = 0;
    for (auto _ : state) {
        z_stream z{};
        // Setting up and ending the stream happens inside the loop, so its cost is part of each
        // zlib iteration.
        inflateInit2(&z, -15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.compressed.data()));
        z.avail_in = static_cast<uInt>(s.compressed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
        decoded = z.total_out;
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, s, decoded);
}

#ifdef BROVIK_HAVE_LIBDEFLATE
void libdeflateInflate(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    if (skipEmpty(state, s)) return;
    std::string out(s.original.size(), '\0');
    // One decompressor serves all iterations, which keeps its allocation out of the timing.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t decoded = 0;
    for (auto _ : state) {
        libdeflate_deflate_decompress(d, s.compressed.data(), s.compressed.size(), out.data(), out.size(), &decoded);
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    finish(state, s, decoded);
}
BENCHMARK(libdeflateInflate)->ArgName("text0_binary1_file2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(brovikInflate)->ArgName("text0_binary1_file2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(zlibInflate)->ArgName("text0_binary1_file2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
