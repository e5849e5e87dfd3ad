// Compression speed and ratio of the raw DEFLATE encoder beside zlib at the
// same levels, on text-like and binary data generated here. Set
// BROVIK_BENCH_FILE to a path to measure that file as well.
//
// Every run, Brovik's and zlib's, produces a fresh output buffer, as a caller
// of either library would.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brovik/common.h"
#include "brovik/deflate.h"

namespace {

constexpr size_t dataSize = 4 << 20;

// Words with a skewed (roughly Zipfian) frequency, punctuation, line breaks
// and numbers: repeats at many distances and lengths, like prose or logs.
std::string textLike(size_t n) {
    static const char* const words[] = {
        "the",      "of",      "and",     "to",       "in",       "a",       "is",        "that",
        "for",      "it",      "as",      "was",      "with",     "be",      "by",        "on",
        "not",      "he",      "this",    "are",      "or",       "his",     "from",      "at",
        "which",    "but",     "have",    "an",       "had",      "they",    "you",       "were",
        "their",    "one",     "all",     "we",       "can",      "her",     "has",       "there",
        "been",     "if",      "more",    "when",     "will",     "would",   "who",       "so",
        "system",   "buffer",  "request", "response", "value",    "error",   "between",   "through",
        "compress", "stream",  "window",  "library",  "encoder",  "decoder", "literal",   "distance",
        "Huffman",  "matcher", "server",  "client",   "timeout",  "session", "interface", "function"};
    constexpr int wordCount = sizeof(words) / sizeof(words[0]);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> unit(0, 1);
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) {
        const double u = unit(rng);
        s += words[static_cast<int>(wordCount * u * u * u)];
        const uint64_t r = rng() % 64;
        if (r < 4) s += ", ";
        else if (r < 6) s += ".\n";
        else if (r < 8) s.append(" ").append(std::to_string(rng() % 100000)).append(" ");
        else s += ' ';
    }
    s.resize(n);
    return s;
}

// Records of a growing counter, a float, an occasional random word and a
// constant tag: the short repeats and near-random bytes of binary formats.
std::string binaryLike(size_t n) {
    std::mt19937_64 rng(2);
    std::string s;
    s.reserve(n + 32);
    uint32_t counter = 0;
    while (s.size() < n) {
        counter += static_cast<uint32_t>(rng() % 50);
        s.append(reinterpret_cast<const char*>(&counter), 4);
        const float f = static_cast<float>(rng() % 1000) / 7.0f;
        s.append(reinterpret_cast<const char*>(&f), 4);
        if (rng() % 4 == 0) {
            const uint64_t x = rng();
            s.append(reinterpret_cast<const char*>(&x), 8);
        }
        s.append("\x01\x00\x00\x00", 4);
    }
    s.resize(n);
    return s;
}

std::string readFile(const char* path) {
    std::string s;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

std::string brovikDeflate(const std::string& input, int64_t level) {
    std::string out;
    brovik::deflate(out, reinterpret_cast<const uint8_t*>(input.data()), static_cast<int64_t>(input.size()),
                    level);
    return out;
}

// Raw DEFLATE at the same level; Brovik's Huffman-only level maps to zlib's
// Z_HUFFMAN_ONLY strategy.
std::string zlibDeflate(const std::string& input, int64_t level) {
    z_stream z{};
    const int zlibLevel = level == brovik::levelHuffmanOnly ? Z_DEFAULT_COMPRESSION : static_cast<int>(level);
    const int strategy = level == brovik::levelHuffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    if (deflateInit2(&z, zlibLevel, Z_DEFLATED, -15, 8, strategy) != Z_OK) std::abort();
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

using Compressor = std::string (*)(const std::string&, int64_t);

void runCompressor(benchmark::State& state, const std::string* input, int64_t level, Compressor compressor) {
    size_t outSize = 0;
    for (auto _ : state) {
        const std::string out = compressor(*input, level);
        outSize = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->size()));
    state.counters["ratio"] = static_cast<double>(outSize) / static_cast<double>(input->size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> datasets = {{"text", textLike(dataSize)},
                                                                 {"binary", binaryLike(dataSize)}};
    if (const char* path = std::getenv("BROVIK_BENCH_FILE")) {
        std::string content = readFile(path);
        if (content.empty()) {
            std::fprintf(stderr, "cannot read BROVIK_BENCH_FILE %s\n", path);
            return 1;
        }
        datasets.emplace_back("file", std::move(content));
    }
    for (const auto& [name, data] : datasets) {
        for (int64_t level : {-2, 0, 1, 2, 6, 9}) {
            const std::string suffix = "/" + name + "/level:" + std::to_string(level);
            benchmark::RegisterBenchmark(("brovik" + suffix).c_str(), runCompressor, &data, level, brovikDeflate)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("zlib" + suffix).c_str(), runCompressor, &data, level, zlibDeflate)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
