// The tool's output file, both ways it is made: unnamed until complete, or
// (where the file system has no unnamed files) a hidden named file with the
// ending signals held while it exists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "test_util.h"

namespace brovik::cli {
namespace {

namespace fs = std::filesystem;

// Runs each test twice, the bool parameter choosing between `createNamed` and `create`, each time
// in a fresh temporary folder. A test writes through an OutputFile, then commits it with the
// metadata in `like_` or drops it, and looks from outside: at the names in the folder, the content
// of `target()`, and whether SIGINT is blocked. The folder starts empty, so an exact match on
// `listing()` also catches a leftover file.
class OutputFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, and it
        // holds the folder's name only after the call.
        char pattern[] = "/tmp/brovik-output-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        like_ = {};
        like_.st_mode = 0640;
        like_.st_uid = geteuid();
        like_.st_gid = getegid();
        // A fixed past time: a file just written would carry the current one, so finding this one
        // later shows that the commit set it.
        like_.st_mtim.tv_sec = 1600000000;
        like_.st_atim.tv_sec = 1600000000;
    }
    void TearDown() override { fs::remove_all(folder_); }

    bool named() const { return GetParam(); }
    std::string target() const { return (folder_ / "out").string(); }
    int create(OutputFile& file, bool replace) const {
        return named() ? file.createNamed(target(), replace) : file.create(target(), replace);
    }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static bool interruptHeld() {
        sigset_t current;
        // With a null set nothing gets blocked; the call only reads the current mask.
        sigprocmask(SIG_BLOCK, nullptr, &current);
        return sigismember(&current, SIGINT) == 1;
    }

    fs::path folder_;
    struct stat like_;
};

TEST_P(OutputFileTest, AppearsOnlyWhenCommittedWithTheGivenMetadata) {
    OutputFile file;
    ASSERT_EQ(create(file, false), 0);
    ASSERT_EQ(file.write("some "), 0);
    ASSERT_EQ(file.write("content"), 0);
    // Before the commit the name does not exist; only the named way shows a hidden file.
    const std::vector<std::string> during = listing();
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(during.size(), named() ? 1u : 0u);
    if (named()) {
        // Searching back from position 0 can match only there, so a result of 0 means the name
        // starts with the prefix.
        EXPECT_EQ(during[0].rfind(".brovik-", 0), 0u) << during[0];
    }
    EXPECT_EQ(interruptHeld(), named());
    ASSERT_EQ(file.commit(like_), 0);
    EXPECT_FALSE(interruptHeld());
    EXPECT_EQ(listing(), std::vector<std::string>{"out"});
    EXPECT_EQ(testing::readFile(target()), "some content");
    struct stat info {};
    ASSERT_EQ(::stat(target().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
}

TEST_P(OutputFileTest, DiscardedLeavesNothing) {
    {
        // The inner scope ends the object's life before the checks; were it still alive, the named
        // way would show its hidden file and hold SIGINT.
        OutputFile file;
        ASSERT_EQ(create(file, false), 0);
        ASSERT_EQ(file.write("partial"), 0);
    }  // dropped uncommitted, as when the work failed
    EXPECT_TRUE(listing().empty());
    EXPECT_FALSE(interruptHeld());
}

TEST_P(OutputFileTest, AnExistingNameIsReplacedOnlyWhenAsked) {
    testing::writeFile(target(), "old");
    OutputFile keep;
    ASSERT_EQ(create(keep, false), 0);
    ASSERT_EQ(keep.write("new"), 0);
    EXPECT_EQ(keep.commit(like_), EEXIST);
    // `keep` is still in scope here, so the failed commit itself, not the destructor, must have
    // removed the hidden file.
    EXPECT_EQ(listing(), std::vector<std::string>{"out"});
    EXPECT_EQ(testing::readFile(target()), "old");

    OutputFile replace;
    ASSERT_EQ(create(replace, true), 0);
    ASSERT_EQ(replace.write("new"), 0);
    EXPECT_EQ(replace.commit(like_), 0);
    EXPECT_EQ(listing(), std::vector<std::string>{"out"});
    EXPECT_EQ(testing::readFile(target()), "new");
    EXPECT_FALSE(interruptHeld());
}

// The suffix tells the two runs apart, as in BothWays/OutputFileTest.DiscardedLeavesNothing/Named
// for true.
INSTANTIATE_TEST_SUITE_P(BothWays, OutputFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Named" : "Unnamed"; });

}  // namespace
}  // namespace brovik::cli
