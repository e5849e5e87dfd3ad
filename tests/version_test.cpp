// The version: the VERSION file, the header's macros and version() agree.
#include <gtest/gtest.h>

#include <string>

#include "brovik.h"
#include "test_util.h"

namespace brovik {
namespace {

TEST(Version, FileMacrosAndLibraryAgree) {
    std::string file = testing::readFile("VERSION");  // the tests run in the source tree
    while (!file.empty() && (file.back() == '\n' || file.back() == '\r')) file.pop_back();
    ASSERT_FALSE(file.empty());
    const std::string fromParts = std::to_string(BROVIK_VERSION_MAJOR) + "." + std::to_string(BROVIK_VERSION_MINOR) +
                                  "." + std::to_string(BROVIK_VERSION_PATCH);
    EXPECT_EQ(fromParts, file);
    EXPECT_STREQ(BROVIK_VERSION_STRING, file.c_str());
    EXPECT_STREQ(version(), BROVIK_VERSION_STRING);
    EXPECT_EQ(file, BROVIK_EXPECTED_VERSION);  // what CMake's project() read
}

}  // namespace
}  // namespace brovik
