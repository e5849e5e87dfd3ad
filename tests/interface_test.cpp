// The forms of the entry points: views and spans name exactly their bytes,
// character arrays and zero-terminated strings are text, and a character
// pointer with a second argument does not compile.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brovik.h"

namespace brovik {
namespace {

// compress(p, n) for a pointer type P and an integer: true when it compiles.
template <class P>
concept compressesPointerAndNumber = requires(P p) { compress(p, int64_t{5}); };
template <class P>
concept compressesPointerAndLevel = requires(P p) { compress(p, 6); };
template <class P>
concept uncompressesPointerAndFormat = requires(P p) { uncompress(p, dfGzip); };

static_assert(!compressesPointerAndNumber<const char*>);
static_assert(!compressesPointerAndNumber<char*>);
static_assert(!compressesPointerAndLevel<const char*>);
static_assert(!compressesPointerAndNumber<const uint8_t*>);
// Compressed data is binary: a character pointer would be cut at its first
// zero byte, so it must come with its length as a view.
static_assert(!uncompressesPointerAndFormat<const char*>);
static_assert(requires(std::string_view v) { compress(v, 6); });
static_assert(requires(std::span<const uint8_t> s) { uncompress(s, dfGzip); });

// A view into the middle of a buffer, with zero bytes and no terminator:
// exactly its bytes are compressed, by every form that takes them.
TEST(Interface, ViewsAndSpansTakeExactlyTheirBytes) {
    const std::string buffer = std::string("head|") + std::string("a\0b\0c", 5) + "xyz|tail";
    const std::string_view middle(buffer.data() + 5, 8);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(middle.data()), middle.size());
    const std::string expected = compress(std::string(middle), 6, dfZlib);
    EXPECT_EQ(compress(middle, 6, dfZlib), expected);
    const std::vector<uint8_t> fromSpan = compress(bytes, 6, dfZlib);
    EXPECT_EQ(std::string(fromSpan.begin(), fromSpan.end()), expected);
    EXPECT_EQ(compress(reinterpret_cast<const uint8_t*>(middle.data()), 8, 6, dfZlib), expected);
    EXPECT_EQ(uncompress(std::string_view(expected)), std::string(middle));
    // A stream inside a larger buffer: the view ends where the stream does.
    const std::string framed = "<" + expected + ">";
    EXPECT_EQ(uncompress(std::string_view(framed).substr(1, expected.size()), dfZlib), std::string(middle));
    // An array of bytes is a span of all of them.
    const std::array<uint8_t, 3> array = {0, 1, 0};
    const std::vector<uint8_t> packed = compress(std::span<const uint8_t>(array), 1, dfGzip);
    EXPECT_EQ(uncompress(packed), std::vector<uint8_t>(array.begin(), array.end()));
    EXPECT_THROW(uncompress(std::span<const uint8_t>()), BrovikError);  // nothing to detect
}

TEST(Interface, TextFormsKeepTheirMeaning) {
    const std::string hello = "hello, hello, hello";
    const std::string expected = compress(hello);
    EXPECT_EQ(compress("hello, hello, hello"), expected);  // a literal: its text
    EXPECT_EQ(compress("hello, hello, hello", 9, dfZlib), compress(hello, 9, dfZlib));  // then level, format
    const char* text = "hello, hello, hello";
    EXPECT_EQ(compress(text), expected);  // zero-terminated
    char unterminated[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(compress(unterminated), compress(std::string("hello")));  // an array ends at its end
    char withZero[8] = "ab\0cd";
    EXPECT_EQ(compress(withZero), compress(std::string("ab")));  // or at its first zero, as before
    EXPECT_EQ(compress(std::string_view(text, 5)), compress(std::string("hello")));
}

}  // namespace
}  // namespace brovik
