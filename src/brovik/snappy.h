// The fast matcher of level 1: one hash probe per position, no chains, and a
// growing step over data that does not match.
#pragma once

#include <cstdint>
#include <vector>

#include "brovik/lz77.h"

namespace brovik {

constexpr int64_t snappyFragmentSize = 32768;
constexpr int64_t snappyMaxTableSize = 16384;
// The shortest match the fast matcher writes: its probes compare four bytes.
constexpr int64_t snappyShortestMatch = 4;

void encodeSnappy(std::vector<uint16_t>& tokens, int64_t& tokenCount, SymbolCounts& counts,
                  const uint8_t* src, int64_t start, int64_t len);

// Codes one fragment of at most 32768 bytes; `hashTable` has 16384 entries.
void encodeFragment(std::vector<uint16_t>& tokens, SymbolCounts& counts, const uint8_t* src,
                    int64_t& tokenCount, int64_t fragmentStart, int64_t fragmentLen,
                    uint16_t* hashTable);

}  // namespace brovik
