// The command-line tool, run as a program on files in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

using testing::addressSpaceLimitWorks;
struct Result {
    int status;
    std::string out;
    std::string err;
};

// How one run is wired: the arguments, and where standard input and output go
// (relative to the working folder).
struct Invocation {
    std::string args;
    std::string input = "/dev/null";
    std::string output = "../stdout";
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brovik-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directory(work());
    }

    void TearDown() override {
        std::error_code ignored;
        if (root_.empty()) return;
        // A test may have made a folder read-only; open everything up again.
        for (const auto& entry : fs::recursive_directory_iterator(root_, ignored))
            if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }

    fs::path work() const { return root_ / "work"; }
    fs::path path(const std::string& name) const { return work() / name; }

    void write(const std::string& name, const std::string& content) const { testing::writeFile(path(name), content); }
    std::string read(const std::string& name) const { return testing::readFile(path(name)); }

    // The names in `folder` (the working folder by default), sorted.
    std::vector<std::string> listing(const std::string& folder = "") const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work() / folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs a shell command in the working folder; its standard error is
    // captured, and its standard output when it writes ../stdout. Arguments are
    // the tests' own constants: nothing from outside reaches the shell.
    Result shell(const std::string& command) const {
        fs::remove(root_ / "stdout");
        const std::string line = "cd '" + work().string() + "' && { " + command + "; } 2> ../stderr";
        const int raw = std::system(line.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::readFile(root_ / "stdout"), testing::readFile(root_ / "stderr")};
    }

    Result runWith(const Invocation& how) const {
        return shell(program() + " " + how.args + " < " + how.input + " > " + how.output);
    }
    Result run(const std::string& args) const { return runWith(Invocation{args}); }

    static std::string program() { return std::string("'") + BROVIK_CLI + "'"; }

    static bool have(const std::string& program) {
        return std::system((program + " --version > /dev/null 2>&1").c_str()) == 0;
    }
    static bool haveGzip() { return have("gzip"); }

    // Modification time of a file in the working folder, in seconds.
    int64_t mtimeOf(const std::string& name) const {
        struct stat info {};
        EXPECT_EQ(::stat(path(name).c_str(), &info), 0) << name;
        return info.st_mtim.tv_sec;
    }

    // What the tool writes for `content` compressed as the file `name`: the
    // library's gzip member with a header carrying the name and time.
    std::string toolGzip(const std::string& content, const std::string& name, int64_t level = levelDefault) const {
        return gzipHeader(name, name.empty() ? 0 : mtimeOf(name)) + compressAt(content, level, dfGzip).substr(10);
    }

    // The library's bytes at a level of the tool, the near-optimal ones
    // above 9 included.
    static std::string compressAt(const std::string& content, int64_t level, CompressedDataFormat format) {
        if (level <= levelBest) return compress(content, level, format);
        return compress(content, levelBest, format, CompressOptions{.optimalLevel = level});
    }

    // The header gzip writes: FNAME when there is a name, MTIME, XFL 0, OS 3 (Unix).
    static std::string gzipHeader(const std::string& name, int64_t mtime) {
        std::string header = testing::fromHex(name.empty() ? "1F 8B 08 00" : "1F 8B 08 08");
        for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>(mtime >> shift));
        header += testing::fromHex("00 03");
        if (!name.empty()) header += name + std::string(1, '\0');
        return header;
    }

    fs::path root_;
};

const std::string& text() {
    static const std::string t = testing::textLike(200000);
    return t;
}

const std::string& otherText() {
    static const std::string t = testing::textLike(70000, 3) + testing::randomBytes(5000);
    return t;
}

using Names = std::vector<std::string>;

// Equal bytes, with only the sizes and the first difference in the message:
// the outputs compared here are too long to print.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at " << (diff.first - actual.begin());
}

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Cli, CompressesNextToTheInputAndRemovesItThenRestoresIt) {
    write("a.txt", text());
    fs::permissions(path("a.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto stamp = fs::last_write_time(path("a.txt")) - std::chrono::hours(48);
    fs::last_write_time(path("a.txt"), stamp);

    const std::string expected = toolGzip(text(), "a.txt");
    Result r = run("a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(), Names({"a.txt.gz"}));
    EXPECT_EQ(read("a.txt.gz"), expected);
    EXPECT_EQ(fs::status(path("a.txt.gz")).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(path("a.txt.gz")), stamp);

    r = run("-d a.txt.gz");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(), Names({"a.txt"}));
    EXPECT_EQ(read("a.txt"), text());
    EXPECT_EQ(fs::status(path("a.txt")).permissions(), fs::perms(0640));
}

TEST_F(Cli, KeepLeavesTheInputInPlace) {
    write("a.txt", text());
    EXPECT_EQ(run("-k a.txt").status, 0);
    EXPECT_EQ(listing(), Names({"a.txt", "a.txt.gz"}));
    fs::rename(path("a.txt"), path("original"));
    EXPECT_EQ(run("--decompress --keep a.txt.gz").status, 0);
    EXPECT_EQ(listing(), Names({"a.txt", "a.txt.gz", "original"}));
    EXPECT_EQ(read("a.txt"), text());
}

TEST_F(Cli, ShortOptionsCombineAndDoubleDashEndsOptions) {
    write("-n.txt", text());
    EXPECT_EQ(run("-9k -- -n.txt").status, 0);
    EXPECT_EQ(read("-n.txt.gz"), toolGzip(text(), "-n.txt", 9));
    const Result r = run("-dc -- -n.txt.gz");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text());
    EXPECT_EQ(listing(), Names({"-n.txt", "-n.txt.gz"}));
}

TEST_F(Cli, StdoutKeepsTheInputsAndConcatenatesTheirMembers) {
    write("a", text());
    write("b", otherText());
    const Result r = run("-c a b");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, toolGzip(text(), "a") + toolGzip(otherText(), "b"));
    EXPECT_EQ(uncompress(r.out), text() + otherText());
    EXPECT_EQ(listing(), Names({"a", "b"}));
}

TEST_F(Cli, FiltersStandardInputWithNoFileOrDash) {
    write("a", text());
    // Standard input has no name; when it is a file, its time is stored, as gzip does.
    Result r = runWith({.args = "", .input = "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, gzipHeader("", mtimeOf("a")) + compress(text(), levelDefault, dfGzip).substr(10));
    EXPECT_EQ(shell("cat a | " + program() + " > ../stdout").out, gzipHeader("", 0) + compress(text()).substr(10));
    write("a.gz", r.out);
    r = runWith({.args = "-d -", .input = "a.gz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text());
    // Standard input that was partly read already is read on from there,
    // both ways, and it has not shrunk.
    write("xyza", "xyz" + text());
    r = shell("{ dd bs=3 count=1 of=/dev/null 2> /dev/null; " + program() + " -c; } < xyza > ../stdout");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(uncompress(r.out) == text());
    fs::remove(path("xyza"));
    write("xyz.gz", "xyz" + read("a.gz"));
    r = shell("{ dd bs=3 count=1 of=/dev/null 2> /dev/null; " + program() + " -dc; } < xyz.gz > ../stdout");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == text());
    fs::remove(path("xyz.gz"));
    EXPECT_EQ(listing(), Names({"a", "a.gz"}));
}

TEST_F(Cli, LevelAndFormatOptionsGiveTheLibrarysBytes) {
    struct Level {
        const char* option;
        int64_t level;
    };
    const Level levels[] = {{"", levelDefault},  {"-0", 0},    {"--store", 0},   {"-1", 1},
                            {"--fast", 1},       {"-4", 4},    {"-9", 9},        {"--best", 9},
                            {"--huffman-only", -2}, {"-93", 3},  {"-10", 10},     {"-11", 11},
                            {"-12", 12},         {"-k12", 12}};
    struct Format {
        const char* option;
        CompressedDataFormat format;
    };
    const Format formats[] = {
        {"", dfGzip}, {"--format gzip", dfGzip}, {"--format=zlib", dfZlib}, {"--format deflate", dfDeflate}};
    write("a", otherText());
    for (const Level& l : levels) {
        for (const Format& f : formats) {
            SCOPED_TRACE(std::string(l.option) + " " + f.option);
            const Result r = run(std::string("-c ") + l.option + " " + f.option + " a");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, f.format == dfGzip ? toolGzip(otherText(), "a", l.level)
                                                : compressAt(otherText(), l.level, f.format));
        }
    }
}

// Three chunks, the middle one stored: every thread count, from a file, a
// pipe or to a file next to it, gives the library's single-threaded bytes.
TEST_F(Cli, EveryProcessCountGivesTheSameBytes) {
    const std::string input = testing::textLike(4 << 20, 5) + testing::randomBytes(4 << 20, 6) + text();
    write("a", input);
    const std::string expected = toolGzip(input, "a", 6);
    for (const char* args : {"-c -p 1 a", "-c -p3 a", "-c --processes=2 a", "-c --processes 8 a", "-c a"}) {
        SCOPED_TRACE(args);
        const Result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out == expected, true);
    }
    const Result piped = runWith(Invocation{"-p 2 -1", "a"});
    EXPECT_EQ(piped.out == gzipHeader("", mtimeOf("a")) + compress(input, 1, dfGzip).substr(10), true);
    EXPECT_EQ(run("-p 4 --format zlib a").status, 0);
    EXPECT_EQ(read("a.zz") == compress(input, 6, dfZlib), true);
    EXPECT_EQ(listing(), Names({"a.zz"}));
}

TEST_F(Cli, EachFormatHasItsSuffixAndDecompressesFromIt) {
    struct Case {
        const char* compressOptions;
        const char* compressed;
        const char* decompressOptions;
    };
    const Case cases[] = {
        {"", "a.gz", "-d"},
        {"--format zlib", "a.zz", "-d"},  // recognised from the data
        {"--format zlib", "a.zz", "-d --format zlib"},
        {"--format deflate", "a.deflate", "-d --format deflate"},
        {"-S .bro", "a.bro", "-d -S .bro"},
        {"--suffix=.z --format zlib", "a.z", "-dS.z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compressOptions);
        write("a", text());
        EXPECT_EQ(run(std::string(c.compressOptions) + " a").status, 0);
        EXPECT_EQ(listing(), Names({c.compressed}));
        const Result r = run(std::string(c.decompressOptions) + " " + c.compressed);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listing(), Names({"a"}));
        EXPECT_EQ(read("a"), text());
    }
}

TEST_F(Cli, RawDeflateIsOnlyReadWhenNamed) {
    write("a.deflate", compress(text(), levelDefault, dfDeflate));
    Result r = run("-d a.deflate");
    EXPECT_EQ(r.status, 2);  // a warning, as gzip's
    EXPECT_EQ(r.err, "brovik: a.deflate: unknown suffix -- ignored\n");
    r = run("-dc a.deflate");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brovik: a.deflate: Unable to detect compressed data format\n");
    EXPECT_EQ(listing(), Names({"a.deflate"}));
}

TEST_F(Cli, TestChecksIntegrityAndWritesNothing) {
    const std::string good = compress(text(), levelDefault, dfGzip);
    std::string bad = good;
    bad[bad.size() - 6] ^= 0x40;  // inside the CRC-32 of the trailer
    write("good.gz", good);
    write("bad.gz", bad);
    Result r = run("-t good.gz");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    r = run("-tv good.gz bad.gz good.gz");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "good.gz:\t OK\nbrovik: bad.gz: Checksum verification failed\ngood.gz:\t OK\n");
    EXPECT_EQ(listing(), Names({"bad.gz", "good.gz"}));
    EXPECT_EQ(read("bad.gz"), bad);
}

TEST_F(Cli, VerboseReportsTheRatioAndTheNewName) {
    write("a.txt", text());
    const Result r = run("-v a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("a\\.txt:\t [1-9][0-9]\\.[0-9]% -- replaced with a\\.txt\\.gz\n")))
        << r.err;
}

TEST_F(Cli, GzipReadsWhatTheToolWrites) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    write("a", text());
    write("b", otherText());
    ASSERT_EQ(runWith({.args = "-c a b", .output = "ab.gz"}).status, 0);
    ASSERT_EQ(run("-k --best a").status, 0);
    EXPECT_EQ(shell("gzip -dc ab.gz > ../stdout").status, 0);
    EXPECT_EQ(testing::readFile(root_ / "stdout"), text() + otherText());
    EXPECT_EQ(shell("gzip -t a.gz").status, 0);
}

TEST_F(Cli, ReadsWhatGzipWritesConcatenatedMembersIncluded) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    write("a", text());
    write("b", otherText());
    // The second member is appended with >>, the way gzip files are usually joined.
    ASSERT_EQ(shell("gzip -9 -c a > a.gz && gzip -1 -c b > b.gz && cp a.gz ab.gz && gzip -1 -c b >> ab.gz && rm a b")
                  .status,
              0);
    const Result r = run("-d ab.gz a.gz");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read("ab"), text() + otherText());
    EXPECT_EQ(read("a"), text());
    EXPECT_EQ(listing(), Names({"a", "ab", "b.gz"}));
}

TEST_F(Cli, MissingFileFailsAndTheOthersAreStillProcessed) {
    write("a.txt", text());
    const Result r = run("missing.txt a.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brovik: missing.txt: No such file or directory\n");
    EXPECT_EQ(listing(), Names({"a.txt.gz"}));
}

TEST_F(Cli, ExistingOutputIsOnlyReplacedWithForce) {
    struct Case {
        const char* options;
        const char* input;
        std::string inputContent;
        const char* output;
        std::string result;
    };
    const Case cases[] = {
        {"-n", "a", text(), "a.gz", gzipHeader("", 0) + compress(text(), levelDefault, dfGzip).substr(10)},
        {"-d", "a.gz", compress(text(), levelDefault, dfGzip), "a", text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove_all(work());
        fs::create_directory(work());
        write(c.input, c.inputContent);
        write(c.output, "old");
        Result r = run(std::string(c.options) + " " + c.input);
        EXPECT_EQ(r.status, 2);  // a warning, as gzip's
        EXPECT_EQ(r.err, std::string("brovik: ") + c.output + ": already exists; not overwritten\n");
        EXPECT_EQ(read(c.output), "old");
        EXPECT_EQ(read(c.input), c.inputContent);
        EXPECT_EQ(listing().size(), 2u);

        r = run(std::string(c.options) + " -f " + c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read(c.output), c.result);
        EXPECT_EQ(listing(), Names({c.output}));
    }
}

TEST_F(Cli, CorruptInputLeavesTheInputAndNoOutput) {
    const std::string good = compress(text(), levelDefault, dfGzip);
    const std::string inputs[] = {
        good.substr(0, good.size() / 2),              // cut short
        good.substr(0, good.size() - 4) + "\xFF\xFF\xFF\xFF",  // wrong length
        good + good.substr(0, 30),                    // a broken second member
        testing::randomBytes(5000),                   // not compressed at all
        testing::fromHex("1F 8B 07 00") + std::string(20, '\0'),  // gzip's magic, another method
    };
    for (const std::string& input : inputs) {
        write("bad.gz", input);
        const std::string expected = testing::messageOf([&] { uncompress(input); });
        ASSERT_NE(expected, "no error");
        const Result r = run("-d bad.gz");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "brovik: bad.gz: " + expected + "\n");
        EXPECT_EQ(listing(), Names({"bad.gz"}));
        EXPECT_EQ(read("bad.gz"), input);
    }
}

TEST_F(Cli, LeavesNamesAloneThatDoNotFit) {
    write("a.txt", text());
    write("b.gz", compress(text(), levelDefault, dfGzip));
    write(".gz", compress(text(), levelDefault, dfGzip));
    fs::create_directory(path("folder.gz"));
    const Result r = run("-d a.txt .gz folder.gz b.gz");
    EXPECT_EQ(r.status, 2);  // warnings, as gzip's
    EXPECT_EQ(r.err,
              "brovik: a.txt: unknown suffix -- ignored\n"
              "brovik: .gz: unknown suffix -- ignored\n"
              "brovik: folder.gz: is a directory -- ignored\n");
    EXPECT_EQ(listing(), Names({".gz", "a.txt", "b", "folder.gz"}));

    EXPECT_EQ(run("folder.gz").err, "brovik: folder.gz: is a directory -- ignored\n");
    write("c.gz", "x");
    EXPECT_EQ(run("c.gz").err, "brovik: c.gz: already has .gz suffix -- unchanged\n");
    EXPECT_EQ(run("-f c.gz").status, 0);
    EXPECT_EQ(uncompress(read("c.gz.gz")), "x");
}

TEST_F(Cli, UnwritableFolderLeavesTheInputAlone) {
    // Root writes into a mode 555 folder anyway, so as root a copy of the tool
    // in the scratch folder runs as the user nobody, who may not be allowed
    // into the build tree.
    std::string command = program();
    if (geteuid() == 0) {
        fs::permissions(root_, fs::perms(0755));
        fs::permissions(work(), fs::perms(0755));
        fs::copy_file(BROVIK_CLI, root_ / "brovik");
        command = "setpriv --reuid=65534 --regid=65534 --clear-groups ../brovik";
        if (shell(command + " --version > /dev/null").status != 0)
            GTEST_SKIP() << "running as root, and the tool cannot be run as nobody";
    }
    fs::create_directory(path("ro"));
    write("ro/a.txt", text());
    fs::permissions(path("ro/a.txt"), fs::perms(0644));
    fs::permissions(path("ro"), fs::perms(0555));
    const Result r = shell(command + " ro/a.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brovik: ro/a.txt.gz: Permission denied\n");
    EXPECT_EQ(listing("ro"), Names({"a.txt"}));
    EXPECT_EQ(read("ro/a.txt"), text());
}

TEST_F(Cli, OutputKeepsTheInputsOwnerAndGroup) {
    // Only root can give a file to another user, which is what shows it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
    const auto ownerOf = [&](const std::string& name) {
        struct stat info {};
        EXPECT_EQ(::stat(path(name).c_str(), &info), 0) << name;
        return std::pair{info.st_uid, info.st_gid};
    };
    write("a.txt", text());
    fs::permissions(path("a.txt"), fs::perms(0600));
    ASSERT_EQ(::chown(path("a.txt").c_str(), 65534, 65534), 0);
    EXPECT_EQ(run("a.txt").status, 0);
    EXPECT_EQ(ownerOf("a.txt.gz"), std::pair(uid_t{65534}, gid_t{65534}));
    EXPECT_EQ(run("-d a.txt.gz").status, 0);
    EXPECT_EQ(ownerOf("a.txt"), std::pair(uid_t{65534}, gid_t{65534}));
    EXPECT_EQ(fs::status(path("a.txt")).permissions(), fs::perms(0600));
    EXPECT_EQ(read("a.txt"), text());
}

TEST_F(Cli, FailedWriteLeavesNoTemporaryFile) {
    // The file size limit applies to root as well; the tool gets EFBIG.
    write("r.bin", testing::randomBytes(300000));
    const Result r = shell("ulimit -f 100 && " + program() + " r.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brovik: r.bin.gz: File too large\n");
    EXPECT_EQ(listing(), Names({"r.bin"}));
    EXPECT_EQ(read("r.bin"), testing::randomBytes(300000));
}

TEST_F(Cli, StdoutWriteErrorsAreReported) {
    write("a", text());
    const Result r = runWith({.args = "-c a", .output = "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brovik: standard output: No space left on device\n");
    EXPECT_EQ(listing(), Names({"a"}));
}

TEST_F(Cli, ClosedPipeEndsTheToolQuietlyAsItEndsGzip) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    write("r.bin", testing::randomBytes(4 << 20));
    ASSERT_EQ(shell("gzip -1 -c r.bin > r.gz").status, 0);
    for (const char* args : {"-c r.bin r.bin", "-dc r.gz r.gz"}) {
        SCOPED_TRACE(args);
        const auto statusIn = [&](const std::string& tool) {
            const Result r =
                shell("{ " + tool + " " + args + "; echo $? > ../status; } | head -c 100 > /dev/null");
            EXPECT_EQ(r.err, "");
            return testing::readFile(root_ / "status");
        };
        const std::string gzipStatus = statusIn("gzip");
        EXPECT_EQ(gzipStatus, "141\n");  // ended by SIGPIPE
        EXPECT_EQ(statusIn(program()), gzipStatus);
        EXPECT_EQ(listing(), Names({"r.bin", "r.gz"}));
    }
}

// Output that the tool writes on a thread of its own, many buffers of it:
// a write that fails ends the file with the message and status of a write
// made in the decoder's own step, whatever the decoder meets after it.
TEST_F(Cli, FailedWritesOfLongOutputsKeepTheirMessagesAndStatuses) {
    const std::string content = testing::textLike(12 << 20, 90);
    write("a", content);
    write("a.gz", compress(content, 1, dfGzip));
    // Cut where its output has not yet filled the first buffer.
    const std::string whole = compress(content, 1, dfGzip);
    write("bad.gz", whole.substr(0, whole.size() / 40));
    struct Case {
        const char* command;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"TOOL -dc a.gz > /dev/full", 1, "brovik: standard output: No space left on device\n"},
        {"TOOL -dc bad.gz > /dev/full", 1, "brovik: standard output: No space left on device\n"},
        {"TOOL -dc a.gz a.gz > /dev/full", 1,
         "brovik: standard output: No space left on device\nbrovik: standard output: No space left on device\n"},
        {"TOOL -c a > /dev/full", 1, "brovik: standard output: No space left on device\n"},
        {"TOOL -dc a.gz >&-", 1, "brovik: standard output: Bad file descriptor\n"},
        {"TOOL -dc < a.gz >&-", 1, "brovik: standard output: Bad file descriptor\n"},
        {"{ TOOL -dc a.gz a.gz; echo $? > ../status; } | head -c 100 > /dev/null; cat ../status > ../stdout", 0, ""},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string(c.command) + " -p " + threads);
            std::string line = c.command;
            line.replace(line.find("TOOL"), 4, program() + " -p " + threads);
            const Result r = shell(line);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            if (c.status == 0) {
                EXPECT_EQ(r.out, "141\n");  // ended by SIGPIPE, as gzip is
            }
        }
    }
    EXPECT_EQ(listing(), Names({"a", "a.gz", "bad.gz"}));
}

TEST_F(Cli, RefusesTerminalsForCompressedData) {
    if (std::system("script --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "script program not found";
    write("a", text());
    // script gives the tool a terminal as its standard input and output.
    Result r = shell("script -qec \"" + program() + " -c a\" /dev/null < /dev/null > ../stdout");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("brovik: compressed data not written to a terminal. Use -f to force compression."),
              std::string::npos)
        << r.out;
    r = shell("script -qec \"" + program() + " -d\" /dev/null < /dev/null > ../stdout");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("brovik: stdin: compressed data not read from a terminal."), std::string::npos) << r.out;
    EXPECT_EQ(listing(), Names({"a"}));
}

TEST_F(Cli, UsageErrorsExitWithTwoAndTouchNothing) {
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"-x a", "invalid option -- 'x'"},
        {"--bogus a", "unrecognized option '--bogus'"},
        {"a --format", "option '--format' requires an argument"},
        {"--format=lzma a", "invalid format 'lzma' (gzip, zlib or deflate)"},
        {"a -S", "option requires an argument -- 'S'"},
        {"-S '' a", "invalid suffix ''"},
        {"--suffix=x/y a", "invalid suffix 'x/y'"},
        {"--keep=yes a", "option '--keep' doesn't allow an argument"},
        {"-p 0 a", "invalid number of processes '0'"},
        {"--processes=x a", "invalid number of processes 'x'"},
        {"a -p", "option requires an argument -- 'p'"},
        // Abbreviations must name one option; --lic names one by two spellings.
        {"--s a", "option '--s' is ambiguous; possibilities: '--stdout' '--silent' '--store' '--suffix'"},
        {"--ve a", "option '--ve' is ambiguous; possibilities: '--verbose' '--version'"},
        {"--lic=x a", "option '--license' doesn't allow an argument"},
        {"a --form", "option '--format' requires an argument"},
    };
    write("a", text());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("brovik: ") + c.message + "\nTry 'brovik --help' for more information.\n");
        EXPECT_EQ(listing(), Names({"a"}));
    }
}

TEST_F(Cli, HelpAndVersion) {
    const Result help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: brovik [OPTION]... [FILE]...\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--rsyncable     accepted for gzip's sake; the output does not change"), std::string::npos);
    EXPECT_EQ(run("-h").out, help.out);
    EXPECT_EQ(run("--he").out, help.out);  // a unique abbreviation
    const Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "brovik " BROVIK_EXPECTED_VERSION "\n");
}


TEST_F(Cli, NameAndTimeAreStoredAndRestoredBothWaysWithGzip) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    fs::create_directory(path("from"));
    write("from/a.txt", text());
    ASSERT_EQ(shell("touch -d '2020-05-05 10:00:00' from/a.txt").status, 0);
    const int64_t stamp = mtimeOf("from/a.txt");
    struct Case {
        const char* compressor;  // makes renamed.gz from a.txt
        const char* decompressor;
        const char* restored;    // the name the output gets
        bool timeRestored;
    };
    const Case cases[] = {
        {"brovik", "gzip -dN", "a.txt", true},  // gzip reads our name and time
        {"gzip", "brovik -dN", "a.txt", true},  // we read gzip's
        {"brovik", "brovik -dN", "a.txt", true},
        {"brovik", "brovik -d", "renamed", false},  // by default neither is restored, as with gzip
        {"brovik", "gzip -d", "renamed", false},
        {"brovik -n", "gzip -dN", "renamed", false},  // -n stores neither
        {"gzip -n", "brovik -dN", "renamed", false},
        {"pigz", "brovik -dN", "a.txt", true},
        {"brovik", "pigz -dN", "a.txt", true},
    };
    const auto tool = [&](std::string command) {
        if (command.rfind("brovik", 0) == 0) command.replace(0, 6, program());
        return command;
    };
    const bool havePigz = have("pigz");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.compressor) + " | " + c.decompressor);
        if (!havePigz && (std::string(c.compressor) + c.decompressor).find("pigz") != std::string::npos) continue;
        ASSERT_EQ(shell("cd from && " + tool(c.compressor) + " -c a.txt > ../renamed.gz && touch ../renamed.gz").status,
                  0);
        const Result r = shell(tool(c.decompressor) + " renamed.gz");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listing(), sorted({c.restored, "from"}));
        EXPECT_EQ(read(c.restored), text());
        EXPECT_EQ(mtimeOf(c.restored) == stamp, c.timeRestored);
        fs::remove(path(c.restored));
    }
    // A stored path never leads the output out of the input's folder.
    write("evil.gz", gzipHeader("../../evil", 0) + compress(std::string("x"), levelDefault, dfGzip).substr(10));
    EXPECT_EQ(run("-dN evil.gz").status, 0);
    EXPECT_EQ(listing(), Names({"evil", "from"}));
    // Nor does a stored name that is the input's own make the output replace it.
    write("self.gz", gzipHeader("self.gz", 0) + compress(std::string("x"), levelDefault, dfGzip).substr(10));
    EXPECT_EQ(run("-dNf self.gz").status, 0);
    EXPECT_EQ(read("self"), "x");
    EXPECT_EQ(listing(), Names({"evil", "from", "self"}));
}

TEST_F(Cli, ListGivesGzipsNumbers) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    write("t", text());
    write("e", "");
    ASSERT_EQ(shell("gzip -k t && " + program() + " -k e && " + program() + " -c -n t > plain.gz && "
                    "cat t.gz e.gz > several.gz && cp t.gz renamed.gz").status, 0);
    struct Case {
        const char* args;
        const char* note;  // what the tool adds on standard error
    };
    const Case cases[] = {
        {"t.gz", ""},
        {"e.gz", ""},
        {"plain.gz", ""},
        {"-N renamed.gz", ""},  // the stored name
        {"renamed.gz", ""},
        {"-q t.gz", ""},
        {"several.gz", "brovik: several.gz: 2 members: the uncompressed size is the last member's only, as gzip lists it\n"},
        {"t.gz e.gz plain.gz", ""},  // and a line of totals
        {"-v t.gz plain.gz", ""},    // with the CRC and the time, stored or the file's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result gzip = shell(std::string("gzip -l ") + c.args + " > ../stdout");
        const Result ours = run(std::string("-l ") + c.args);
        EXPECT_EQ(ours.status, gzip.status);
        EXPECT_EQ(ours.out, gzip.out);
        EXPECT_EQ(ours.err, c.note);
    }
    write("not.gz", "plain text");
    const Result r = run("-l not.gz");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brovik: not.gz: not in gzip format\n");
}

TEST_F(Cli, DecompressingAcceptsGzipsSuffixes) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    struct Case {
        const char* options;
        const char* compressed;
        const char* decompressed;
    };
    const Case cases[] = {
        {"", "a.gz", "a"},     {"", "a-gz", "a"},      {"", "a.z", "a"},   {"", "a-z", "a"},
        {"", "a_z", "a"},      {"", "a.tgz", "a.tar"}, {"", "a.taz", "a.tar"},
        {"-S .bro", "a.bro", "a"}, {"-S .bro", "a.gz", "a"},  // -S comes first, the others still count
    };
    const std::string member = compress(text(), levelDefault, dfGzip);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.compressed);
        for (const std::string& tool : {std::string("gzip"), program()}) {
            write(c.compressed, member);
            const Result r = shell(tool + " -d " + c.options + " " + c.compressed);
            EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
            EXPECT_EQ(listing(), Names({c.decompressed})) << tool;
            fs::remove(path(c.decompressed));
        }
    }
}

TEST_F(Cli, GunzipAndZcatAreTheToolByThoseNames) {
    const fs::path folder = fs::path(BROVIK_CLI).parent_path();
    write("a.txt.gz", compress(text(), levelDefault, dfGzip));
    Result r = shell("'" + (folder / "zcat").string() + "' a.txt.gz > ../stdout");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text());
    EXPECT_EQ(listing(), Names({"a.txt.gz"}));
    r = shell("'" + (folder / "gunzip").string() + "' a.txt.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), Names({"a.txt"}));
    EXPECT_EQ(read("a.txt"), text());
}

TEST_F(Cli, TrailingBytesAreTreatedAsGzipTreatsThem) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    const std::string member = compress(text(), levelDefault, dfGzip);
    const std::string second = compress(otherText(), 1, dfGzip);
    struct Case {
        const char* name;
        std::string file;
        const char* options;
        std::string out;
        const char* warning;  // after "brovik: a.gz: "
    };
    const Case cases[] = {
        {"zero padding", member + std::string(1024, '\0'), "-dc", text(), ""},
        {"members then padding", member + second + std::string(512, '\0'), "-dc", text() + otherText(), ""},
        {"garbage", member + "garbage\n", "-dc", text(), "decompression OK, trailing garbage ignored"},
        {"zeros then garbage", member + std::string(10, '\0') + "x", "-dc", text(),
         "decompression OK, trailing garbage ignored"},
        {"quiet", member + "garbage\n", "-dcq", text(), ""},
        {"testing", member + "garbage\n", "-t", "", "decompression OK, trailing garbage ignored"},
        {"-f copies it through", member + "garbage\n", "-dcf", text() + "garbage\n", ""},
        {"-f copies data that is not compressed", "plain text\n", "-dcf", "plain text\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("a.gz", c.file);
        const Result gzip = shell(std::string("gzip ") + c.options + " a.gz > ../stdout");
        const Result ours = run(std::string(c.options) + " a.gz");
        EXPECT_EQ(ours.status, gzip.status);
        EXPECT_TRUE(sameBytes(ours.out, gzip.out));
        EXPECT_TRUE(sameBytes(ours.out, c.out));
        EXPECT_EQ(ours.err, *c.warning ? std::string("brovik: a.gz: ") + c.warning + "\n" : "");
    }
    // Decompressing to a file, as gzip: the output is kept and the input removed, exit status 2.
    write("a.gz", member + "garbage\n");
    const Result r = run("-dq a.gz");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(listing(), Names({"a"}));
    EXPECT_TRUE(sameBytes(read("a"), text()));
}

TEST_F(Cli, ZlibAndDeflateFilesWithBytesAfterTheStreamAreRefused) {
    struct Case {
        const char* options;
        CompressedDataFormat format;
        const char* file;
        const char* name;
    };
    const Case cases[] = {
        {"--format deflate", dfDeflate, "ab.deflate", "deflate"},
        {"--format zlib", dfZlib, "ab.zz", "zlib"},
        {"", dfZlib, "ab.zz", "zlib"},  // recognised from the data
        // The same stream twice: the last four bytes are the first stream's checksum too.
        {"", dfZlib, "aa.zz", "zlib"},
        {"--format deflate", dfDeflate, "aa.deflate", "deflate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(" ") + c.options);
        const std::string a = compress(text(), levelDefault, c.format);
        const bool twice = std::string(c.file).rfind("aa", 0) == 0;
        const std::string both = a + (twice ? a : compress(otherText(), levelDefault, c.format));
        write(c.file, both);
        const Result r = run(std::string("-d ") + c.options + " " + c.file);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "brovik: " + std::string(c.file) + ": " + std::to_string(both.size() - a.size()) +
                             " bytes follow the " + c.name + " stream, which only gzip files may have -- not decompressed\n");
        EXPECT_EQ(listing(), Names({c.file}));
        EXPECT_EQ(read(c.file), both);
        fs::remove(path(c.file));
    }
}

TEST_F(Cli, DecompressingToStdoutWritesWhatItDecodedBeforeAnError) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    const std::string content = testing::textLike(8 << 20);
    const std::string whole = compress(content, levelDefault, dfGzip);
    write("cut.gz", whole.substr(0, whole.size() / 2));
    const Result gzip = shell("gzip -dc cut.gz > ../stdout");
    const Result ours = run("-dc cut.gz");
    EXPECT_EQ(gzip.status, 1);
    EXPECT_EQ(ours.status, 1);
    EXPECT_EQ(ours.err, "brovik: cut.gz: Cannot read further, at end of buffer\n");
    // Both wrote a good part of the content, and nothing but the content.
    EXPECT_GT(ours.out.size(), content.size() / 4);
    EXPECT_TRUE(sameBytes(ours.out, content.substr(0, ours.out.size())));
    EXPECT_TRUE(sameBytes(gzip.out, content.substr(0, gzip.out.size())));
    // Without -c the partial output is dropped and the input kept.
    EXPECT_EQ(run("-d cut.gz").status, 1);
    EXPECT_EQ(listing(), Names({"cut.gz"}));
}

TEST_F(Cli, BgzfFilesFromBgzipDecodeWhole) {
    if (!have("bgzip")) GTEST_SKIP() << "bgzip program not found (Debian package tabix)";
    struct Case {
        const char* name;
        std::string content;
    };
    // bgzip cuts its input into blocks of 65280 bytes and ends with an empty member.
    const Case cases[] = {
        {"only the end-of-file member", ""},
        {"one block", testing::textLike(1000)},
        {"one full block", testing::textLike(65280)},
        {"four blocks", testing::textLike(200000)},
        {"many blocks of random bytes", testing::randomBytes(1 << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("data", c.content);
        ASSERT_EQ(shell("bgzip -f data").status, 0);
        const std::string bgzf = read("data.gz");
        EXPECT_EQ(bgzf[3], 0x04);  // FEXTRA
        EXPECT_TRUE(sameBytes(uncompress(bgzf), c.content));
        const Result r = run("-d data.gz");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sameBytes(read("data"), c.content));
        fs::remove(path("data"));
    }
}

TEST_F(Cli, RecursesIntoFoldersLikeGzip) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    const auto tree = [&](const std::string& top) {
        fs::create_directories(path(top + "/sub/deeper"));
        write(top + "/one", text());
        write(top + "/sub/two", otherText());
        write(top + "/sub/deeper/three", "three");
        write(top + "/sub/done.gz", compress(std::string("done"), levelDefault, dfGzip));
    };
    const auto files = [&](const std::string& top) {
        Names names;
        for (const auto& entry : fs::recursive_directory_iterator(path(top)))
            names.push_back(fs::relative(entry.path(), path(top)).string());
        std::sort(names.begin(), names.end());
        return names;
    };
    tree("g");
    tree("b");
    for (const char* options : {"-r", "-dr"}) {
        SCOPED_TRACE(options);
        const Result gzip = shell(std::string("gzip ") + options + " g");
        const Result ours = run(std::string(options) + " b");
        EXPECT_EQ(ours.status, gzip.status);
        EXPECT_EQ(ours.err, "");
        EXPECT_EQ(files("b"), files("g"));
    }
    EXPECT_EQ(read("b/sub/two"), otherText());
    EXPECT_EQ(read("b/sub/done"), "done");
}

TEST_F(Cli, GzipsOtherEverydayOptions) {
    write("a", text());
    Result r = run("-c --rsyncable a");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, run("-c a").out);  // accepted, and the output is the same
    r = run("-L");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("brovik " BROVIK_EXPECTED_VERSION "\n", 0), 0u);
    EXPECT_NE(r.out.find("licence"), std::string::npos);
    EXPECT_EQ(run("--license").out, r.out);
    write("b.gz", compress(otherText(), levelDefault, dfGzip));
    r = run("-dv b.gz");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("b\\.gz:\t [1-9][0-9]\\.[0-9]% -- replaced with b\n"))) << r.err;
}


// One gzip member of 4 + 258 * `copies` zero bytes, built directly: one
// block of fixed codes with a literal zero, copies of 258 bytes at distance 1
// (13 bits each) and a last copy of 3. No compressor is needed to make it.
std::string zerosMember(int64_t copies) {
    std::string out = testing::fromHex("1F 8B 08 00 00 00 00 00 00 03");
    uint64_t pending = 0;
    int count = 0;
    const auto put = [&](uint32_t value, int n) {
        pending |= uint64_t{value} << count;
        for (count += n; count >= 8; count -= 8, pending >>= 8) out.push_back(static_cast<char>(pending));
    };
    // Huffman codes go most significant bit first.
    const auto putCode = [&](uint32_t code, int n) {
        for (int i = n - 1; i >= 0; --i) put((code >> i) & 1, 1);
    };
    put(1, 1);             // BFINAL
    put(1, 2);             // fixed codes
    putCode(0x30, 8);      // literal 0
    for (int64_t i = 0; i < copies; ++i) {
        putCode(0xC5, 8);  // length 258
        putCode(0, 5);     // distance 1
    }
    putCode(0x01, 7);      // length 3
    putCode(0, 5);
    putCode(0, 7);         // end of block
    put(0, 7);             // to a byte boundary
    // The CRC of n zeros from that of fewer, doubling.
    const int64_t size = 4 + 258 * copies;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(std::string(1, '\0').data()), 1);
    int64_t done = 1;
    for (; 2 * done <= size; done *= 2) crc = crc32_combine(crc, crc, done);
    for (; done < size; ++done) crc = crc32(crc, reinterpret_cast<const Bytef*>(std::string(1, '\0').data()), 1);
    for (uint32_t field : {static_cast<uint32_t>(crc), static_cast<uint32_t>(size)})
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(field >> shift));
    return out;
}

// 516 MB of zeros in 3.3 MB.
constexpr int64_t bombCopies = 2'000'000;
constexpr int64_t bombSize = 4 + 258 * bombCopies;
std::string bomb() { return zerosMember(bombCopies); }

// The size of the biggest regular file in `folder` that process `pid` has
// open, or -1; an unnamed file shows as "folder/#inode (deleted)".
int64_t biggestFileOpenIn(pid_t pid, const fs::path& folder) {
    int64_t biggest = -1;
    std::error_code ignored;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        struct stat info {};
        if (fs::read_symlink(fd.path(), ignored).string().rfind(folder.string() + "/", 0) != 0) continue;
        if (::stat(fd.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            biggest = std::max<int64_t>(biggest, info.st_size);
    }
    return biggest;
}

TEST_F(Cli, KilledMidWriteLeavesNoFileBehind) {
    write("zeros.gz", bomb());
    const std::string older = "an older output that -f replaces";
    struct Case {
        const char* options;
        bool olderOutput;
        int64_t killAt;  // bytes of output written
    };
    const Case cases[] = {
        {"-d", false, 1},
        {"-dk", false, 64 << 20},
        {"-df", true, 1},
        {"-df", true, 256 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.killAt));
        if (c.olderOutput) write("zeros", older);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(work().c_str()) != 0) _exit(127);
            execl(BROVIK_CLI, "brovik", c.options, "zeros.gz", static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (biggestFileOpenIn(child, work()) < c.killAt && std::chrono::steady_clock::now() < deadline)
            usleep(100);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the tool ended before it was killed, status " << status;
        // Hidden names count too: nothing but what was there before.
        EXPECT_EQ(listing(), c.olderOutput ? Names({"zeros", "zeros.gz"}) : Names({"zeros.gz"}));
        if (c.olderOutput) {
            EXPECT_EQ(read("zeros"), older);
        }
        fs::remove(path("zeros"));
    }
}

TEST_F(Cli, FailureOutOfMemoryIsReportedAndTheNextFileIsDone) {
    if (!addressSpaceLimitWorks) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
    write("big", testing::randomBytes(64 << 20));
    write("small", text());
    // Enough address space to map the input and compress the small file, not
    // enough for 16 threads' chunks of the big one.
    const Result r = shell("ulimit -v 250000 && " + program() + " -p 16 big small");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == "brovik: big: Out of memory\n" || r.err == "brovik: big: Cannot allocate memory\n") << r.err;
    EXPECT_EQ(listing(), Names({"big", "small.gz"}));
    EXPECT_EQ(uncompress(read("small.gz")), text());
}

TEST_F(Cli, DecompressionStreamsInBoundedMemory) {
    if (!addressSpaceLimitWorks) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
    // 516 MB from one member, under a 200 MB address-space limit.
    write("bomb.gz", bomb());
    if (haveGzip()) {  // the fixture is sound: gzip reads the same construction, smaller
        write("small.gz", zerosMember(5000));
        ASSERT_EQ(shell("gzip -dc small.gz | wc -c > ../stdout").out, std::to_string(4 + 258 * 5000) + "\n");
        fs::remove(path("small.gz"));
    }
    const std::string limit = "ulimit -v 200000 && ";
    Result r = shell(limit + program() + " -t bomb.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    r = shell(limit + program() + " -dc bomb.gz | wc -c > ../stdout");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(bombSize) + "\n");
    r = shell(limit + program() + " -d bomb.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), Names({"bomb"}));
    EXPECT_EQ(fs::file_size(path("bomb")), uintmax_t{bombSize});
}


// The same case run by gzip and by the tool, each in a folder of its own set
// up by the same commands: the exit status and the files left must agree.
struct SideBySide {
    const char* name;
    const char* setup;     // shell commands, run in each folder
    const char* command;   // TOOL is the program, ZCAT the program called as zcat
    const char* toolError;  // the tool's standard error, exactly
};

class CliBesideGzip : public Cli {
protected:
    // Names, kinds and permission bits of everything in `folder`, and the
    // contents of the files that are not compressed (compressed bytes differ
    // between the tools; what they decode to does not).
    Names contentsOf(const std::string& folder) const {
        Names found;
        for (const auto& entry : fs::recursive_directory_iterator(path(folder))) {
            struct stat info {};
            lstat(entry.path().c_str(), &info);
            std::string line = fs::relative(entry.path(), path(folder)).string() + " " + std::to_string(info.st_mode);
            if (S_ISREG(info.st_mode)) line += " " + decodedIfCompressed(testing::readFile(entry.path()));
            found.push_back(line);
        }
        return sorted(found);
    }

    static std::string decodedIfCompressed(const std::string& content) {
        try {
            return uncompress(content, dfGzip);
        } catch (const BrovikError&) {
            return content;
        }
    }

    static std::string replaced(std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    }

    Result runIn(const std::string& folder, const SideBySide& c, const std::string& tool, const std::string& zcat) {
        fs::create_directory(path(folder));
        EXPECT_EQ(shell("cd " + folder + " && " + c.setup).status, 0) << c.setup;
        const std::string command = replaced(replaced(c.command, "TOOL", tool), "ZCAT", zcat);
        return shell("cd " + folder + " && " + command);
    }

    void compare(const SideBySide& c) {
        SCOPED_TRACE(c.name);
        const std::string ourZcat = "'" + (fs::path(BROVIK_CLI).parent_path() / "zcat").string() + "'";
        const Result gzip = runIn(std::string("g-") + c.name, c, "gzip", "zcat");
        const Result ours = runIn(std::string("b-") + c.name, c, program(), ourZcat);
        EXPECT_EQ(ours.status, gzip.status) << "gzip said: " << gzip.err;
        EXPECT_EQ(ours.out, gzip.out);
        EXPECT_EQ(ours.err, c.toolError);
        EXPECT_EQ(contentsOf(std::string("b-") + c.name), contentsOf(std::string("g-") + c.name));
    }
};

TEST_F(CliBesideGzip, WarningsAndLookupsGiveGzipsStatusesAndLeaveTheSameFiles) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    const SideBySide cases[] = {
        {"output-exists", "echo a > a && echo old > a.gz", "TOOL a", "brovik: a.gz: already exists; not overwritten\n"},
        {"output-exists-quiet", "echo a > a && echo old > a.gz", "TOOL -q a",
         "brovik: a.gz: already exists; not overwritten\n"},
        {"output-exists-dN", "echo a | gzip > a.gz && echo old > a", "TOOL -dN a.gz",
         "brovik: a: already exists; not overwritten\n"},
        {"folder-without-r", "mkdir d && echo a > d/a", "TOOL d", "brovik: d: is a directory -- ignored\n"},
        {"folder-quiet", "mkdir d", "TOOL -q d", ""},
        {"fifo", "mkfifo f", "TOOL f", "brovik: f: is not a regular file -- ignored\n"},
        {"unknown-suffix", "echo a > a.txt", "TOOL -d a.txt", "brovik: a.txt: unknown suffix -- ignored\n"},
        {"has-suffix", "echo a | gzip > a.gz", "TOOL a.gz", "brovik: a.gz: already has .gz suffix -- unchanged\n"},
        {"has-suffix-quiet", "echo a | gzip > a.gz", "TOOL -q a.gz", ""},
        {"hard-link", "echo a > a && ln a b", "TOOL a", "brovik: a: has 1 other link -- file ignored\n"},
        {"hard-links", "echo a > a && ln a b && ln a c", "TOOL a", "brovik: a: has 2 other links -- file ignored\n"},
        {"hard-link-keep", "echo a > a && ln a b", "TOOL -k a", "brovik: a: has 1 other link -- file ignored\n"},
        {"hard-link-force", "echo a > a && ln a b", "TOOL -f a", ""},
        {"hard-link-stdout", "echo a > a && ln a b", "TOOL -c a > /dev/null", ""},
        {"hard-link-decompress", "echo a | gzip > a.gz && ln a.gz b.gz", "TOOL -d a.gz",
         "brovik: a.gz: has 1 other link -- file ignored\n"},
        {"set-user-id", "echo a > a && chmod 4755 a", "TOOL a", "brovik: a: is set-user-ID on execution - ignored\n"},
        {"set-user-id-force", "echo a > a && chmod 4755 a", "TOOL -f a",
         "brovik: a: is set-user-ID on execution - ignored\n"},
        {"set-group-id", "echo a > a && chmod 2755 a", "TOOL a", "brovik: a: is set-group-ID on execution - ignored\n"},
        {"sticky", "echo a > a && chmod 1644 a", "TOOL a", "brovik: a: has the sticky bit set - file ignored\n"},
        {"sticky-force", "echo a > a && chmod 1644 a", "TOOL -f a", ""},
        {"set-user-id-stdout", "echo a > a && chmod 4755 a", "TOOL -c a > /dev/null", ""},
        {"error-beats-warning", "mkdir d && echo a > a.txt", "TOOL -d d missing.gz a.txt",
         "brovik: d: is a directory -- ignored\nbrovik: missing.gz: No such file or directory\n"
         "brovik: a.txt: unknown suffix -- ignored\n"},
        {"gunzip-finds-gz", "echo a | gzip > a.txt.gz", "TOOL -d a.txt", ""},
        {"zcat-finds-gz", "echo a | gzip > a.txt.gz", "ZCAT a.txt > ../stdout", ""},
        {"test-finds-gz", "echo a | gzip > a.txt.gz", "TOOL -t a.txt", ""},
        {"finds-other-suffix", "echo a | gzip > a.txt.z", "TOOL -d a.txt", ""},
        {"finds-no-suffix", "echo a | gzip > a.txt_z", "TOOL -d a.txt", "brovik: a.txt.gz: No such file or directory\n"},
        {"no-lookup-when-named-exists", "echo a > a.txt && echo b | gzip > a.txt.gz", "TOOL -d a.txt",
         "brovik: a.txt: unknown suffix -- ignored\n"},
        {"symlink", "echo a > a && ln -s a l", "TOOL l", "brovik: l: Too many levels of symbolic links\n"},
        {"symlink-force", "echo a > a && ln -s a l", "TOOL -f l", ""},
        {"symlink-stdout", "echo a > a && ln -s a l", "TOOL -c l | gzip -dc > ../stdout", ""},
        {"stray-byte", "echo a | gzip > a.gz && printf x >> a.gz", "TOOL -dc a.gz > ../stdout",
         "brovik: a.gz: unexpected end of file\n"},
        {"stray-byte-to-file", "echo a | gzip > a.gz && printf x >> a.gz", "TOOL -d a.gz",
         "brovik: a.gz: unexpected end of file\n"},
        {"zero-byte", "echo a | gzip > a.gz && printf '\\0' >> a.gz", "TOOL -dc a.gz > ../stdout", ""},
        {"two-stray-bytes", "echo a | gzip > a.gz && printf xy >> a.gz", "TOOL -dc a.gz > ../stdout",
         "brovik: a.gz: decompression OK, trailing garbage ignored\n"},
        {"decompress-recursive-to-stdout", "mkdir d && echo a | gzip > d/a.gz && echo plain > d/p",
         "TOOL -dcr d > ../stdout",
         "brovik: d/p: Unable to detect compressed data format\n"},
        {"abbreviated-long-options", "echo a | gzip > a.gz", "TOOL --stdo --decomp a.gz > ../stdout", ""},
        {"gzip-variable", "seq 20000 > a", "GZIP=-1 TOOL -c a | gzip -dc > ../stdout",
         "brovik: warning: GZIP environment variable is deprecated; use an alias or script\n"},
        {"gzip-variable-quiet", "seq 20000 > a", "GZIP='-1 -q' TOOL -c a | gzip -dc > ../stdout", ""},
        {"gzip-variable-overridden", "seq 20000 > a", "GZIP=-v TOOL -q -c a | gzip -dc > ../stdout", ""},
    };
    for (const SideBySide& c : cases) compare(c);
}

// The tool run with its test hook: it stops itself after its first read,
// `change` alters the input, and the tool goes on. So the change falls
// between two reads every time, without timing.
Result runChangingInput(const Cli& cli, const fs::path& folder, const std::vector<std::string>& args,
                        const std::function<void()>& change) {
    const fs::path out = folder / ".." / "stdout";
    const fs::path err = folder / ".." / "stderr";
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0) _exit(127);
        setenv("BROVIK_TEST_STOP_AFTER_FIRST_READ", "1", 1);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        std::vector<char*> argv = {const_cast<char*>("brovik")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(BROVIK_CLI, argv.data());
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
    if (WIFSTOPPED(status)) {
        change();
        kill(child, SIGCONT);
        EXPECT_EQ(waitpid(child, &status, 0), child);
    } else {
        ADD_FAILURE() << "the tool did not stop after its first read";
    }
    (void)cli;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::readFile(out), testing::readFile(err)};
}

TEST_F(Cli, BytesThatArriveWhileAFileIsCompressedAreInItsOutput) {
    // Three pieces of the tool's reads at least, so that one read follows the change.
    const std::string first = testing::textLike(3 << 20, 11);
    const std::string added = testing::randomBytes(1 << 20, 12);
    for (const char* options : {"", "-p 1"}) {
        SCOPED_TRACE(options);
        write("a", first);
        std::vector<std::string> args = {"a"};
        if (*options) args = {"-p", "1", "a"};
        const Result r = runChangingInput(*this, work(), args, [&] {
            std::ofstream(path("a"), std::ios::app | std::ios::binary) << added;
        });
        // gzip's warning, and its exit status: nothing is lost.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "brovik: a: file size changed while zipping\n");
        EXPECT_EQ(listing(), Names({"a.gz"}));
        EXPECT_TRUE(sameBytes(uncompress(read("a.gz")), first + added));
        fs::remove(path("a.gz"));
    }
}

// An empty file is read to its end by the first read: bytes added after it
// are not in the output, so the input stays.
TEST_F(Cli, AFileThatGrowsAfterItsEndWasReadIsKept) {
    write("a", "");
    const Result r = runChangingInput(*this, work(), {"a"}, [&] { write("a", "late"); });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "brovik: a: file size changed after it was read -- input kept\n");
    EXPECT_EQ(listing(), Names({"a", "a.gz"}));
    EXPECT_EQ(read("a"), "late");
    EXPECT_EQ(uncompress(read("a.gz")), "");
}

TEST_F(Cli, AFileThatShrinksWhileItIsReadIsAnErrorForThatFileOnly) {
    const std::string whole = testing::randomBytes(3 << 20, 13);
    const std::string kept = whole.substr(0, 1 << 19);
    const std::string packed = compress(whole, 1, dfGzip);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        std::string content;
        std::string error;
        Names left;  // the next file, b, is done in each case
    };
    const std::string shrank = "file size changed while zipping: it shrank -- not compressed\n";
    const Case cases[] = {
        {"in place", {"a", "b"}, "a", whole, "brovik: a: " + shrank, {"a", "b.gz"}},
        {"to standard output", {"-c", "a"}, "a", whole, "brovik: a: " + shrank, {"a", "b"}},
        {"decompressing", {"-d", "a.gz", "b.gz"}, "a.gz", packed,
         "brovik: a.gz: " + testing::messageOf([&] { uncompress(packed.substr(0, 1 << 19)); }) + "\n",
         {"a.gz", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::create_directory(work());
        write(c.input, c.content);
        if (c.args[0] == "-d") write("b.gz", compress(text(), levelDefault, dfGzip));
        else write("b", text());
        const Result r = runChangingInput(*this, work(), c.args, [&] { fs::resize_file(path(c.input), 1 << 19); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(listing(), c.left);
        // The input is kept as the change left it, and no output claims to be it.
        EXPECT_EQ(read(c.input), c.content.substr(0, 1 << 19));
        if (c.args[0] == "-c") {
            EXPECT_THROW(uncompress(r.out), BrovikError);
        }
    }
}

// The -v lines of gzip, name, tab, ratio and what became of the file; for
// files gzip wrote both tools decode the same bytes, so the ratios agree.
TEST_F(Cli, VerboseLinesAreGzips) {
    if (!haveGzip()) GTEST_SKIP() << "gzip program not found";
    write("a", text());
    write("six", "hello\n");
    // a.z's own time differs from the one in its header: -lv shows the
    // file's and -lvN the stored one, as gzip.
    ASSERT_EQ(shell("gzip -k a six && mv a.gz a.z && mkdir made && mv a.z six.gz made && "
                    "touch -d '2020-01-01 10:00' made/a.z").status,
              0);
    for (const char* args :
         {"-dv six.gz", "-dkv six.gz", "-dcv a.z", "-tv six.gz a.z", "-lv a.z six.gz", "-lvN a.z"}) {
        SCOPED_TRACE(args);
        const auto runIn = [&](const std::string& tool) {
            fs::remove_all(path("w"));
            // Times kept, so that the listed times do not depend on when the copy was made.
            EXPECT_EQ(shell("cp -Rp made w").status, 0);
            return shell("cd w && " + tool + " " + args + " > ../../stdout");
        };
        const Result gzip = runIn("gzip");
        const Result ours = runIn(program());
        EXPECT_EQ(ours.status, gzip.status);
        EXPECT_EQ(ours.err, gzip.err);
        EXPECT_TRUE(sameBytes(ours.out, gzip.out));
    }
    // Compressing, the ratio leaves out the header and trailer, as gzip's.
    const Result r = run("-v six");
    const int64_t deflated = static_cast<int64_t>(read("six.gz").size()) - (10 + 4) - 8;
    char expected[64];
    std::snprintf(expected, sizeof expected, "six:\t%5.1f%% -- replaced with six.gz\n", 100.0 * double(6 - deflated) / 6);
    EXPECT_EQ(r.err, expected);
    // From standard input gzip gives the ratio alone, and nothing when decompressing.
    EXPECT_TRUE(std::regex_match(runWith({.args = "-v", .input = "a"}).err, std::regex(" [0-9]{2}\\.[0-9]%\n")));
    EXPECT_EQ(runWith({.args = "-dv", .input = "six.gz"}).err, "");
    EXPECT_EQ(runWith({.args = "-tv", .input = "six.gz"}).err, " OK\n");
}

TEST_F(Cli, ListGivesTheTrueSizeBeyondFourGibibytes) {
    // 4 GiB and 2568 bytes of zeros in one member of 27 MB: the trailer holds the size modulo 2^32.
    constexpr int64_t copies = 16'647'170;
    constexpr int64_t size = 4 + 258 * copies;
    static_assert(size > (int64_t{1} << 32));
    write("zeros.gz", zerosMember(copies));
    const Result r = run("-l zeros.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string compressed = std::to_string(fs::file_size(path("zeros.gz")));
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" " + compressed + " +" + std::to_string(size) + " +99\\.4% zeros\n")))
        << r.out;
}

TEST_F(Cli, PipesAreCompressedInBoundedMemory) {
    if (!addressSpaceLimitWorks) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
    // 1 GiB through a pipe under a 300 MB address-space limit, as gzip does it.
    const Result r = shell("ulimit -v 300000 && head -c 1G /dev/zero | " + program() + " -p 4 -1 | " + program() +
                           " -dc --format gzip | wc -c > ../stdout");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::to_string(int64_t{1} << 30) + "\n");
    // With every hardware thread, as many as fit.
    const Result all = shell("ulimit -v 300000 && head -c 200000000 /dev/zero | " + program() + " | " + program() +
                             " -dc | wc -c > ../stdout");
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.out, "200000000\n");
}

// Members whose ends fall anywhere against the tool's pieces of input: in the
// middle, just after a piece boundary, inside a stored block larger than a
// piece; one-byte and empty members; then zero padding. From a file and
// from a pipe alike every byte comes out, once.
TEST_F(Cli, ManyMembersDecodeFromFilesAndPipesWhereverTheirEndsFall) {
    std::string members;
    std::string content;
    const auto add = [&](const std::string& part, int64_t level) {
        members += compress(part, level, dfGzip);
        content += part;
    };
    add(testing::randomBytes(3 << 20, 21), 0);  // stored blocks across pieces
    add("x", 6);
    add("", 6);
    for (int i = 0; i < 40; ++i) add(testing::textLike(1000 + 37 * i, 22 + i), i % 10);
    add(testing::randomBytes((1 << 20) - 5, 63), 0);
    add(testing::textLike(2 << 20, 64), 1);
    write("m.gz", members + std::string(3000, '\0'));
    for (const char* command : {"TOOL -dc m.gz", "cat m.gz | TOOL -dc", "TOOL -dc < m.gz", "cat m.gz | TOOL -d"}) {
        SCOPED_TRACE(command);
        std::string line = command;
        line.replace(line.find("TOOL"), 4, program());
        const Result r = shell(line + " > ../stdout");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(sameBytes(r.out, content));
    }
    const Result t = run("-tv m.gz");
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "m.gz:\t OK\n");

    // A first member that ends a few bytes from where the tool's 1 MiB
    // pieces meet, where the decoder may see its end only in the next piece.
    for (const int64_t offset : {-9, -3, -1, 0, 1, 4}) {
        SCOPED_TRACE(offset);
        const int64_t wanted = (int64_t{1} << 20) + offset;
        std::string first = testing::randomBytes(wanted - 200, 70);
        std::string member = compress(first, 0, dfGzip);
        for (int tries = 0; tries < 8 && static_cast<int64_t>(member.size()) != wanted; ++tries) {
            first = testing::randomBytes(static_cast<int64_t>(first.size()) + wanted - static_cast<int64_t>(member.size()), 70);
            member = compress(first, 0, dfGzip);
        }
        ASSERT_EQ(static_cast<int64_t>(member.size()), wanted);
        write("edge.gz", member + compress(std::string("next member"), 6, dfGzip));
        const Result r = shell("cat edge.gz | " + program() + " -dc > ../stdout");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sameBytes(r.out, first + "next member"));
    }
}

// Decoding threads change nothing that can be seen: for each kind of
// stream, -p 2 and -p 8 give the bytes, the messages and the exit status of
// -p 1, with the file cut into windows of the threaded decoder at many
// places (the test knob shrinks them from 32 MiB) and at none.
TEST_F(Cli, EveryDecodingThreadCountGivesTheBytesMessagesAndStatusOfOne) {
    struct Kind {
        const char* name;
        std::string file;
        std::string content;  // what -p 1 writes
        int status;           // of -p 1
    };
    std::string members;
    std::string content;
    for (int i = 0; i < 40; ++i) {
        const std::string part = i % 2 ? testing::randomBytes(60000, 80 + i) : testing::textLike(150000, 80 + i);
        members += compress(part, i % 12 - 2, dfGzip);
        content += part;
    }
    // A stored member full of bytes that look like member starts, which a
    // window may be cut at.
    std::string lookalikes;
    for (int i = 0; i < 200; ++i) lookalikes += testing::fromHex("1F 8B 08 00 00 00 00 00 00 03") + testing::randomBytes(990, i);
    const std::string storedLookalikes = compress(lookalikes, levelStore, dfGzip);
    std::string corrupt = members;
    corrupt[corrupt.size() / 2] ^= 0x40;
    const std::string single = compress(content, levelDefault, dfGzip);
    const std::string second = compress(otherText(), 1, dfGzip);
    std::vector<Kind> kinds = {
        {"many members", members, content, 0},
        {"one member", single, content, 0},
        {"lookalike member starts in stored data", members + storedLookalikes + second + storedLookalikes,
         content + lookalikes + otherText() + lookalikes, 0},
        {"zero padding", members + std::string(5000, '\0'), content, 0},
        {"zeros between members", members + std::string(100, '\0') + second, content, 2},
        {"a stray byte after the members", members + "\x01", content, 1},
        {"a corrupt member in the middle", corrupt, "", 1},
        {"cut in a member", members.substr(0, members.size() * 7 / 10), "", 1},
        {"cut in a member's header", members + second.substr(0, 5), content, 1},
    };
    // BGZF, whose members carry an extra field, and pigz's one member of
    // many blocks, made by the programs themselves.
    write("content", content);
    for (const char* maker : {"bgzip -c", "pigz -c", "pigz -i -c"}) {
        const std::string program = std::string(maker).substr(0, std::string(maker).find(' '));
        if (!have(program)) continue;
        ASSERT_EQ(shell(std::string(maker) + " content > made.gz").status, 0);
        kinds.push_back({maker, read("made.gz"), content, 0});
    }
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        write("k.gz", kind.file);
        const Result one = run("-dc -p 1 k.gz");
        EXPECT_EQ(one.status, kind.status) << one.err;
        if (!kind.content.empty()) {
            EXPECT_TRUE(sameBytes(one.out, kind.content));
        }
        if (kind.status == 1) {
            EXPECT_NE(one.err, "");
        }
        const Result oneTest = run("-t -p 1 k.gz");
        for (const char* window : {"", "BROVIK_TEST_MEMBER_WINDOW=1500000 ", "BROVIK_TEST_MEMBER_WINDOW=4096 "}) {
            for (const char* threads : {"2", "8"}) {
                SCOPED_TRACE(std::string(window) + "-p " + threads);
                const Result many = shell(std::string(window) + program() + " -dc -p " + threads + " k.gz > ../stdout");
                EXPECT_EQ(many.status, one.status);
                EXPECT_EQ(many.err, one.err);
                EXPECT_TRUE(sameBytes(many.out, one.out));
                const Result test = shell(std::string(window) + program() + " -t -p " + threads + " k.gz");
                EXPECT_EQ(test.status, oneTest.status);
                EXPECT_EQ(test.err, oneTest.err);
            }
        }
    }
    // Into a file next to the input, the default being every thread.
    write("m.gz", members + storedLookalikes);
    const Result r = shell("BROVIK_TEST_MEMBER_WINDOW=1500000 " + program() + " -d m.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(read("m"), content + lookalikes));
}

// One member long enough for the library to share its DEFLATE stream out
// in chunks: the tool maps it and decodes it on threads, with the bytes,
// messages and exit status of one thread, whether the fault lies in the
// first, a middle or the last chunk, the member is cut, or other bytes
// follow it.
TEST_F(Cli, OneLongMemberOnThreadsGivesTheBytesMessagesAndStatusOfOne) {
    std::string content;
    for (int i = 0; i < 30; ++i) content += i % 3 ? testing::textLike(1500000, 300 + i) : testing::randomBytes(1500000, 300 + i);
    const std::string member = compress(content, 6, dfGzip);
    ASSERT_GT(member.size(), size_t{16} << 20);  // enough chunks for threads
    const std::string second = compress(otherText(), 1, dfGzip);
    auto flipped = [&](size_t at) {
        std::string bytes = member;
        bytes[at] ^= 0x21;
        return bytes;
    };
    const struct {
        const char* name;
        std::string file;
    } kinds[] = {
        {"whole", member},
        {"corrupt in the first chunk", flipped(300000)},
        {"corrupt in a middle chunk", flipped(member.size() / 2)},
        {"corrupt in another middle chunk", flipped(member.size() / 4 + 5)},
        {"corrupt in the last chunk", flipped(member.size() - 100000)},
        {"corrupt in the trailer", flipped(member.size() - 3)},
        {"cut", member.substr(0, member.size() * 7 / 10)},
        {"cut in the trailer", member.substr(0, member.size() - 2)},
        {"trailing garbage", member + "garbage after it"},
        {"zero padding", member + std::string(3000, '\0')},
        {"another member after it", member + second},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        write("k.gz", kind.file);
        const Result one = run("-dc -p 1 k.gz");
        const Result oneTest = run("-t -p 1 k.gz");
        // The member is mapped once the window the tool reads first is
        // full; the test knob shrinks that from 32 MiB.
        for (const char* threads : {"BROVIK_TEST_MEMBER_WINDOW=4000000 TOOL -p 3", "BROVIK_TEST_MEMBER_WINDOW=4000000 TOOL -p 8", "TOOL -p 8"}) {
            SCOPED_TRACE(threads);
            std::string command = threads;
            command.replace(command.find("TOOL"), 4, program());
            const Result many = shell(command + " -dc k.gz > ../stdout");
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.err, one.err);
            EXPECT_TRUE(sameBytes(many.out, one.out));
            const Result test = shell(command + " -t k.gz");
            EXPECT_EQ(test.status, oneTest.status);
            EXPECT_EQ(test.err, oneTest.err);
        }
    }
    // The whole member decodes to its content, into a file too.
    write("w.gz", member + second);
    const Result r = shell("BROVIK_TEST_MEMBER_WINDOW=4000000 " + program() + " -d -p 8 w.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(read("w"), content + otherText()));
}

TEST_F(Cli, PipesAndFilesAreDecompressedInBoundedMemory) {
    if (!addressSpaceLimitWorks) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
    // 400 MB that does not compress, decoded from a pipe and from a file under
    // a 300 MB address-space limit: a tool that read or mapped it whole would fail.
    ASSERT_EQ(shell("head -c 400000000 /dev/urandom | " + program() + " -1 -p 4 > r.gz").status, 0);
    const std::string limit = "ulimit -v 300000 && ";
    Result r = shell("cat r.gz | (" + limit + program() + " -dc) | wc -c > ../stdout");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "400000000\n");
    r = shell(limit + program() + " -t r.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    r = shell(limit + program() + " -d r.gz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(path("r")), 400000000u);
}

}  // namespace
}  // namespace brovik
