// Decoding on several threads gives the bytes, the first error and the sink
// bytes of one thread, for every kind of stream, every thread count and
// runs small enough that the joining is reached with small inputs. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "brovik.h"
#include "brovik/decode.h"
#include "brovik/member_pool.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

using testing::messageOf;
using testing::Outcome;
using testing::bytes;
using testing::randomBytes;
using testing::textLike;

// A gzip member from zlib at `level`, with a file name when `name` is set.
std::string zlibMember(const std::string& data, int level, const char* name = nullptr) {
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    return testing::zlibDeflate(data, level, 31, Z_DEFAULT_STRATEGY, name != nullptr ? &header : nullptr);
}

// A BGZF member: a gzip header whose extra field holds BSIZE, the member's
// size less one, around raw DEFLATE data from zlib.
std::string bgzfMember(const std::string& data, int level) {
    const std::string body = testing::zlibDeflate(data, level, -15);
    const size_t size = 18 + body.size() + 8;
    std::string out = testing::fromHex("1F 8B 08 04 00 00 00 00 00 FF 06 00 42 43 02 00");
    out.push_back(static_cast<char>((size - 1) & 0xFF));
    out.push_back(static_cast<char>((size - 1) >> 8));
    out += body;
    auto putLittle = [&](uint32_t v) {
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
    };
    putLittle(static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
    putLittle(static_cast<uint32_t>(data.size()));
    return out;
}

// Data with gzip member headers inside it, so that stored and fixed-code
// blocks carry false candidates.
std::string withFalseHeaders(int64_t n, uint64_t seed) {
    std::string out = textLike(n, seed);
    const std::string header = testing::fromHex("1F 8B 08 00 00 00 00 00 00 03");
    for (size_t at = 97; at + header.size() < out.size(); at += 1013) out.replace(at, header.size(), header);
    return out;
}

// The piece of the test's data that member `i` of a stream holds.
std::string piece(int i) {
    switch (i % 4) {
        case 0: return textLike(3000 + 211 * i, static_cast<uint64_t>(i) + 1);
        case 1: return randomBytes(700 + 37 * i, static_cast<uint64_t>(i) + 1);
        case 2: return withFalseHeaders(5000, static_cast<uint64_t>(i) + 1);
        default: return i % 8 == 3 ? std::string() : std::string(9000, 'a');
    }
}

// A command-line compressor's output, or "" when it is not installed.
std::string toolOutput(const std::string& command, const std::string& data) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto in = dir / ("brovik_threads_in_" + std::to_string(::getpid()));
    const auto out = dir / ("brovik_threads_out_" + std::to_string(::getpid()));
    testing::writeFile(in, data);
    const std::string line = command + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    const bool ran = std::system(line.c_str()) == 0;
    std::string result = ran ? testing::readFile(out) : std::string();
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return result;
}

bool installed(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct StreamKind {
    std::string name;
    std::string stream;
    CompressedDataFormat format = dfGzip;
};

std::vector<StreamKind> streamKinds() {
    std::vector<StreamKind> kinds;
    std::string brovikMembers, zlibMembers, bgzf, named, tiny;
    for (int i = 0; i < 40; ++i) {
        brovikMembers += compress(piece(i), i % 12 - 2, dfGzip);
        zlibMembers += zlibMember(piece(i), 1 + i % 9);
        bgzf += bgzfMember(piece(i), i % 10);
        named += zlibMember(piece(i), 6, "name.txt");
        tiny += compress(std::string(static_cast<size_t>(i % 3), 'x'), 6, dfGzip);
    }
    bgzf += bgzfMember("", 6);  // the end-of-file marker block
    kinds.push_back({"brovik members at every level", brovikMembers});
    kinds.push_back({"zlib members", zlibMembers});
    kinds.push_back({"BGZF", bgzf});
    kinds.push_back({"named members", named});
    kinds.push_back({"tiny and empty members", tiny});
    kinds.push_back({"detected", zlibMembers, dfDetect});
    kinds.push_back({"one stored member with false starts", compress(withFalseHeaders(200000, 5), 0, dfGzip)});
    kinds.push_back({"one fixed-code member with false starts", compress(withFalseHeaders(100000, 6), 1, dfGzip)});
    kinds.push_back({"zlib", compress(brovikMembers, 6, dfZlib), dfZlib});
    kinds.push_back({"raw", compress(brovikMembers, 6, dfDeflate), dfDeflate});
    const std::string text = textLike(300000, 9) + withFalseHeaders(100000, 10);
    for (const char* tool : {"gzip -1", "gzip -9", "pigz -p 2 -b 64", "bgzip -c"}) {
        const std::string program(tool, std::string(tool).find(' '));
        if (!installed(program.c_str())) continue;
        std::string joined;
        for (int i = 0; i < 4; ++i) joined += toolOutput(tool, text.substr(static_cast<size_t>(i) * 100000, 100000));
        kinds.push_back({tool, joined});
    }
    return kinds;
}

// Run sizes small enough that the test streams make many runs, and a bound
// that sends some runs to the joiner as bombs.
const std::vector<MemberRunSizes>& runSizes() {
    static const std::vector<MemberRunSizes> sizes = {
        {.runInput = 64, .runOutputBound = 1 << 20, .runsPerThread = 1},
        {.runInput = 700, .runOutputBound = 20000, .runsPerThread = 2},
        {.runInput = 5000, .runOutputBound = 1 << 20, .runsPerThread = 3},
    };
    return sizes;
}

Outcome decodeOutcome(const std::string& stream, CompressedDataFormat format, const UncompressOptions& options,
                      const MemberRunSizes& sizes) {
    Outcome o;
    try {
        o.bytes = uncompressWith(bytes(stream), static_cast<int64_t>(stream.size()), format, DecoderPath::fast,
                                 options, sizes);
    } catch (const BrovikError& e) {
        o.error = e.what();
    }
    return o;
}

// What a sink received, and the message that ended the stream.
Outcome streamOutcome(const std::string& stream, CompressedDataFormat format, const UncompressOptions& options,
                      const MemberRunSizes& sizes) {
    Outcome o;
    try {
        uncompressStreamWith(
            bytes(stream), static_cast<int64_t>(stream.size()), format,
            [&](const uint8_t* p, int64_t n) { o.bytes.append(reinterpret_cast<const char*>(p), n); }, options,
            sizes);
    } catch (const BrovikError& e) {
        o.error = e.what();
    }
    return o;
}

Outcome intoOutcome(const std::string& stream, CompressedDataFormat format, int64_t capacity,
                    const UncompressOptions& options, const MemberRunSizes& sizes) {
    Outcome o;
    std::string dst(static_cast<size_t>(capacity), '\0');
    try {
        const int64_t n = uncompressIntoWith(bytes(stream), static_cast<int64_t>(stream.size()), format,
                                             reinterpret_cast<uint8_t*>(dst.data()), capacity, DecoderPath::fast,
                                             options, sizes);
        o.bytes = dst.substr(0, static_cast<size_t>(n));
    } catch (const BrovikError& e) {
        o.error = e.what();
    }
    return o;
}

// Every form at threads 2, 3 and 8 against one thread, for one stream.
void expectSameAsOneThread(const std::string& stream, CompressedDataFormat format, const std::string& label,
                           const UncompressOptions& base = {},
                           const std::vector<MemberRunSizes>& cuts = runSizes()) {
    UncompressOptions one = base;
    one.threads = 1;
    const Outcome whole = decodeOutcome(stream, format, one, {});
    const Outcome sunk = streamOutcome(stream, format, one, {});
    const auto size = static_cast<int64_t>(whole.bytes.size());
    const int64_t tight = whole.error.empty() ? std::max<int64_t>(0, size - 1) : size;
    const Outcome exact = intoOutcome(stream, format, size, one, {});
    const Outcome shorter = intoOutcome(stream, format, tight, one, {});
    for (int threads : {2, 3, 8}) {
        UncompressOptions many = base;
        many.threads = threads;
        for (const MemberRunSizes& sizes : cuts) {
            SCOPED_TRACE(label + ", threads " + std::to_string(threads) + ", runs of " +
                         std::to_string(sizes.runInput) + ", chunks of " + std::to_string(sizes.streamChunkInput));
            EXPECT_EQ(decodeOutcome(stream, format, many, sizes), whole);
            EXPECT_EQ(streamOutcome(stream, format, many, sizes), sunk);
            EXPECT_EQ(intoOutcome(stream, format, size, many, sizes), exact);
            EXPECT_EQ(intoOutcome(stream, format, tight, many, sizes), shorter);
        }
    }
}

TEST(DecodeThreads, EveryStreamKindDecodesAsOnOneThread) {
    for (const StreamKind& kind : streamKinds()) {
        ASSERT_EQ(messageOf([&] { uncompress(bytes(kind.stream), static_cast<int64_t>(kind.stream.size()),
                                             kind.format); }),
                  "no error")
            << kind.name;
        expectSameAsOneThread(kind.stream, kind.format, kind.name);
    }
}

TEST(DecodeThreads, SizeLimitAndSingleMemberHoldAsOnOneThread) {
    // zlib's members go through buffers of their own, BGZF's through their index.
    const std::vector<StreamKind> kinds = streamKinds();
    for (const StreamKind& kind : {kinds[1], kinds[2]}) {
        const auto full = static_cast<int64_t>(uncompress(kind.stream).size());
        for (int64_t limit : {int64_t{0}, int64_t{1}, full / 3, full - 1, full}) {
            expectSameAsOneThread(kind.stream, kind.format, kind.name + ", limit " + std::to_string(limit),
                                  {.maxOutputSize = limit});
        }
        expectSameAsOneThread(kind.stream, kind.format, kind.name + ", single member", {.singleMember = true});
    }
}

// The offset of member `i`'s first DEFLATE byte and of its trailer.
struct MemberPlace {
    size_t body;
    size_t trailer;
};

// Members of one kind: how one is made, and the size of its header.
struct MemberKind {
    const char* name;
    std::string (*make)(const std::string& data);
    size_t headerSize;
};

std::string brovikLevelSix(const std::string& data) { return compress(data, 6, dfGzip); }
std::string bgzfLevelSix(const std::string& data) { return bgzfMember(data, 6); }

TEST(DecodeThreads, FaultsInTheFirstMiddleAndLastMemberAsOnOneThread) {
    // BGZF members are decoded in place from their index, other members
    // into buffers of their own: a fault must come out the same through both.
    const MemberKind kinds[] = {{"brovik", brovikLevelSix, 10}, {"BGZF", bgzfLevelSix, 18}};
    for (const MemberKind& kind : kinds) {
        std::string stream;
        std::vector<MemberPlace> places;
        for (int i = 0; i < 30; ++i) {
            const std::string member = kind.make(piece(i * 2));
            places.push_back({stream.size() + kind.headerSize, stream.size() + member.size() - 8});
            stream += member;
        }
        for (size_t which : {size_t{0}, places.size() / 2, places.size() - 1}) {
            const MemberPlace place = places[which];
            const std::string at = std::string(kind.name) + " member " + std::to_string(which);
            std::string flipped = stream;
            flipped[place.body + 1] = static_cast<char>(flipped[place.body + 1] ^ 0x5A);
            expectSameAsOneThread(flipped, dfGzip, at + ", data flipped");
            std::string badCrc = stream;
            badCrc[place.trailer] = static_cast<char>(badCrc[place.trailer] ^ 1);
            expectSameAsOneThread(badCrc, dfGzip, at + ", checksum");
            std::string badSize = stream;
            badSize[place.trailer + 4] = static_cast<char>(badSize[place.trailer + 4] ^ 1);
            expectSameAsOneThread(badSize, dfGzip, at + ", size");
            std::string badHeader = stream;
            badHeader[place.body - kind.headerSize + 2] = 7;  // the method
            expectSameAsOneThread(badHeader, dfGzip, at + ", header");
            expectSameAsOneThread(stream.substr(0, place.trailer + 3), dfGzip, at + ", cut in the trailer");
            expectSameAsOneThread(stream.substr(0, (place.body + place.trailer) / 2), dfGzip, at + ", cut in the data");
            if (kind.headerSize == 18) {
                // A BSIZE one byte short: the index no longer holds there.
                std::string badBlockSize = stream;
                badBlockSize[place.body - 2] = static_cast<char>(badBlockSize[place.body - 2] - 1);
                expectSameAsOneThread(badBlockSize, dfGzip, at + ", block size");
            }
        }
        expectSameAsOneThread(stream + "garbage after the last member", dfGzip, std::string(kind.name) + ", trailing garbage");
        expectSameAsOneThread(stream + std::string(1, '\x1F'), dfGzip, std::string(kind.name) + ", one trailing byte");
    }
}

// One pool serves window after window of a long input, as the tool decodes
// a file: every call, a failed one too, must leave no run of its own for
// the next call to join, and none still writing into a buffer that the
// next call reuses. A fault in the first member leaves the most runs in
// flight when the call ends.
TEST(DecodeThreads, OnePoolAcrossCallsDecodesEachAsOnOneThread) {
    const MemberKind kinds[] = {{"brovik", brovikLevelSix, 10}, {"BGZF", bgzfLevelSix, 18}};
    std::vector<std::pair<std::string, std::string>> windows;
    for (const MemberKind& kind : kinds) {
        for (int w = 0; w < 2; ++w) {
            std::string window;
            for (int i = 0; i < 30; ++i) window += kind.make(piece(w * 30 + i));
            std::string flipped = window;
            flipped[kind.headerSize + 1] = static_cast<char>(flipped[kind.headerSize + 1] ^ 0x5A);
            const std::string name = std::string(kind.name) + " window " + std::to_string(w);
            windows.push_back({name + ", fault in its first member", flipped});
            windows.push_back({name, window});
            windows.push_back({name + ", cut", window.substr(0, window.size() * 2 / 3)});
        }
    }
    const MemberRunSizes cuts[] = {{.runInput = 64, .runOutputBound = 1 << 20},
                                   {.runInput = 700, .runOutputBound = 20000}};
    for (int threads : {2, 8}) {
        DecodePool pool(threads);
        const UncompressOptions shared{.pool = &pool};
        for (const MemberRunSizes& sizes : cuts) {
            for (const auto& [name, window] : windows) {
                SCOPED_TRACE(name + ", threads " + std::to_string(threads) + ", runs of " +
                             std::to_string(sizes.runInput));
                const Outcome whole = decodeOutcome(window, dfGzip, {}, {});
                const auto size = static_cast<int64_t>(whole.bytes.size());
                EXPECT_EQ(streamOutcome(window, dfGzip, shared, sizes), streamOutcome(window, dfGzip, {}, {}));
                EXPECT_EQ(decodeOutcome(window, dfGzip, shared, sizes), whole);
                EXPECT_EQ(intoOutcome(window, dfGzip, size, shared, sizes), intoOutcome(window, dfGzip, size, {}, {}));
            }
        }
    }
}

TEST(DecodeThreads, APoolTakesTheThreadCountsOfTheOptions) {
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(DecodePool(0).threads(), hardware);
    EXPECT_EQ(DecodePool(hardware + 5).threads(), hardware);
    EXPECT_EQ(DecodePool(3).threads(), std::min(3, hardware));
    EXPECT_EQ(messageOf([] { DecodePool pool(-1); }), "Invalid thread count");
}

// A BGZF stream whose members' trailers claim more or less output than they
// hold, in a member whose neighbours decode in place around it: the index
// is only a plan, and the bytes and errors stay those of one thread.
TEST(DecodeThreads, BgzfSizesThatLieAreCaughtAsOnOneThread) {
    for (int delta : {-1, 1, 4096}) {
        std::string stream;
        for (int i = 0; i < 30; ++i) {
            std::string member = bgzfMember(piece(i * 3), 6);
            if (i == 12) {
                const size_t at = member.size() - 4;
                const uint32_t claimed = static_cast<uint32_t>(piece(i * 3).size()) + static_cast<uint32_t>(delta);
                for (int b = 0; b < 4; ++b) member[at + b] = static_cast<char>(claimed >> (8 * b));
            }
            stream += member;
        }
        expectSameAsOneThread(stream, dfGzip, "size off by " + std::to_string(delta));
    }
}

// Chunks of one stream small enough that a test stream makes dozens, each
// found by the block finder, started without its window and joined; a bound
// that sends some to the joiner as bombs; output written in parts that cut
// both the symbols and the bytes after them; runs that leave the member
// pool out.
const std::vector<MemberRunSizes>& chunkSizes() {
    constexpr int64_t noRuns = int64_t{1} << 40;
    static const std::vector<MemberRunSizes> sizes = {
        {.runInput = noRuns, .runsPerThread = 2, .streamChunkInput = 3000, .streamChunkOutputBound = 1 << 22},
        {.runInput = noRuns,
         .runsPerThread = 2,
         .streamChunkInput = 70000,
         .streamChunkOutputBound = 1 << 22,
         .streamWritePart = 777},
        {.runInput = noRuns, .runsPerThread = 1, .streamChunkInput = 11000, .streamChunkOutputBound = 40000},
        {.runInput = noRuns, .runsPerThread = 3, .streamChunkInput = 60000, .streamChunkOutputBound = 1 << 22},
    };
    return sizes;
}

// Text with long-distance repeats, so that chunks start with matches into
// the window before them, and stretches of noise.
std::string singleStreamData() {
    std::string data;
    for (int i = 0; i < 12; ++i) {
        const std::string text = textLike(30000 + 1000 * i, static_cast<uint64_t>(i % 5) + 1);
        data += text + randomBytes(2000, static_cast<uint64_t>(i) + 40) + text.substr(0, 20000);
    }
    return data;
}

struct SingleStream {
    std::string name;
    std::string stream;
    CompressedDataFormat format;
};

std::vector<SingleStream> singleStreams() {
    const std::string data = singleStreamData();
    std::vector<SingleStream> kinds = {
        {"gzip -1", zlibMember(data, 1), dfGzip},
        {"gzip -6", zlibMember(data, 6), dfGzip},
        {"gzip -9", zlibMember(data, 9), dfGzip},
        {"stored-heavy", testing::zlibDeflate(data, 0, 31), dfGzip},
        {"fixed-code-heavy", testing::zlibDeflate(data, 6, 31, Z_FIXED), dfGzip},
        {"raw", testing::zlibDeflate(data, 6, -15), dfDeflate},
        {"zlib", testing::zlibDeflate(data, 6, 15), dfZlib},
        {"detected zlib", testing::zlibDeflate(data, 9, 15), dfDetect},
    };
    for (int level = -2; level <= 9; ++level)
        kinds.push_back({"brovik " + std::to_string(level), compress(data, level, dfGzip), dfGzip});
    return kinds;
}

TEST(DecodeThreads, OneStreamOfEveryKindDecodesAsOnOneThread) {
    for (const SingleStream& kind : singleStreams()) {
        ASSERT_TRUE(uncompress(bytes(kind.stream), static_cast<int64_t>(kind.stream.size()), kind.format) ==
                    singleStreamData())
            << kind.name;
        expectSameAsOneThread(kind.stream, kind.format, kind.name, {}, chunkSizes());
    }
}

// Noise has no matches: each chunk needs no window, turns to plain bytes
// after its first 32 KiB, and its output is written in parts across both.
TEST(DecodeThreads, ChunksThatNeedNoWindowDecodeAsOnOneThread) {
    std::string data;
    for (int i = 0; i < 8; ++i) data += randomBytes(60000, static_cast<uint64_t>(i) + 70) + textLike(9000, 2);
    for (const int level : {1, 6}) expectSameAsOneThread(zlibMember(data, level), dfGzip, "noise", {}, chunkSizes());
}

// Chunks whose output passes what a slot keeps resident between chunks,
// so that the pages given back in the middle of a slot's buffers are
// written again by the chunks after it, in whole and in parts.
TEST(DecodeThreads, ChunksLargerThanWhatASlotKeepsDecodeAsOnOneThread) {
    constexpr int64_t noRuns = int64_t{1} << 40;
    const std::vector<MemberRunSizes> largeChunks = {
        {.runInput = noRuns, .runsPerThread = 2, .streamChunkInput = 1 << 19, .streamChunkOutputBound = 1 << 24},
        {.runInput = noRuns,
         .runsPerThread = 1,
         .streamChunkInput = 1 << 19,
         .streamChunkOutputBound = 1 << 24,
         .streamWritePart = 300000},
    };
    std::string data;
    for (int i = 0; i < 16; ++i) data += singleStreamData() + randomBytes(5000, static_cast<uint64_t>(i) + 90);
    expectSameAsOneThread(zlibMember(data, 6), dfGzip, "gzip -6", {}, largeChunks);
    expectSameAsOneThread(compress(data, 6, dfGzip), dfGzip, "brovik 6", {}, largeChunks);
}

TEST(DecodeThreads, OneStreamUnderASizeLimitAsOnOneThread) {
    const SingleStream kind = singleStreams()[1];
    const auto full = static_cast<int64_t>(singleStreamData().size());
    for (int64_t limit : {int64_t{1}, full / 3, full - 1, full})
        expectSameAsOneThread(kind.stream, kind.format, "limit " + std::to_string(limit), {.maxOutputSize = limit},
                              chunkSizes());
}

// A fault early in the first chunk, in the middle and in the last of the
// chunks of the smallest size, in every container.
TEST(DecodeThreads, FaultsInTheFirstMiddleAndLastChunkAsOnOneThread) {
    for (const SingleStream& kind : singleStreams()) {
        if (kind.name != "gzip -6" && kind.name != "zlib" && kind.name != "raw" && kind.name != "brovik 4") continue;
        const std::string& stream = kind.stream;
        const size_t header = kind.format == dfGzip ? 10 : kind.format == dfDeflate ? 0 : 2;
        const size_t trailer = kind.format == dfGzip ? 8 : kind.format == dfDeflate ? 0 : 4;
        const size_t body = stream.size() - header - trailer;
        for (size_t at : {header + 700, header + body / 2, header + body - 900}) {
            const std::string where = kind.name + ", byte " + std::to_string(at);
            std::string flipped = stream;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x21);
            expectSameAsOneThread(flipped, kind.format, where + " flipped", {}, chunkSizes());
            expectSameAsOneThread(stream.substr(0, at), kind.format, where + " cut", {}, chunkSizes());
        }
        if (trailer != 0) {
            std::string badCheck = stream;
            badCheck[stream.size() - trailer] = static_cast<char>(badCheck[stream.size() - trailer] ^ 1);
            expectSameAsOneThread(badCheck, kind.format, kind.name + ", checksum", {}, chunkSizes());
        }
    }
}

// A match in the stream's first block that reaches before its start: the
// first chunk, decoded like any other with the window it has (none), holds
// a marker that names no byte, and must fail as one thread fails, with
// nothing handed to a sink, and never while its output is being written.
TEST(DecodeThreads, AMatchBeforeTheStreamsStartFailsAsOnOneThread) {
    std::string head;
    uint32_t pending = 0;
    int count = 0;
    auto put = [&](uint32_t value, int bits) {  // least significant bit first
        pending |= value << count;
        count += bits;
        for (; count >= 8; count -= 8, pending >>= 8) head += static_cast<char>(pending & 0xFF);
    };
    auto putCode = [&](uint32_t code, int bits) {  // Huffman codes go most significant bit first
        for (int i = bits - 1; i >= 0; --i) put(code >> i & 1, 1);
    };
    put(0, 1);
    put(1, 2);                  // a fixed-code block
    putCode(0x30 + 'a', 8);     // the literal 'a'
    putCode(1, 7);              // length 3
    putCode(1, 5);              // distance 2, past the one byte out
    putCode(0, 7);              // end of block
    put(0, 3);                  // an empty stored block, which ends on a byte
    if (count != 0) put(0, 8 - count);
    head += std::string("\x00\x00\xFF\xFF", 4);
    const std::string rest = testing::zlibDeflate(singleStreamData(), 6, -15);
    expectSameAsOneThread(head + rest, dfDeflate, "match before the start", {}, chunkSizes());
    ASSERT_EQ(testing::messageOf([&] { uncompress(head + rest, dfDeflate); }), "Invalid buffer, unable to uncompress");
}

// One pool kept across calls keeps the chunks of one stream and their
// buffers: a call after a longer stream, a fault or a cut one starts from
// what they left, and must still give what one thread gives.
TEST(DecodeThreads, OneStreamAfterAnotherOnAKeptPoolAsOnOneThread) {
    const std::vector<SingleStream> kinds = singleStreams();
    const SingleStream& gzip6 = kinds[1];
    const SingleStream& raw = kinds[5];
    std::string flipped = gzip6.stream;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x21);
    const std::string shorter = zlibMember(singleStreamData().substr(0, 150000), 6);
    const SingleStream sequence[] = {gzip6,
                                     {"shorter", shorter, dfGzip},
                                     {"flipped", flipped, dfGzip},
                                     raw,
                                     {"cut", gzip6.stream.substr(0, gzip6.stream.size() * 3 / 4), dfGzip},
                                     kinds[8],
                                     gzip6};
    for (int threads : {3, 8}) {
        DecodePool pool(threads);
        const UncompressOptions shared{.pool = &pool};
        for (const MemberRunSizes& sizes : {chunkSizes()[0], chunkSizes()[1]}) {
            for (const SingleStream& kind : sequence) {
                SCOPED_TRACE(kind.name + ", threads " + std::to_string(threads) + ", chunks of " +
                             std::to_string(sizes.streamChunkInput));
                const Outcome whole = decodeOutcome(kind.stream, kind.format, {}, {});
                const auto size = static_cast<int64_t>(whole.bytes.size());
                EXPECT_EQ(decodeOutcome(kind.stream, kind.format, shared, sizes), whole);
                EXPECT_EQ(streamOutcome(kind.stream, kind.format, shared, sizes),
                          streamOutcome(kind.stream, kind.format, {}, {}));
                EXPECT_EQ(intoOutcome(kind.stream, kind.format, size, shared, sizes),
                          intoOutcome(kind.stream, kind.format, size, {}, {}));
            }
        }
    }
}

TEST(DecodeThreads, ThreadCountsAreCheckedAndCapped) {
    const std::string stream = compress(std::string("abc"));
    for (int threads : {-1, -100}) {
        EXPECT_EQ(messageOf([&] { uncompress(bytes(stream), 3, dfGzip, {.threads = threads}); }),
                  "Invalid thread count");
        EXPECT_EQ(messageOf([&] {
                      uncompressStream(bytes(stream), static_cast<int64_t>(stream.size()), dfGzip, {},
                                       {.threads = threads});
                  }),
                  "Invalid thread count");
        uint8_t dst[8];
        EXPECT_EQ(messageOf([&] {
                      uncompressInto(bytes(stream), static_cast<int64_t>(stream.size()), dfGzip, dst, 8,
                                     {.threads = threads});
                  }),
                  "Invalid thread count");
    }
    const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(decodeThreadCount(0), hardware);
    EXPECT_EQ(decodeThreadCount(1), 1);
    EXPECT_EQ(decodeThreadCount(hardware + 5), hardware);
    EXPECT_EQ(uncompress(bytes(stream), static_cast<int64_t>(stream.size()), dfGzip, {.threads = 0}), "abc");
}

TEST(DecodeThreads, UncompressIntoWithOptionsTellsTheLimitFromTheCapacity) {
    const std::string stream = compress(std::string("abcdefgh"));
    struct Case {
        int64_t capacity;
        int64_t limit;
        const char* message;
    };
    const Case cases[] = {{5, 5, "Uncompressed data exceeds the size limit"},
                          {20, 5, "Uncompressed data exceeds the size limit"},
                          {5, noSizeLimit, "Output buffer too small"},
                          {5, 6, "Output buffer too small"},
                          {8, 8, "no error"}};
    for (const Case& c : cases) {
        std::string dst(static_cast<size_t>(c.capacity), '\0');
        EXPECT_EQ(messageOf([&] {
                      uncompressInto(bytes(stream), static_cast<int64_t>(stream.size()), dfGzip,
                                     reinterpret_cast<uint8_t*>(dst.data()), c.capacity, {.maxOutputSize = c.limit});
                  }),
                  c.message)
            << "capacity " << c.capacity << ", limit " << c.limit;
    }
}

TEST(DecodeThreads, ASinkThatThrowsStopsTheDecodingWithItsOwnError) {
    std::string stream;
    for (int i = 0; i < 40; ++i) stream += compress(piece(i), 6, dfGzip);
    int64_t received = 0;
    struct SinkFull {};
    for (int threads : {1, 4}) {
        received = 0;
        EXPECT_THROW(uncompressStreamWith(
                         bytes(stream), static_cast<int64_t>(stream.size()), dfGzip,
                         [&](const uint8_t*, int64_t n) {
                             received += n;
                             if (received > 50000) throw SinkFull{};
                         },
                         {.threads = threads}, runSizes()[0]),
                     SinkFull);
    }
}

// A sink may raise what the library raises for a full output; that is its
// own error all the same, and nothing is handed to it after it raised. It
// stops once, so that a decoder that took its error for a full output and
// went on would end without an error or hand it bytes again.
TEST(DecodeThreads, ASinkRaisingALimitCodeStopsOneStreamWithItsOwnError) {
    const SingleStream kind = singleStreams()[1];
    const std::string data = singleStreamData();
    for (ErrorCode code : {ErrorCode::sizeLimit, ErrorCode::outputTooSmall}) {
        for (int64_t stopAt : {int64_t{1}, int64_t{70000}, static_cast<int64_t>(data.size()) / 2}) {
            for (const MemberRunSizes& sizes : chunkSizes()) {
                for (int threads : {1, 4}) {
                    SCOPED_TRACE("stop at " + std::to_string(stopAt) + ", threads " + std::to_string(threads) +
                                 ", chunks of " + std::to_string(sizes.streamChunkInput));
                    std::string received;
                    bool stopped = false;
                    bool calledAfterStop = false;
                    const std::string message = messageOf([&] {
                        uncompressStreamWith(
                            bytes(kind.stream), static_cast<int64_t>(kind.stream.size()), kind.format,
                            [&](const uint8_t* p, int64_t n) {
                                calledAfterStop = calledAfterStop || stopped;
                                received.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
                                if (!stopped && static_cast<int64_t>(received.size()) >= stopAt) {
                                    stopped = true;
                                    throw BrovikError(code, "The sink is full");
                                }
                            },
                            {.threads = threads}, sizes);
                    });
                    EXPECT_EQ(message, "The sink is full");
                    EXPECT_FALSE(calledAfterStop);
                    EXPECT_TRUE(data.starts_with(received));
                }
            }
        }
    }
}

TEST(DecodeThreads, CandidatesAreFoundOnlyWhereAHeaderCanStart) {
    const std::string member = compress(std::string("x"));
    const std::string stream = member + "\x1F\x8B\x07" + member + member;
    const auto len = static_cast<int64_t>(stream.size());
    EXPECT_EQ(nextMemberCandidate(bytes(stream), len, 0), 0);
    EXPECT_EQ(nextMemberCandidate(bytes(stream), len, 1), static_cast<int64_t>(member.size() + 3));
    // Too few bytes left for a header and a trailer: no candidate.
    EXPECT_EQ(nextMemberCandidate(bytes(stream), len, len - static_cast<int64_t>(member.size()) + 1), len);
}

}  // namespace
}  // namespace brovik
