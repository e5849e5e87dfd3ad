// Types every unit of the library shares: the container formats, the named
// compression levels and the library's single error type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Marks what a shared libbrovik exports; the library is built with hidden
// visibility, so everything else stays inside it.
#if defined(__GNUC__)
#define BROVIK_API __attribute__((visibility("default")))
#else
#define BROVIK_API
#endif

namespace brovik {

enum CompressedDataFormat : uint8_t { dfDetect = 0, dfZlib = 1, dfGzip = 2, dfDeflate = 3 };

constexpr int64_t levelHuffmanOnly = -2, levelDefault = -1, levelStore = 0, levelFastest = 1,
                  levelBest = 9;

// Every failure of the library is raised as this type; what() is the message,
// a short fixed English sentence that callers may compare against.
class BROVIK_API BrovikError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace brovik
