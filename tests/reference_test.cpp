// The reference streams of the conformance program: each decodes to its
// content, they really come from the encoders they claim, and the program's
// failure reports come out as specified.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"
#include "zlib_peer.h"

namespace {

namespace fs = std::filesystem;

// Generated into the build tree.
const fs::path dataDir = BROVIK_TEST_DATA;

// Compares decoded reference files with their golds, once through the library and once through
// zlib, and reads header bytes to confirm how the files were made. The second half stages files in
// a scratch directory, runs a copy of the conformance program there through the shell, and
// compares its exit status and both output streams word for word. Files are read with one helper,
// which records a failure and carries on with an empty string when a file cannot be opened.
std::string readData(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // ASSERT macros work only in functions that return void, so this records the failure and lets
    // the caller's own comparison fail as well.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ReferencePair {
    const char* compressed;
    const char* gold;
};

const ReferencePair referencePairs[] = {
    {"randtest1.gz", "randtest1.gold"}, {"randtest2.gz", "randtest2.gold"},
    {"randtest3.gz", "randtest3.gold"}, {"rfctest1.gz", "rfctest1.gold"},
    {"rfctest2.gz", "rfctest2.gold"},   {"rfctest3.gz", "rfctest3.gold"},
    {"zerotest1.gz", "zerotest1.gold"}, {"zerotest2.gz", "zerotest2.gold"},
    {"fixed.z", "urls.10K"},            {"gzipfiletest.txt.gz", "gzipfiletest.txt"},
};

TEST(ReferenceFiles, DecodeToTheirGolds) {
    for (const auto& pair : referencePairs) {
        SCOPED_TRACE(pair.compressed);
        const std::string gold = readData(dataDir / pair.gold);
        // The table mixes gzip files with a zlib stream, so the container has to be detected from
        // the bytes.
        const std::string decoded = brovik::uncompress(readData(dataDir / pair.compressed), brovik::dfDetect);
        ASSERT_EQ(decoded.size(), gold.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole files.
        EXPECT_TRUE(decoded == gold);
    }
}

// Guards the data itself, so that a mismatch above is the decoder's fault.
TEST(ReferenceFiles, PeerZlibAgreesWithTheGolds) {
    for (const auto& pair : referencePairs) {
        SCOPED_TRACE(pair.compressed);
        // 15 allows the full 32 KiB window, and adding 32 tells zlib to accept a zlib or a gzip
        // header.
        EXPECT_TRUE(brovik::testing::zlibInflate(readData(dataDir / pair.compressed), 15 + 32) == readData(dataDir / pair.gold));
    }
}

TEST(ReferenceFiles, GzipHeadersShowTheLevelsUsed) {
    // GNU gzip writes extra flags 2 at -9, 4 at -1 and 0 otherwise; -n leaves the flags empty.
    const struct {
        const char* name;
        uint8_t xfl;
    } cases[] = {
        {"randtest1.gz", 4}, {"randtest2.gz", 0}, {"randtest3.gz", 2}, {"rfctest1.gz", 2},
        {"rfctest2.gz", 4},  {"rfctest3.gz", 0},  {"zerotest1.gz", 4}, {"zerotest2.gz", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gz = readData(dataDir / c.name);
        // A gzip member has at least a 10-byte header and an 8-byte trailer, so 18 bytes also
        // cover the reads below.
        ASSERT_GE(gz.size(), 18u);
        // The explicit length keeps the zero flags byte, which would otherwise end the literal.
        EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
        EXPECT_EQ(static_cast<uint8_t>(gz[8]), c.xfl);
    }
}

TEST(ReferenceFiles, GzipFileKeepsItsName) {
    const std::string gz = readData(dataDir / "gzipfiletest.txt.gz");
    // The fixed header takes 10 bytes and the name field 17, so the reads below end at byte 27.
    ASSERT_GE(gz.size(), 28u);
    // Flag 0x08 says that a file name ending in a zero byte follows the fixed header.
    EXPECT_EQ(static_cast<uint8_t>(gz[3]), 0x08);
    // The name has 16 characters; the 17th byte compared is its terminating zero.
    EXPECT_EQ(gz.substr(10, 17), std::string("gzipfiletest.txt\0", 17));
}

TEST(ReferenceFiles, FixedZStartsWithAFixedCodeBlock) {
    const std::string z = readData(dataDir / "fixed.z");
    ASSERT_GE(z.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(z[0]), 0x78);
    // The zlib header takes two bytes, so the third starts the DEFLATE data: bit 0 is the final
    // flag and bits 1 and 2 the block type. A byte of 0x63, for example, gives 0x31 & 3 = 1, fixed
    // codes.
    EXPECT_EQ((static_cast<uint8_t>(z[2]) >> 1) & 3, 1) << "block type of the first block";
}

// The conformance program, when it is built and can run.
fs::path conformanceProgram() {
    // With an error code, a path that does not exist gives false instead of an exception, and the
    // caller gets an empty path.
    std::error_code ec;
    const fs::path program = BROVIK_CONFORMANCE;
    return fs::is_regular_file(program, ec) && access(program.c_str(), X_OK) == 0 ? program : fs::path{};
}

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Runs the conformance program from a scratch directory whose tests/data/ the
// test fills in, so every failure mode can be staged without touching the
// real reference files. The program also looks beside itself, so a copy of
// it runs there, and the scratch directory is all it sees.
class ConformanceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path built = conformanceProgram();
        // Skipping returns before root is set, yet TearDown still runs.
        if (built.empty()) GTEST_SKIP() << "conformance program not built";
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/brovik-conformance-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        program = root / "test";
        fs::copy_file(built, program);
    }

    void TearDown() override {
        std::error_code ec;
        // An empty root means that SetUp stopped early and there is nothing to remove.
        if (!root.empty()) fs::remove_all(root, ec);
    }

    // Creates the folder on first use and may be called again. A test that never calls it runs the
    // program with no tests/data at all.
    fs::path data() {
        fs::create_directories(root / "tests/data");
        return root / "tests/data";
    }

    RunResult run() {
        // The program opens its files by relative path, so the shell changes into the scratch
        // directory first; the captured output lands there too and goes away with it.
        const std::string command = "cd '" + root.string() + "' && '" + program.string() + "' >out.txt 2>err.txt";
        const int raw = std::system(command.c_str());
        // system returns a wait status, not an exit code; -1 stands for a shell that did not exit
        // normally.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readData(root / "out.txt"), readData(root / "err.txt")};
    }

    fs::path program;
    fs::path root;
};

TEST_F(ConformanceProgram, MissingFirstFileStopsBeforeAnyLine) {
    const RunResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: unhandled exception: cannot open: tests/data/randtest1.gz [IOError]\n");
}

TEST_F(ConformanceProgram, DirectoryInPlaceOfAFileCannotBeOpened) {
    fs::create_directories(data() / "randtest1.gz");
    const RunResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: unhandled exception: cannot open: tests/data/randtest1.gz [IOError]\n");
}

TEST_F(ConformanceProgram, MissingGoldStopsBeforeTheCheckLine) {
    fs::copy_file(dataDir / "randtest1.gz", data() / "randtest1.gz");
    const RunResult result = run();
    EXPECT_EQ(result.status, 1);
    // Empty output although the compressed file is there: the size line needs both files, so
    // nothing may be printed before the gold is read.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: unhandled exception: cannot open: tests/data/randtest1.gold [IOError]\n");
}

TEST_F(ConformanceProgram, WrongGoldIsAnAssertionDefectAfterItsLine) {
    const std::string gz = readData(dataDir / "randtest1.gz");
    brovik::testing::writeFile(data() / "randtest1.gz", gz);
    brovik::testing::writeFile(data() / "randtest1.gold", "not the content");
    const RunResult result = run();
    EXPECT_EQ(result.status, 1);
    // The wrong gold, "not the content", is 15 bytes long, hence the 15 in the line.
    EXPECT_EQ(result.out, "randtest1.gz compressed: " + std::to_string(gz.size()) + " gold: 15\n");
    EXPECT_EQ(result.err,
              "Error: unhandled exception: test(46, 12) `uncompress(compressed) == gold`  [AssertionDefect]\n");
}

TEST_F(ConformanceProgram, LibraryErrorIsReportedWithItsMessage) {
    brovik::testing::writeFile(data() / "randtest1.gz", "abc");
    // The gold has to exist, even empty, or the run would stop at opening it and never reach the
    // decoder.
    brovik::testing::writeFile(data() / "randtest1.gold", "");
    const RunResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "randtest1.gz compressed: 3 gold: 0\n");
    EXPECT_EQ(result.err, "Error: unhandled exception: Unable to detect compressed data format [BrovikError]\n");
}

}  // namespace
