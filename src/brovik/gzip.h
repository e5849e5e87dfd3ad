// The gzip container of RFC 1952, reading side.
#pragma once

#include <cstdint>
#include <string>

namespace brovik {

// Decodes every member of a gzip file into `dst`, replacing what it held.
void uncompressGzip(std::string& dst, const uint8_t* src, int64_t len);

// Index of the first zero byte at or after `pos` and before `len`.
int64_t nextZeroByte(const uint8_t* src, int64_t len, int64_t pos);

}  // namespace brovik
