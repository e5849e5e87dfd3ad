// Parallel and streaming compression give the single-threaded writer's bytes
// for every thread count and every cut of the input. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "brovik.h"
#include "brovik/chunk.h"
#include "brovik/deflate.h"
#include "test_util.h"

namespace brovik {
namespace {

using testing::messageOf;
using testing::randomBytes;
using testing::repetitiveText;
using testing::textLike;

constexpr int64_t mib = 1 << 20;

// Four chunks: text, incompressible (stored), text, and a short last one that
// takes the fixed codes (below level 7).
std::string mixedChunks() {
    return repetitiveText(4 * mib, 1) + randomBytes(4 * mib, 2) + repetitiveText(4 * mib, 3) + textLike(1500, 4);
}

// The single-threaded writer's stream in a container, the checksum from zlib.
std::string inContainer(const std::string& stream, const std::string& input, CompressedDataFormat format) {
    std::string out;
    const auto* p = reinterpret_cast<const Bytef*>(input.data());
    const auto n = static_cast<uInt>(input.size());
    if (format == dfGzip) out = testing::fromHex("1F 8B 08 00 00 00 00 00 00 00");
    if (format == dfZlib) out = testing::fromHex("78 01");
    out += stream;
    auto putLittle = [&](uint32_t v) {
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
    };
    if (format == dfGzip) {
        putLittle(static_cast<uint32_t>(::crc32(0, p, n)));
        putLittle(n);
    }
    if (format == dfZlib) {
        const auto adler = static_cast<uint32_t>(::adler32(1, p, n));
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(adler >> s));
    }
    return out;
}

std::string singleThreadedStream(const std::string& input, int64_t level) {
    std::string stream;
    deflate(stream, testing::bytes(input), static_cast<int64_t>(input.size()), level);
    return stream;
}

std::string reference(const std::string& input, int64_t level, CompressedDataFormat format) {
    return inContainer(singleThreadedStream(input, level), input, format);
}

struct Input {
    const char* name;
    std::string data;
};

std::vector<Input> chunkBoundaryInputs() {
    const std::string text = repetitiveText(4 * mib + 1, 5);
    return {{"empty", ""},
            {"one byte", "a"},
            {"one chunk less a byte", text.substr(0, 4 * mib - 1)},
            {"one chunk", text.substr(0, 4 * mib)},
            {"one chunk and a byte", text},
            {"text, stored, text, short", mixedChunks()}};
}

constexpr CompressedDataFormat formats[] = {dfDeflate, dfZlib, dfGzip};
constexpr int threadCounts[] = {1, 2, 3, 8};

// The whole-buffer functions without options take the same path as one
// thread; they are checked once per level and input.
TEST(ParallelCompress, EveryLevelFormatAndThreadCountGivesTheSingleThreadedBytes) {
    for (const Input& input : chunkBoundaryInputs()) {
        for (int64_t level = levelHuffmanOnly; level <= levelBest; ++level) {
            const std::string stream = singleThreadedStream(input.data, level);
            EXPECT_EQ(compress(input.data, level, dfGzip), inContainer(stream, input.data, dfGzip))
                << input.name << ", level " << level;
            for (CompressedDataFormat format : formats) {
                const std::string expected = inContainer(stream, input.data, format);
                for (int threads : threadCounts)
                    EXPECT_EQ(compress(input.data, level, format, CompressOptions{threads}), expected)
                        << input.name << ", level " << level << ", format " << int(format) << ", " << threads
                        << " threads";
            }
        }
    }
}

TEST(ParallelCompress, ByteAndVectorFormsAndEveryHardwareThread) {
    const std::string input = repetitiveText(4 * mib + 3000, 6);
    const std::string expected = reference(input, 6, dfGzip);
    const std::vector<uint8_t> bytes(input.begin(), input.end());
    EXPECT_EQ(compress(input, 6, dfGzip, CompressOptions{0}), expected);
    // Far more threads than chunks: no more are started than there are chunks.
    EXPECT_EQ(compress(input, 6, dfGzip, CompressOptions{1 << 30}), expected);
    EXPECT_EQ(compress(bytes, 6, dfGzip, CompressOptions{2}), std::vector<uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(compress(testing::bytes(input), static_cast<int64_t>(input.size()), 6, dfGzip, {}), expected);
}

// More chunks than two threads hold at once, Huffman and stored in turn: the
// held chunks wrap around their ring, and a joined chunk's buffers serve a
// later chunk of the other kind.
TEST(ParallelCompress, MoreChunksThanTheThreadsHoldGiveTheSingleThreadedBytes) {
    std::string input;
    for (uint64_t seed = 30; seed < 35; ++seed) input += repetitiveText(4 * mib, seed) + randomBytes(4 * mib, seed);
    input += textLike(3000, 35);
    struct Case {
        int64_t level;
        CompressedDataFormat format;
    };
    for (const Case c : {Case{1, dfGzip}, Case{6, dfDeflate}}) {
        EXPECT_EQ(compress(input, c.level, c.format, CompressOptions{2}), compress(input, c.level, c.format))
            << "level " << c.level << ", format " << int(c.format);
    }
}

TEST(ParallelCompress, BadArgumentsRaiseTheSingleThreadedMessages) {
    const std::string input = "abc";
    EXPECT_EQ(messageOf([&] { compress(input, 6, dfGzip, CompressOptions{-1}); }), "Invalid thread count");
    EXPECT_EQ(messageOf([&] { compress(input, 10, dfGzip, CompressOptions{4}); }), "Invalid compression level 10");
    EXPECT_EQ(messageOf([&] { compress(input, 6, dfDetect, CompressOptions{4}); }), "Invalid data format dfDetect");
    EXPECT_EQ(messageOf([&] { compress(testing::bytes(input), -1, 6, dfGzip, CompressOptions{4}); }),
              "Invalid buffer length");
    EXPECT_EQ(messageOf([] { Compressor(6, dfGzip, CompressOptions{-2}); }), "Invalid thread count");
    EXPECT_EQ(messageOf([] { Compressor(-3, dfZlib); }), "Invalid compression level -3");
}

// Stored blocks as RFC 1951 lays them out, through the bit writer.
void writeStoredBlocks(BitWriter& writer, std::string& dst, const uint8_t* data, int64_t len, bool finalBlock) {
    const int64_t blocks = len == 0 ? 1 : (len + 65534) / 65535;
    for (int64_t k = 0; k < blocks; ++k) {
        const int64_t n = std::min<int64_t>(len - 65535 * k, 65535);
        addBits(writer, dst, finalBlock && k == blocks - 1 ? 1 : 0, 3);
        skipRemainingBitsInCurrentByte(writer);
        addBits(writer, dst, static_cast<uint32_t>(n | (n ^ 0xFFFF) << 16), 32);
        addBytes(writer, dst, data, 65535 * k, n);
    }
}

// A coding thread's working memory carries nothing from one chunk to the
// next: a chunk coded after another, with the same scratch, comes out as with
// a fresh one, at the table levels and the near-optimal ones (whose trees
// would otherwise still hold the first chunk's positions).
TEST(ChunkScratch, ReusedAfterAnotherChunkGivesTheBytesOfAFreshOne) {
    const std::string first = textLike(150000, 21) + randomBytes(20000, 22);
    const std::string second = textLike(120000, 23);
    for (int64_t level : {1, 6, 9, 10, 12}) {
        SCOPED_TRACE(level);
        ChunkSlot fresh, reused;
        for (ChunkSlot* slot : {&fresh, &reused}) {
            slot->data = testing::bytes(second);
            slot->len = static_cast<int64_t>(second.size());
        }
        ChunkScratch freshScratch;
        codeChunk(fresh, freshScratch, level, dfGzip);
        ChunkScratch scratch;
        ChunkSlot earlier;
        earlier.data = testing::bytes(first);
        earlier.len = static_cast<int64_t>(first.size());
        codeChunk(earlier, scratch, level, dfGzip);
        codeChunk(reused, scratch, level, dfGzip);
        ASSERT_FALSE(fresh.coded.stored);
        EXPECT_EQ(reused.coded.bitLength, fresh.coded.bitLength);
        EXPECT_EQ(reused.coded.lastBlockBit, fresh.coded.lastBlockBit);
        EXPECT_EQ(reused.coded.checksum, fresh.coded.checksum);
        const auto bytes = static_cast<size_t>((fresh.coded.bitLength + 7) / 8);
        EXPECT_EQ(reused.coded.bits.substr(0, bytes), fresh.coded.bits.substr(0, bytes));
    }
}

// The joiner against the bit writer: a Huffman chunk shifted to every bit
// position, a stored chunk at every position (from 6 on its header spills
// into a second byte), final or not.
TEST(ChunkJoin, LandsAtEveryBitPositionAsTheBitWriterWritesIt) {
    // Over 100 KB of block: the shifted copy goes out in several pieces.
    const std::string text = textLike(300000, 9), noise = randomBytes(70000, 9);
    for (const std::string* data : {&text, &noise}) {
        ChunkSlot slot;
        slot.data = testing::bytes(*data);
        slot.len = static_cast<int64_t>(data->size());
        ChunkScratch scratch;
        codeChunk(slot, scratch, 6, dfDeflate);
        ASSERT_EQ(slot.coded.stored, data == &noise);
        for (int64_t position = 0; position < 8; ++position) {
            for (bool finalChunk : {false, true}) {
                const uint32_t lead = 0x55u & ((1u << position) - 1);
                std::string expected;
                BitWriter writer{0, 0};
                addBits(writer, expected, lead, position);
                std::vector<uint16_t> tokens;
                int64_t tokenCount = 0;
                SymbolCounts counts;
                if (produceChunkTokens(6, tokens, tokenCount, counts, slot.data, 0, slot.len))
                    writeStoredBlocks(writer, expected, slot.data, slot.len, finalChunk);
                else
                    addHuffmanBlock(writer, expected, slot.data, 0, tokens, tokenCount, counts, finalChunk, false);
                skipRemainingBitsInCurrentByte(writer);
                expected.resize(static_cast<size_t>(writer.bytePos));

                ChunkSlot copy = slot;
                std::string joined;
                BitTail tail{lead, position};
                joinChunk(joined, tail, copy, finalChunk);
                finishBits(joined, tail);
                EXPECT_EQ(joined, expected) << "position " << position << ", final " << finalChunk << ", "
                                            << (slot.coded.stored ? "stored" : "Huffman");
            }
        }
    }
}

// Feeds `input` in pieces of `piece` bytes, clearing the output as a caller
// that sends it on would; returns all that came out and how much came out
// before finish.
std::string streamInPieces(const std::string& input, int64_t piece, int64_t level, CompressedDataFormat format,
                           int threads, int64_t* beforeFinish = nullptr) {
    Compressor compressor(level, format, CompressOptions{threads});
    std::string all, out;
    for (size_t at = 0; at < input.size(); at += static_cast<size_t>(piece)) {
        const size_t n = std::min(input.size() - at, static_cast<size_t>(piece));
        compressor.write(testing::bytes(input) + at, static_cast<int64_t>(n), out);
        all += out;
        out.clear();
    }
    if (beforeFinish != nullptr) *beforeFinish = static_cast<int64_t>(all.size());
    compressor.finish(out);
    return all + out;
}

TEST(StreamingCompressor, AnyCutGivesTheBytesOfCompress) {
    struct Case {
        int64_t piece;
        int64_t level;
        CompressedDataFormat format;
        int threads;
        const std::string* input;
    };
    const std::string mixed = mixedChunks();
    const std::string twoChunks = repetitiveText(8 * mib, 10);   // the last full chunk is final
    const std::string shortTail = repetitiveText(4 * mib + 1000, 11);
    const std::string empty;
    // More chunks than two threads hold at once, Huffman and stored in turn:
    // each slot, and the buffers a joined one passes on, serves chunks of
    // both kinds.
    std::string alternating;
    for (uint64_t seed = 20; seed < 23; ++seed) alternating += repetitiveText(4 * mib, seed) + randomBytes(4 * mib, seed);
    alternating += textLike(3000, 23);
    const Case cases[] = {
        {mib, 1, dfGzip, 2, &alternating},
        {1, 6, dfGzip, 2, &shortTail},       {1, 0, dfZlib, 1, &shortTail},
        {4095, 1, dfGzip, 3, &mixed},        {4095, 9, dfZlib, 1, &mixed},
        {4095, -2, dfDeflate, 8, &mixed},    {4095, 0, dfGzip, 3, &mixed},
        {5 * mib, 6, dfZlib, 3, &mixed},     {5 * mib, 7, dfGzip, 1, &twoChunks},
        {5 * mib, 1, dfDeflate, 2, &twoChunks}, {5 * mib, 6, dfGzip, 2, &empty},
    };
    for (const Case& c : cases) {
        int64_t beforeFinish = 0;
        EXPECT_EQ(streamInPieces(*c.input, c.piece, c.level, c.format, c.threads, &beforeFinish),
                  compress(*c.input, c.level, c.format))
            << "pieces of " << c.piece << ", level " << c.level << ", format " << int(c.format) << ", "
            << c.threads << " threads, " << c.input->size() << " bytes";
        // Output leaves as chunks are coded, not all at the end; one thread
        // holds one chunk, so a second one pushes the first out.
        if (c.threads == 1 && c.input->size() >= 8 * mib) {
            EXPECT_GT(beforeFinish, 0) << "pieces of " << c.piece;
        }
    }
}

TEST(StreamingCompressor, FinishedOrFailedCompressorRaises) {
    Compressor compressor(6, dfGzip);
    std::string out;
    compressor.write("abc", out);
    compressor.finish(out);
    EXPECT_EQ(out, compress(std::string("abc"), 6, dfGzip));
    EXPECT_EQ(messageOf([&] { compressor.write("d", out); }), "Compression already finished");
    EXPECT_EQ(messageOf([&] { compressor.finish(out); }), "Compression already finished");

    // Dropped with chunks still being coded: the workers are stopped and
    // joined, nothing is left running.
    {
        Compressor dropped(1, dfGzip, CompressOptions{3});
        std::string ignored;
        dropped.write(repetitiveText(9 * mib, 12), ignored);
    }

    // A rejected argument leaves the stream as it was.
    Compressor moved = Compressor(1, dfZlib, CompressOptions{2});
    std::string rest;
    EXPECT_EQ(messageOf([&] { moved.write(testing::bytes(out), -1, rest); }), "Invalid buffer length");
    moved.finish(rest);
    EXPECT_EQ(rest, compress(std::string(), 1, dfZlib));
}

}  // namespace
}  // namespace brovik
