// The tool's read-ahead: the pieces of an input come back in order and
// whole, from a regular file (read on a thread of its own) and from a pipe
// (read by the caller), and the input's count is final at the end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reader.h"
#include "test_util.h"

namespace brovik::cli {
namespace {

namespace fs = std::filesystem;
using brovik::testing::randomBytes;
using brovik::testing::writeFile;

constexpr size_t pieceSize = 4096;

// Reads every piece; the last one is the empty end.
std::vector<std::string> piecesOf(InputFile& input) {
    ReadAhead ahead(input, pieceSize);
    std::vector<std::string> pieces;
    std::string piece;
    for (;;) {
        EXPECT_EQ(ahead.next(piece), 0);
        pieces.push_back(piece);
        if (piece.empty() || pieces.size() > 1000) return pieces;
    }
}

void expectPiecesOf(const std::vector<std::string>& pieces, const std::string& content) {
    ASSERT_FALSE(pieces.empty());
    EXPECT_TRUE(pieces.back().empty());
    std::string joined;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        // Only the last piece before the end may be short.
        if (i + 2 < pieces.size()) {
            EXPECT_EQ(pieces[i].size(), pieceSize) << "piece " << i;
        }
        EXPECT_FALSE(pieces[i].empty()) << "piece " << i;
        joined += pieces[i];
    }
    EXPECT_EQ(joined, content);
}

class ReadAheadTest : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brovik-read-ahead-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

TEST_P(ReadAheadTest, RegularFileComesBackInOrderAndWhole) {
    const std::string content = randomBytes(static_cast<int64_t>(GetParam()), GetParam() + 3);
    const fs::path path = folder_ / "input";
    writeFile(path, content);
    InputFile input;
    ASSERT_EQ(input.open(path.string(), true), 0);
    expectPiecesOf(piecesOf(input), content);
    EXPECT_EQ(input.bytesRead(), static_cast<int64_t>(content.size()));
    EXPECT_TRUE(input.unchangedSinceRead());
}

TEST_P(ReadAheadTest, PipeComesBackInOrderAndWhole) {
    // Small enough for the pipe's own buffer, so that it is written whole
    // before it is read.
    const std::string content = randomBytes(static_cast<int64_t>(GetParam()) % 60000, GetParam() + 5);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(writeAll(ends[1], content), 0);
    close(ends[1]);
    InputFile input;
    ASSERT_EQ(input.adopt(ends[0]), 0);
    expectPiecesOf(piecesOf(input), content);
    EXPECT_EQ(input.bytesRead(), static_cast<int64_t>(content.size()));
    close(ends[0]);
}

// Empty, one byte, exactly one piece, a piece and a byte, many pieces and a
// remainder.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadAheadTest,
                         ::testing::Values(size_t{0}, size_t{1}, pieceSize, pieceSize + 1, 37 * pieceSize + 123));

TEST(ReadAheadFailure, ReadFailureIsReturnedAndEndsTheInput) {
    // A folder opens but cannot be read: EISDIR.
    InputFile input;
    ASSERT_EQ(input.open("/tmp", true), 0);
    ReadAhead ahead(input, pieceSize);
    std::string piece = "left over";
    EXPECT_EQ(ahead.next(piece), EISDIR);
    EXPECT_TRUE(piece.empty());
}

}  // namespace
}  // namespace brovik::cli
