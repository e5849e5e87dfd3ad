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

}  // namespace
}  // namespace brovik
