// Generated inputs, for runs given no file: text-like and binary records,
// the same bytes on every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace brovik::bench {

inline uint64_t nextRandom(uint64_t& x) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
}

// Appends `size` bytes of prose-like text: words of a skewed vocabulary,
// sentences and line breaks. Appending (rather than returning a new string)
// lets a caller build a large input without a second copy in memory.
inline void appendGeneratedText(std::string& out, size_t size) {
    static constexpr const char* words[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
        "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
        "compression", "stream", "window", "literal", "distance", "encoder", "decoder", "buffer", "symbol",
        "frequency", "table", "length", "Huffman", "block", "header", "checksum", "member", "container"};
    constexpr size_t wordCount = sizeof words / sizeof words[0];
    const size_t end = out.size() + size;
    uint64_t x = 0x12345678;
    size_t column = 0;
    while (out.size() < end) {
        const uint64_t r = nextRandom(x);
        // The smaller of two uniform picks skews the choice toward the common words.
        const size_t index = std::min((r & 0xFFFF) % wordCount, (r >> 16 & 0xFFFF) % wordCount);
        const std::string_view word = words[index];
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
    out.resize(end);
}

// Appends `size` bytes of binary records: counters, small deltas, repeated
// tags and some noise.
inline void appendGeneratedBinary(std::string& out, size_t size) {
    const size_t end = out.size() + size;
    uint64_t x = 0x9876543;
    uint32_t counter = 0;
    while (out.size() < end) {
        const uint64_t r = nextRandom(x);
        counter += static_cast<uint32_t>(r % 7);
        const uint32_t fields[4] = {counter, static_cast<uint32_t>(r >> 40) & 0xFF, 0x01020304u,
                                    static_cast<uint32_t>(r % 5 == 0 ? r >> 8 : 0)};
        out.append(reinterpret_cast<const char*>(fields), sizeof fields);
        if (r % 11 == 0) out.append(reinterpret_cast<const char*>(&r), 5);
    }
    out.resize(end);
}

// Half text, half binary records: the input of a run given no file.
inline std::string generatedMix(size_t size) {
    std::string out;
    out.reserve(size + 64);
    appendGeneratedText(out, size / 2);
    appendGeneratedBinary(out, size - size / 2);
    return out;
}

}  // namespace brovik::bench
