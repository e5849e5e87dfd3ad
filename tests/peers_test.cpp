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

namespace brovik {
namespace {

namespace fs = std::filesystem;

class GzipProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("gzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "gzip program not found";
        dir_ = fs::temp_directory_path() / ("brovik-peers-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path path(const std::string& name) const { return dir_ / name; }

    static void write(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Paths are our own temporary names; nothing from outside reaches the shell.
    static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    fs::path dir_;
};

const std::string& sampleInput() {
    static const std::string input = testing::textLike(150000) + testing::randomBytes(40000) +
                                     std::string(70000, 'r') + testing::textLike(60000, 99);
    return input;
}

TEST_F(GzipProgram, ReadsBrovikOutputAtEveryLevel) {
    for (int64_t level = -2; level <= 9; ++level) {
        SCOPED_TRACE(level);
        write(path("ours.gz"), compress(sampleInput(), level, dfGzip));
        run("gzip -dc '" + path("ours.gz").string() + "' > '" + path("ours.out").string() + "'");
        ASSERT_EQ(read(path("ours.out")), sampleInput());
    }
}

TEST_F(GzipProgram, BrovikReadsGzipOutputAtEveryLevelWithAndWithoutName) {
    write(path("input.txt"), sampleInput());
    for (int level = 1; level <= 9; ++level) {
        for (const char* nameFlag : {"-n", "-N"}) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " " << nameFlag);
            run("gzip -c -" + std::to_string(level) + " " + nameFlag + " '" + path("input.txt").string() + "' > '" +
                path("theirs.gz").string() + "'");
            const std::string theirs = read(path("theirs.gz"));
            ASSERT_EQ((static_cast<uint8_t>(theirs[3]) & 0x08) != 0, nameFlag[1] == 'N');
            ASSERT_EQ(uncompress(theirs), sampleInput());
        }
    }
}

TEST_F(GzipProgram, ConcatenatedMembersAreReadWhole) {
    write(path("a.txt"), "first file\n");
    write(path("b.txt"), sampleInput());
    run("gzip -c -1 '" + path("a.txt").string() + "' > '" + path("both.gz").string() + "'");
    run("gzip -c -9 '" + path("b.txt").string() + "' >> '" + path("both.gz").string() + "'");
    run("gzip -c -1 '" + path("a.txt").string() + "' >> '" + path("both.gz").string() + "'");
    EXPECT_EQ(uncompress(read(path("both.gz"))), "first file\n" + sampleInput() + "first file\n");
}

std::string zlibCompress(const std::string& in, int level, int strategy) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15, 9, strategy), Z_OK);
    std::string out(deflateBound(&s, in.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string zlibUncompress(const std::string& in, int windowBits) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, windowBits), Z_OK);
    std::string out;
    char buffer[65536];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    int status;
    do {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        status = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);
    inflateEnd(&s);
    return out;
}

TEST(Zlib, BrovikReadsZlibStreamsAtEveryLevelAndStrategy) {
    for (int level = 0; level <= 9; ++level) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " strategy " << strategy);
            const std::string theirs = zlibCompress(sampleInput(), level, strategy);
            ASSERT_EQ(uncompress(theirs, dfZlib), sampleInput());
            ASSERT_EQ(uncompress(theirs), sampleInput());
        }
    }
}

TEST(Zlib, ZlibReadsBrovikOutputInEveryFormatAndLevel) {
    for (int64_t level = -2; level <= 9; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(zlibUncompress(compress(sampleInput(), level, dfZlib), 15), sampleInput());
        EXPECT_EQ(zlibUncompress(compress(sampleInput(), level, dfGzip), 31), sampleInput());
        EXPECT_EQ(zlibUncompress(compress(sampleInput(), level, dfDeflate), -15), sampleInput());
    }
}

}  // namespace
}  // namespace brovik
