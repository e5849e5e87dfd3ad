// What a stream that fails part way hands to the sink before the error: all
// it decoded, as gzip writes what it decoded of a cut file.
#include <gtest/gtest.h>

#include <string>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

TEST(UncompressStream, ACutStreamHandsOverWhatWasDecodedBeforeTheError) {
    // Less than one piece of output: without the hand-over nothing would reach the sink.
    const std::string content = testing::textLike(100000);
    ASSERT_LT(static_cast<int64_t>(content.size()), streamPieceSize);
    for (CompressedDataFormat format : {dfGzip, dfZlib, dfDeflate}) {
        SCOPED_TRACE(static_cast<int>(format));
        const std::string whole = compress(content, levelDefault, format);
        const std::string cut = whole.substr(0, whole.size() / 2);
        std::string received;
        std::string error;
        try {
            uncompressStream(testing::bytes(cut), static_cast<int64_t>(cut.size()), format,
                             [&](const uint8_t* data, int64_t len) {
                                 received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
                             });
        } catch (const BrovikError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, testing::messageOf([&] { uncompress(cut, format); }));
        EXPECT_NE(error, "no error");
        EXPECT_GT(received.size(), content.size() * 2 / 5);
        EXPECT_TRUE(content.compare(0, received.size(), received) == 0) << "not a prefix of the content";
    }
}

// A match reaching before the output, far from the input's end: the sink
// gets every byte decoded before that match, the bytes of the long run of
// matches the decoder's fastest loop made just before it included.
TEST(UncompressStream, ABadMatchHandsOverEveryByteBeforeIt) {
    const std::string first = "literals";
    constexpr int64_t runs = 100;
    testing::TestBits w;
    w.put(1, 1);
    w.put(1, 2);  // final, fixed codes
    for (int i = 0; i < 8; ++i) w.putCode(0x30 + static_cast<uint8_t>(first[i]), 8);  // literals below 144
    for (int64_t i = 0; i < runs; ++i) {
        w.putCode(0xC5, 8);  // length 258
        w.putCode(0, 5);     // distance 1
    }
    w.putCode(0xC5, 8);
    w.putCode(29, 5);  // a distance beyond the 8 + 25800 bytes decoded
    w.put(8191, 13);  // 32768
    const std::string stream = w.bytes + std::string(64, '\0');
    std::string received;
    const std::string error = testing::messageOf([&] {
        uncompressStream(testing::bytes(stream), static_cast<int64_t>(stream.size()), dfDeflate,
                         [&](const uint8_t* data, int64_t len) {
                             received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
                         });
    });
    EXPECT_EQ(error, "Invalid buffer, unable to uncompress");
    ASSERT_EQ(received.size(), size_t{8 + 258 * runs});
    EXPECT_EQ(received.substr(0, 8), first.substr(0, 8));
    EXPECT_EQ(received.substr(8), std::string(258 * runs, first[7]));
}

}  // namespace
}  // namespace brovik
