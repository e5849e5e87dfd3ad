// The gzip member header as the tool writes it (with the file's name and
// time, as gzip does) and reads it back for -N and -l.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brovik::cli {

// The size of the fixed part of every gzip header, which the library's gzip
// output starts with and the tool replaces by its own.
constexpr int64_t fixedHeaderSize = 10;

// A header with FNAME `name` (none when empty) and MTIME `mtime` (seconds
// since 1970; 0, "no time", when it does not fit in the field), OS 3 (Unix).
std::string gzipHeader(const std::string& name, int64_t mtime);

// The optional fields of the member header at `src` that the tool uses.
struct MemberHeader {
    std::string name;    // FNAME, empty when absent
    uint32_t mtime = 0;  // MTIME, 0 when absent
    int64_t size = 0;    // bytes of the whole header
};

// Nothing when the bytes do not start with a complete gzip header; the
// library then tells what is wrong when it decodes them.
std::optional<MemberHeader> readGzipHeader(const uint8_t* src, int64_t len);

bool startsLikeGzip(const uint8_t* src, int64_t len);

// The fewest bytes of a gzip member: its fixed header, an empty final
// block and its trailer.
constexpr int64_t shortestMemberSize = fixedHeaderSize + 2 + 8;

// Whether a member may start at `src`, which holds at least a fixed
// header: gzip's identification, method 8, no reserved flag, and an extra
// flags byte that gzip, pigz, bgzip or Brovik write. Strict, since a
// false start costs a window decoded again, and a true one refused only
// costs parallelism.
bool mayStartMember(const uint8_t* src);
bool startsLikeZlib(const uint8_t* src, int64_t len);

}  // namespace brovik::cli
