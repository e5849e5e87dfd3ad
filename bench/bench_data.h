// Inputs for the benchmarks: generated text-like and binary data, or a file
// named by BROVIK_BENCH_FILE for measurements on a real corpus.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace brovik::bench {

inline uint64_t nextRandom(uint64_t& x) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
}

// Prose-like text: words of a skewed vocabulary, sentences and line breaks.
inline std::string generatedText(size_t size) {
    static constexpr const char* words[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
        "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
        "compression", "stream", "window", "literal", "distance", "encoder", "decoder", "buffer", "symbol",
        "frequency", "table", "length", "Huffman", "block", "header", "checksum", "member", "container"};
    constexpr size_t wordCount = sizeof words / sizeof words[0];
    uint64_t x = 0x12345678;
    std::string out;
    out.reserve(size + 32);
    size_t column = 0;
    while (out.size() < size) {
        const uint64_t r = nextRandom(x);
        // The smaller of two uniform picks skews the choice toward the common words.
        const size_t index = std::min((r & 0xFFFF) % wordCount, (r >> 16 & 0xFFFF) % wordCount);
        const std::string word = words[index];
        out += word;
        column += word.size() + 1;
        if ((r >> 20) % 13 == 0) out += '.';
        if (column > 70) {
            out += '\n';
            column = 0;
        } else {
            out += ' ';
        }
    }
    out.resize(size);
    return out;
}

// Binary records: counters, small deltas, repeated tags and some noise.
inline std::string generatedBinary(size_t size) {
    uint64_t x = 0x9876543;
    std::string out;
    out.reserve(size + 64);
    uint32_t counter = 0;
    while (out.size() < size) {
        const uint64_t r = nextRandom(x);
        counter += static_cast<uint32_t>(r % 7);
        const uint32_t fields[4] = {counter, static_cast<uint32_t>(r >> 40) & 0xFF, 0x01020304u,
                                    static_cast<uint32_t>(r % 5 == 0 ? r >> 8 : 0)};
        out.append(reinterpret_cast<const char*>(fields), sizeof fields);
        if (r % 11 == 0) out.append(reinterpret_cast<const char*>(&r), 5);
    }
    out.resize(size);
    return out;
}

inline std::string fileNamedByEnvironment() {
    const char* path = std::getenv("BROVIK_BENCH_FILE");
    if (path == nullptr) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brovik::bench
