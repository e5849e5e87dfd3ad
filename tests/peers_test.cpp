// Interoperation with the real gzip program and zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "brovik.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// Checks compression and decompression against two other implementations, in both directions, on
// one shared sample. The gzip tests exchange data through files in a temporary folder and shell
// commands whose output is redirected there, then read back and compared. The zlib tests stay in
// memory and need no fixture, so they still run where the gzip program is absent and the others
// are skipped.
class GzipProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, but TearDown still
        // runs, then with an empty `dir_`.
        if (std::system("gzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "gzip program not found";
        // The process id keeps test processes running at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("brovik-peers-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Passing an error code selects the overload that reports failure there instead of
        // throwing, so a failed cleanup does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Paths are our own temporary names; nothing from outside reaches the shell.
    static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    fs::path dir_;
};

const std::string& sampleInput() {
    // Text, incompressible bytes, a long run and different text make one stream meet unlike data.
    // The run of 70000 is far beyond the 258 bytes one deflate match can cover, so it takes many
    // matches.
    static const std::string input = testing::textLike(150000) + testing::randomBytes(40000) +
                                     std::string(70000, 'r') + testing::textLike(60000, 99);
    return input;
}

TEST_F(GzipProgram, ReadsBrovikOutputAtEveryLevel) {
    for (int64_t level = -2; level <= 9; ++level) {
        SCOPED_TRACE(level);
        testing::writeFile(path("ours.gz"), compress(sampleInput(), level, dfGzip));
        run("gzip -dc '" + path("ours.gz").string() + "' > '" + path("ours.out").string() + "'");
        ASSERT_EQ(testing::readFile(path("ours.out")), sampleInput());
    }
}

TEST_F(GzipProgram, BrovikReadsGzipOutputAtEveryLevelWithAndWithoutName) {
    testing::writeFile(path("input.txt"), sampleInput());
    for (int level = 1; level <= 9; ++level) {
        for (const char* nameFlag : {"-n", "-N"}) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " " << nameFlag);
            run("gzip -c -" + std::to_string(level) + " " + nameFlag + " '" + path("input.txt").string() + "' > '" +
                path("theirs.gz").string() + "'");
            const std::string theirs = testing::readFile(path("theirs.gz"));
            // Byte 3 of a gzip header holds the flags, and bit 0x08 says a file name follows. This
            // confirms that both header forms really occur, so the reader has to step over a name
            // in one of them.
            ASSERT_EQ((static_cast<uint8_t>(theirs[3]) & 0x08) != 0, nameFlag[1] == 'N');
            ASSERT_EQ(uncompress(theirs), sampleInput());
        }
    }
}

TEST_F(GzipProgram, ConcatenatedMembersAreReadWhole) {
    testing::writeFile(path("a.txt"), "first file\n");
    testing::writeFile(path("b.txt"), sampleInput());
    // `>` starts the file afresh and `>>` appends, giving three members; the short last one shows
    // that reading goes on after the large one.
    run("gzip -c -1 '" + path("a.txt").string() + "' > '" + path("both.gz").string() + "'");
    run("gzip -c -9 '" + path("b.txt").string() + "' >> '" + path("both.gz").string() + "'");
    run("gzip -c -1 '" + path("a.txt").string() + "' >> '" + path("both.gz").string() + "'");
    EXPECT_EQ(uncompress(testing::readFile(path("both.gz"))), "first file\n" + sampleInput() + "first file\n");
}

TEST(Zlib, BrovikReadsZlibStreamsAtEveryLevelAndStrategy) {
    for (int level = 0; level <= 9; ++level) {
        // The strategies change the shape of the stream: Z_HUFFMAN_ONLY uses no matches, Z_RLE
        // only distance one, Z_FIXED no dynamic codes.
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " strategy " << strategy);
            const std::string theirs = testing::zlibDeflate(sampleInput(), level, 15, strategy, nullptr, 9);
            ASSERT_EQ(uncompress(theirs, dfZlib), sampleInput());
            ASSERT_EQ(uncompress(theirs), sampleInput());
        }
    }
}

TEST(Zlib, ZlibReadsBrovikOutputInEveryFormatAndLevel) {
    for (int64_t level = -2; level <= 9; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(testing::zlibInflate(compress(sampleInput(), level, dfZlib), 15), sampleInput());
        // zlib's window bits also select the container: 15 is zlib, 31 (15 + 16) is gzip, and -15
        // is raw deflate, which carries no checksum.
        EXPECT_EQ(testing::zlibInflate(compress(sampleInput(), level, dfGzip), 31), sampleInput());
        EXPECT_EQ(testing::zlibInflate(compress(sampleInput(), level, dfDeflate), -15), sampleInput());
    }
}

}  // namespace
}  // namespace brovik
