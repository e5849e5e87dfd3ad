// The command-line tool, run as a program on files in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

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

    static bool haveGzip() { return std::system("gzip --version > /dev/null 2>&1") == 0; }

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

TEST_F(Cli, CompressesNextToTheInputAndRemovesItThenRestoresIt) {
    write("a.txt", text());
    fs::permissions(path("a.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto stamp = fs::last_write_time(path("a.txt")) - std::chrono::hours(48);
    fs::last_write_time(path("a.txt"), stamp);

    Result r = run("a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(), Names({"a.txt.gz"}));
    EXPECT_EQ(read("a.txt.gz"), compress(text(), levelDefault, dfGzip));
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
    EXPECT_EQ(read("-n.txt.gz"), compress(text(), 9, dfGzip));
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
    EXPECT_EQ(r.out, compress(text(), levelDefault, dfGzip) + compress(otherText(), levelDefault, dfGzip));
    EXPECT_EQ(uncompress(r.out), text() + otherText());
    EXPECT_EQ(listing(), Names({"a", "b"}));
}

TEST_F(Cli, FiltersStandardInputWithNoFileOrDash) {
    write("a", text());
    Result r = runWith({.args = "", .input = "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, compress(text(), levelDefault, dfGzip));
    write("a.gz", r.out);
    r = runWith({.args = "-d -", .input = "a.gz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text());
    EXPECT_EQ(listing(), Names({"a", "a.gz"}));
}

TEST_F(Cli, LevelAndFormatOptionsGiveTheLibrarysBytes) {
    struct Level {
        const char* option;
        int64_t level;
    };
    const Level levels[] = {{"", levelDefault},  {"-0", 0},    {"--store", 0},   {"-1", 1},
                            {"--fast", 1},       {"-4", 4},    {"-9", 9},        {"--best", 9},
                            {"--huffman-only", -2}, {"-93", 3}};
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
            EXPECT_EQ(r.out, compress(otherText(), l.level, f.format));
        }
    }
}

// Three chunks, the middle one stored: every thread count, from a file, a
// pipe or to a file next to it, gives the library's single-threaded bytes.
TEST_F(Cli, EveryProcessCountGivesTheSameBytes) {
    const std::string input = testing::textLike(4 << 20, 5) + testing::randomBytes(4 << 20, 6) + text();
    write("a", input);
    const std::string expected = compress(input, 6, dfGzip);
    for (const char* args : {"-c -p 1 a", "-c -p3 a", "-c --processes=2 a", "-c --processes 8 a", "-c a"}) {
        SCOPED_TRACE(args);
        const Result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out == expected, true);
    }
    const Result piped = runWith(Invocation{"-p 2 -1", "a"});
    EXPECT_EQ(piped.out == compress(input, 1, dfGzip), true);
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
    EXPECT_EQ(r.status, 1);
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
    EXPECT_EQ(r.err, "brovik: good.gz: OK\nbrovik: bad.gz: Checksum verification failed\nbrovik: good.gz: OK\n");
    EXPECT_EQ(listing(), Names({"bad.gz", "good.gz"}));
    EXPECT_EQ(read("bad.gz"), bad);
}

TEST_F(Cli, VerboseReportsTheRatioAndTheNewName) {
    write("a.txt", text());
    const Result r = run("-v a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("brovik: a\\.txt: [1-9][0-9]\\.[0-9]% -- replaced with a\\.txt\\.gz\n")))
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
        {"", "a", text(), "a.gz", compress(text(), levelDefault, dfGzip)},
        {"-d", "a.gz", compress(text(), levelDefault, dfGzip), "a", text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove_all(work());
        fs::create_directory(work());
        write(c.input, c.inputContent);
        write(c.output, "old");
        Result r = run(std::string(c.options) + " " + c.input);
        EXPECT_EQ(r.status, 1);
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
    EXPECT_EQ(r.status, 1);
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

TEST_F(Cli, ClosedPipeStopsQuietly) {
    write("r.bin", testing::randomBytes(4 << 20));
    const Result r =
        shell("{ " + program() + " -c r.bin r.bin; echo $? > ../status; } | head -c 100 > /dev/null");
    EXPECT_EQ(testing::readFile(root_ / "status"), "1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(), Names({"r.bin"}));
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
    EXPECT_NE(help.out.find("read whole into memory"), std::string::npos);
    EXPECT_EQ(run("-h").out, help.out);
    const Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "brovik " BROVIK_EXPECTED_VERSION "\n");
}

}  // namespace
}  // namespace brovik
