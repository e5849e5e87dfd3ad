#include "brovik/bitstreams.h"

#include <cstring>

#include "brovik/errors.h"

namespace brovik {

void skipRemainingBitsInCurrentByte(BitReader& reader) {
    // The remainder keeps the sign of bitCount: past the end the count moves
    // to the multiple of 8 nearer zero and the (zero) buffer stays as it is.
    const int64_t r = reader.bitCount % 8;
    if (r == 0) return;
    reader.bitCount -= r;
    if (r > 0) reader.bitBuffer >>= r;
}

void readBytes(BitReader& reader, uint8_t* dst, int64_t count) {
    if (reader.bitCount % 8 != 0) raise(errors::notAtByteBoundary);
    // Whole bytes loaded into the bit buffer but not consumed are handed back.
    const int64_t start = reader.pos - reader.bitCount / 8;
    if (count > reader.len - start) raise(errors::endOfBuffer);
    if (count > 0) std::memcpy(dst, reader.src + start, static_cast<size_t>(count));
    reader.pos = start + count;
    reader.bitBuffer = 0;
    reader.bitCount = 0;
}

void growForBits(const BitWriter& writer, std::string& dst) {
    const int64_t size = static_cast<int64_t>(dst.size());
    dst.resize(static_cast<size_t>(std::max({size * 2, int64_t{8}, writer.bytePos + 8})));
}

void addBytes(BitWriter& writer, std::string& dst, const uint8_t* src, int64_t start, int64_t len) {
    if (writer.bitPos != 0) raise(errors::notAtByteBoundary);
    if (static_cast<int64_t>(dst.size()) < writer.bytePos + len)
        dst.resize(static_cast<size_t>(writer.bytePos + len));
    if (len > 0) std::memcpy(dst.data() + writer.bytePos, src + start, static_cast<size_t>(len));
    writer.bytePos += len;
}

void skipRemainingBitsInCurrentByte(BitWriter& writer) {
    if (writer.bitPos > 0) {
        ++writer.bytePos;
        writer.bitPos = 0;
    }
}

void finishBits(std::string& out, BitTail& tail) {
    if (tail.count > 0) out.push_back(static_cast<char>(tail.bits));
    tail = {};
}

}  // namespace brovik
