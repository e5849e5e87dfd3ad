#include "brovik/block_finder.h"

#include <algorithm>
#include <array>
#include <bit>

#include "brovik/block_finder_simd.h"
#include "brovik/cpu.h"
#include "brovik/internal.h"

namespace brovik {

namespace {

// The 57 bits from bit `bit` on, least significant first; bits past the
// input read as zero, and `bitsThere` tells how many are real.
uint64_t peekBits(const uint8_t* src, int64_t len, int64_t bit) {
    const int64_t byte = bit >> 3;
    uint64_t word = 0;
    if (byte + 8 <= len) return load64(src + byte) >> (bit & 7);
    for (int64_t i = 0; i < 8 && byte + i < len; ++i) word |= uint64_t{src[byte + i]} << (8 * i);
    return word >> (bit & 7);
}

int64_t bitsThere(int64_t len, int64_t bit) { return len * 8 - bit; }

// A reader over the candidate header that fails softly: past the input it
// sets `overrun`, and the caller refuses the candidate.
struct HeaderBits {
    const uint8_t* src;
    int64_t len;
    int64_t bit;
    bool overrun = false;
    uint32_t take(int n) {
        if (bitsThere(len, bit) < n) overrun = true;
        const auto value = static_cast<uint32_t>(peekBits(src, len, bit) & ((uint64_t{1} << n) - 1));
        bit += n;
        return value;
    }
};

// Canonical codes with the Kraft sum of their lengths, in units of 2^-15.
struct CodeShape {
    int64_t kraft = 0;  // 1 << 15 when complete
    int codes = 0;
    int longest = 0;
};

CodeShape shapeOf(const uint8_t* lengths, int64_t n) {
    CodeShape shape;
    for (int64_t i = 0; i < n; ++i) {
        if (lengths[i] == 0) continue;
        shape.kraft += int64_t{1} << (15 - lengths[i]);
        ++shape.codes;
        if (lengths[i] > shape.longest) shape.longest = lengths[i];
    }
    return shape;
}

constexpr int64_t completeKraft = int64_t{1} << 15;

// Complete, or the one-code-of-one-bit case encoders write for a single
// symbol; for distances also no code at all.
bool encoderShape(const CodeShape& shape, bool mayBeEmpty) {
    if (shape.codes == 0) return mayBeEmpty;
    return shape.kraft == completeKraft || (shape.codes == 1 && shape.longest == 1);
}

// A lookup from the next 7 bits (least significant first) to the
// code-length symbol and its length, for a complete code-length code.
struct CodeLengthLookup {
    std::array<uint8_t, 128> symbol{};
    std::array<uint8_t, 128> length{};
};

uint32_t reversed(uint32_t code, int length) {
    uint32_t out = 0;
    for (int i = 0; i < length; ++i) out |= (code >> i & 1) << (length - 1 - i);
    return out;
}

CodeLengthLookup lookupOf(const std::array<uint8_t, 19>& lengths) {
    std::array<int, 8> count{};
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    std::array<uint32_t, 8> next{};
    uint32_t code = 0;
    for (int l = 1; l <= 7; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    CodeLengthLookup lookup;
    for (int s = 0; s < 19; ++s) {
        const int l = lengths[s];
        if (l == 0) continue;
        const uint32_t first = reversed(next[l]++, l);
        for (uint32_t fill = first; fill < 128; fill += uint32_t{1} << l) {
            lookup.symbol[fill] = static_cast<uint8_t>(s);
            lookup.length[fill] = static_cast<uint8_t>(l);
        }
    }
    return lookup;
}

// The Kraft sums, in units of 2^-7, of every four 3-bit code lengths.
constexpr std::array<uint16_t, 4096> kraftOfFour = [] {
    std::array<uint16_t, 4096> sums{};
    for (uint32_t w = 0; w < 4096; ++w) {
        uint32_t sum = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t l = w >> (3 * i) & 7;
            sum += l == 0 ? 0 : 128u >> l;
        }
        sums[w] = static_cast<uint16_t>(sum);
    }
    return sums;
}();

// The cheap part of the dynamic header test, from one word at the offset
// and one after its 17 header bits: HLIT and HDIST in range and a complete
// code-length code. Refuses nearly every offset at a few operations.
inline bool plausibleDynamicHeader(uint64_t head, uint64_t lengthBits) {
    if ((head & 7) != 4) return false;
    if ((head >> 3 & 31) > 29 || (head >> 8 & 31) > 29) return false;
    const auto hclen = static_cast<uint32_t>(head >> 13 & 15) + 4;
    const uint64_t w = lengthBits & ((uint64_t{1} << (3 * hclen)) - 1);
    const uint32_t kraft = kraftOfFour[w & 4095] + kraftOfFour[w >> 12 & 4095] + kraftOfFour[w >> 24 & 4095] +
                           kraftOfFour[w >> 36 & 4095] + kraftOfFour[w >> 48 & 4095];
    return kraft == 128;
}

}  // namespace

bool dynamicBlockCandidate(const uint8_t* src, int64_t len, int64_t bit) {
    if (bitsThere(len, bit) < 17) return false;
    const uint64_t head = peekBits(src, len, bit);
    // BFINAL 0 and BTYPE 2, least significant bit first.
    if ((head & 7) != 4) return false;
    const int64_t hlit = static_cast<int64_t>(head >> 3 & 31) + 257;
    const int64_t hdist = static_cast<int64_t>(head >> 8 & 31) + 1;
    if (hlit > 286 || hdist > 30) return false;
    const int64_t hclen = static_cast<int64_t>(head >> 13 & 15) + 4;

    if (bitsThere(len, bit) >= 17 + 57 && !plausibleDynamicHeader(head, peekBits(src, len, bit + 17))) return false;
    HeaderBits bits{src, len, bit + 17};
    std::array<uint8_t, 19> codeLengthLengths{};
    for (int64_t i = 0; i < hclen; ++i) codeLengthLengths[clclOrder[i]] = static_cast<uint8_t>(bits.take(3));
    if (bits.overrun) return false;
    if (shapeOf(codeLengthLengths.data(), 19).kraft != completeKraft) return false;

    const CodeLengthLookup lookup = lookupOf(codeLengthLengths);
    std::array<uint8_t, 320> lengths{};
    const int64_t total = hlit + hdist;
    // Each code's Kraft sum only grows, and no shape an encoder writes goes
    // past complete, so most false starts stop after a few lengths.
    std::array<int64_t, 2> kraft{};
    const auto put = [&](int64_t at, uint8_t value) {
        lengths[static_cast<size_t>(at)] = value;
        if (value != 0) kraft[at < hlit ? 0 : 1] += int64_t{1} << (15 - value);
    };
    // One look at the input per code length: the symbol and its repeat
    // bits from the same word. Running out of input refuses the offset.
    int64_t at = bits.bit;
    bool literalsChecked = false;
    int64_t i = 0;
    while (i < total) {
        if (kraft[0] > completeKraft || kraft[1] > completeKraft) return false;
        if (!literalsChecked && i >= hlit) {
            if (lengths[256] == 0 || !encoderShape(shapeOf(lengths.data(), hlit), false)) return false;
            literalsChecked = true;
        }
        const uint64_t window = peekBits(src, len, at);
        const int symbol = lookup.symbol[window & 127];
        const int codeLength = lookup.length[window & 127];
        if (symbol < 16) {
            if (bitsThere(len, at) < codeLength) return false;
            at += codeLength;
            put(i++, static_cast<uint8_t>(symbol));
            continue;
        }
        // Symbols 16, 17 and 18: 2, 3 or 7 repeat bits over a base of 3, 3 or 11.
        const int repeatBits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (bitsThere(len, at) < codeLength + repeatBits) return false;
        const int64_t repeat =
            static_cast<int64_t>(window >> codeLength & ((uint64_t{1} << repeatBits) - 1)) + (symbol == 18 ? 11 : 3);
        at += codeLength + repeatBits;
        if (symbol == 16 && i == 0) return false;
        const uint8_t value = symbol == 16 ? lengths[static_cast<size_t>(i - 1)] : 0;
        if (i + repeat > total) return false;
        for (int64_t k = 0; k < repeat; ++k) put(i++, value);
    }
    if (lengths[256] == 0) return false;
    return encoderShape(shapeOf(lengths.data(), hlit), false) &&
           encoderShape(shapeOf(lengths.data() + hlit, hdist), true);
}

bool storedBlockCandidate(const uint8_t* src, int64_t len, int64_t bit) {
    if (bitsThere(len, bit) < 3 || (peekBits(src, len, bit) & 7) != 0) return false;
    const int64_t byte = (bit + 3 + 7) / 8;
    if (byte + 4 > len) return false;
    const uint32_t storedLength = src[byte] | src[byte + 1] << 8;
    const uint32_t complement = src[byte + 2] | src[byte + 3] << 8;
    return (storedLength ^ complement) == 0xFFFF && byte + 4 + static_cast<int64_t>(storedLength) <= len;
}

namespace {

// Whether the bit at `bit` may start either block, one offset at a time:
// for the input's edges, where whole words cannot be read.
bool candidateAt(const uint8_t* src, int64_t len, int64_t bit) {
    // Three bits refuse most offsets before either test reads a word:
    // a non-final block of type dynamic (100) or stored (000).
    const int64_t byte = bit >> 3;
    const uint32_t two = byte + 1 < len ? src[byte] | src[byte + 1] << 8 : byte < len ? src[byte] : 0;
    const uint32_t head = (two >> (bit & 7)) & 7;
    if (head != 4 && head != 0) return false;
    if (head == 4 && byte + 16 <= len &&
        !plausibleDynamicHeader(load64(src + byte) >> (bit & 7), load64(src + ((bit + 17) >> 3)) >> ((bit + 17) & 7)))
        return false;
    return dynamicBlockCandidate(src, len, bit) || storedBlockCandidate(src, len, bit);
}

// Offsets looked at together: those from one byte on whose three header
// bits lie in one 64-bit word.
constexpr int64_t wordSpan = 32;

// Whether the LEN at byte `at` has its complement NLEN after it.
bool storedLengthsAt(const uint8_t* src, int64_t at) {
    const uint32_t w = static_cast<uint32_t>(load64(src + at));
    return ((w ^ (w >> 16)) & 0xFFFF) == 0xFFFF;
}

// The offsets among the `wordSpan` from bit 8 * `byte` on that may start
// a block, by their header bits (bit p of each mask is offset p): dynamic,
// or stored with a LEN at the next byte whose complement follows it.
struct PlausibleOffsets {
    uint64_t dynamic;
    uint64_t stored;
};

PlausibleOffsets plausibleOffsets(const uint8_t* src, int64_t byte) {
    constexpr uint64_t span = (uint64_t{1} << wordSpan) - 1;
    const uint64_t w = load64(src + byte);
    const uint64_t clear = ~w & ~(w >> 1) & span;
    const uint64_t zeros = clear & ~(w >> 2);
    uint64_t stored = 0;
    // Offset p's LEN is at byte + (p + 10) / 8, one to five bytes on.
    for (int64_t k = 1; k <= 5; ++k) {
        if (!storedLengthsAt(src, byte + k)) continue;
        const int64_t first = std::max<int64_t>(0, 8 * k - 10);
        const int64_t last = std::min<int64_t>(wordSpan - 1, 8 * k - 3);
        stored |= zeros & (((uint64_t{1} << (last - first + 1)) - 1) << first);
    }
    return {clear & (w >> 2), stored};
}

// The 64 bits from bit `shift` of the 128 in `low` and `high`.
uint64_t bitsAcross(uint64_t low, uint64_t high, int shift) { return low >> shift | high << (64 - shift); }

// The offsets among the 64 from bit 0 of `at` whose header bits are those of
// a stored block and whose LEN, at the next byte boundary, has its
// complement after it.
uint64_t storedOffsets(const uint8_t* at) {
    const uint64_t low = load64(at), high = load64(at + 8);
    const uint64_t zeros = ~low & ~bitsAcross(low, high, 1) & ~bitsAcross(low, high, 2);
    uint64_t stored = 0;
    // Offset p's LEN is at byte (p + 10) / 8, one to nine bytes on.
    for (int64_t k = 1; k <= 9; ++k) {
        if (!storedLengthsAt(at, k)) continue;
        const int64_t first = std::max<int64_t>(0, 8 * k - 10);
        const int64_t last = std::min<int64_t>(63, 8 * k - 3);
        stored |= zeros & (((uint64_t{1} << (last - first + 1)) - 1) << first);
    }
    return stored;
}

using DynamicHeaderStep = uint64_t (*)(const uint8_t*);

DynamicHeaderStep dynamicHeaderStep() {
    static const DynamicHeaderStep step = cpuFeatures().avx512vbmi ? dynamicHeaderOffsetsAvx512 : dynamicHeaderOffsets;
    return step;
}

// The first offset in the masks (bits from `bit` on) where a block may
// start, or -1.
int64_t firstCandidateOf(const uint8_t* src, int64_t len, int64_t bit, PlausibleOffsets offsets) {
    const uint64_t head = load64(src + (bit >> 3));
    for (uint64_t any = offsets.dynamic | offsets.stored; any != 0; any &= any - 1) {
        const int p = std::countr_zero(any);
        const int64_t at = bit + p;
        const bool found = (offsets.stored >> p & 1) != 0
                               ? storedBlockCandidate(src, len, at)
                               : plausibleDynamicHeader(head >> p, load64(src + ((at + 17) >> 3)) >> ((at + 17) & 7)) &&
                                     dynamicBlockCandidate(src, len, at);
        if (found) return at;
    }
    return -1;
}

}  // namespace

uint64_t dynamicHeaderOffsets(const uint8_t* at) {
    const uint64_t low = load64(at), high = load64(at + 8);
    const uint64_t typeBits = ~low & ~bitsAcross(low, high, 1) & bitsAcross(low, high, 2);
    uint64_t plausible = 0;
    for (uint64_t any = typeBits; any != 0; any &= any - 1) {
        const int p = std::countr_zero(any);
        if (plausibleDynamicHeader(load64(at + (p >> 3)) >> (p & 7), load64(at + ((p + 17) >> 3)) >> ((p + 17) & 7)))
            plausible |= uint64_t{1} << p;
    }
    return plausible;
}

int64_t nextBlockCandidate(const uint8_t* src, int64_t len, int64_t fromBit, int64_t toBit) {
    // Whole words while every test finds its bytes in the input: a stored
    // length up to 9 bytes on, a dynamic header's two words up to 16.
    const int64_t wordsEnd = std::min(toBit, (len - 24) * 8);
    int64_t bit = fromBit;
    for (; bit < wordsEnd && (bit & 7) != 0; ++bit)
        if (candidateAt(src, len, bit)) return bit;
    // 64 offsets a step while the step's reads stay inside the input.
    const DynamicHeaderStep dynamicOffsets = dynamicHeaderStep();
    const int64_t stepsEnd = std::min(toBit, (len - headerStepReach) * 8);
    for (; bit + 64 <= stepsEnd; bit += 64) {
        const uint8_t* at = src + (bit >> 3);
        const uint64_t stored = storedOffsets(at);
        for (uint64_t any = dynamicOffsets(at) | stored; any != 0; any &= any - 1) {
            const int p = std::countr_zero(any);
            const bool found = (stored >> p & 1) != 0 ? storedBlockCandidate(src, len, bit + p)
                                                      : dynamicBlockCandidate(src, len, bit + p);
            if (found) return bit + p;
        }
    }
    for (; bit < wordsEnd; bit += wordSpan) {
        PlausibleOffsets offsets = plausibleOffsets(src, bit >> 3);
        if (bit + wordSpan > wordsEnd) {
            const uint64_t inRange = (uint64_t{1} << (wordsEnd - bit)) - 1;
            offsets = {offsets.dynamic & inRange, offsets.stored & inRange};
        }
        if (const int64_t at = firstCandidateOf(src, len, bit, offsets); at >= 0) return at;
    }
    // The words covered every offset before wordsEnd.
    for (bit = std::max(fromBit, std::min(bit, wordsEnd)); bit < toBit; ++bit)
        if (candidateAt(src, len, bit)) return bit;
    return toBit;
}

std::vector<int64_t> findBlockCandidates(const uint8_t* src, int64_t len, int64_t fromBit, int64_t toBit) {
    std::vector<int64_t> found;
    for (int64_t bit = nextBlockCandidate(src, len, fromBit, toBit); bit < toBit;
         bit = nextBlockCandidate(src, len, bit + 1, toBit))
        found.push_back(bit);
    return found;
}

}  // namespace brovik
