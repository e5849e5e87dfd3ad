// Decompressor::ended: where a stream ends while its input still comes in
// pieces, which a reader of several gzip members needs.
#include <gtest/gtest.h>

#include <string>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

struct EndCase {
    const char* name;
    CompressedDataFormat format;
    bool singleMember;
    bool bytesAfter;  // whether the format allows bytes after the stream
};

// Written one byte at a time, a gzip member or a zlib stream has ended
// exactly once its last byte is in (raw DEFLATE may need a few bytes more); finish then gives its size and what it decodes to, and the
// bytes after it are left alone. (zlib's checksum must end the input, so
// nothing follows it here.)
TEST(DecompressorEnd, EndedTurnsTrueAtTheStreamsLastByte) {
    const std::string content = testing::textLike(70000, 3);
    const EndCase cases[] = {
        {"gzip member", dfGzip, true, true},
        {"zlib", dfZlib, false, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = compress(content, 1, c.format);
        const std::string input = stream + (c.bytesAfter ? compress(std::string("next"), 1, dfGzip) : "");
        UncompressOptions options;
        options.singleMember = c.singleMember;
        Decompressor d(c.format, options);
        std::string out;
        const OutputSink sink = [&](const uint8_t* data, int64_t len) { out.append(reinterpret_cast<const char*>(data), len); };
        size_t at = 0;
        for (; at < input.size() && !d.ended(); ++at) d.write(testing::bytes(input) + at, 1, sink);
        EXPECT_EQ(at, stream.size());
        const StreamResult r = d.finish(sink);
        EXPECT_EQ(r.consumed, static_cast<int64_t>(stream.size()));
        EXPECT_EQ(out, content);
    }
}

TEST(DecompressorEnd, AGzipStreamOfSeveralMembersEndsOnlyAtFinish) {
    const std::string input = compress(std::string("one"), 1, dfGzip) + compress(std::string("two"), 1, dfGzip);
    Decompressor d(dfGzip);
    const OutputSink ignore = [](const uint8_t*, int64_t) {};
    d.write(testing::bytes(input), static_cast<int64_t>(input.size()), ignore);
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(d.finish(ignore).produced, 6);
}

}  // namespace
}  // namespace brovik
