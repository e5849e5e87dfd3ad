// The buffer a streaming chunk's input is copied into: whole huge pages from
// its start, so that the advice for them covers every byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "brovik/memory.h"
#include "test_util.h"

namespace brovik {
namespace {

bool onHugePageBoundary(const void* p) { return reinterpret_cast<uintptr_t>(p) % hugePageSize == 0; }

TEST(HugePageBytes, ReservedRoomIsWholeHugePagesFromItsStart) {
    for (int64_t asked : {int64_t{1}, int64_t{4} << 20, (int64_t{4} << 20) + 1}) {
        HugePageBytes bytes;
        bytes.reserve(asked);
        EXPECT_TRUE(onHugePageBoundary(bytes.data())) << asked;
        EXPECT_GE(bytes.capacity(), asked);
        EXPECT_EQ(bytes.capacity() % static_cast<int64_t>(hugePageSize), 0) << asked;
        EXPECT_LT(bytes.capacity() - asked, static_cast<int64_t>(hugePageSize)) << asked;
    }
}

TEST(HugePageBytes, KeepsWhatIsAppendedUntilItGrows) {
    const std::string first = testing::randomBytes(3000, 1);
    const std::string second = testing::randomBytes(5000, 2);
    HugePageBytes bytes;
    EXPECT_NE(bytes.data(), nullptr);  // an empty chunk is coded from it too
    bytes.reserve(8000);
    bytes.append(testing::bytes(first), 3000);
    bytes.append(testing::bytes(second), 5000);
    bytes.append(testing::bytes(second), 0);
    ASSERT_EQ(bytes.size(), 8000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 8000), first + second);

    // A copy has the same bytes in room of its own.
    const HugePageBytes copy = bytes;
    ASSERT_EQ(copy.size(), 8000);
    EXPECT_NE(copy.data(), bytes.data());
    EXPECT_TRUE(onHugePageBoundary(copy.data()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data()), 8000), first + second);

    // Room it already has leaves the contents; more drops them.
    bytes.reserve(100);
    EXPECT_EQ(bytes.size(), 8000);
    bytes.reserve(bytes.capacity() + 1);
    EXPECT_EQ(bytes.size(), 0);
    bytes.clear();
    EXPECT_EQ(bytes.size(), 0);
}

}  // namespace
}  // namespace brovik
