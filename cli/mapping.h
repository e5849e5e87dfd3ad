// A regular file's bytes mapped for the library's decoding of one long
// stream on threads, which wants its input whole. The pages the decoding
// has passed are given back as it goes, so that the process holds a bounded
// stretch of the file whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brovik::cli {

// A file cut short under the mapping is never a signal: the pages past its
// new end read as zeros, and `cutShort` tells the reader to trust nothing
// it read. One mapping exists at a time in the process.
class MappedInput {
public:
    // Maps the file of `fd` from `offset` to its current end; nothing is
    // mapped when that fails (an address-space limit, a file that is not
    // there to map, another mapping still in use).
    MappedInput(int fd, int64_t offset);
    ~MappedInput();
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;

    bool mapped() const { return base_ != nullptr; }
    const uint8_t* data() const { return base_ + lead_; }
    int64_t size() const { return static_cast<int64_t>(length_ - lead_); }

    // Gives back the pages more than `keep` bytes behind the furthest one
    // the decoding has touched. A page given back too early is only read
    // again, from the page cache.
    void releaseBehind(int64_t keep);

    // Whether a read met the file's end before the mapping's.
    static bool cutShort();

private:
    // Moves `frontier_` to the page after the last one touched.
    void findFrontier();

    uint8_t* base_ = nullptr;
    size_t length_ = 0;
    size_t lead_ = 0;       // bytes from the page start before `offset`
    size_t pageSize_ = 0;
    int pagemap_ = -1;      // this process's page table entries; -1: nothing is given back
    size_t frontier_ = 0;   // in pages from base_
    size_t released_ = 0;   // bytes from base_ given back
    std::vector<uint64_t> entries_;
};

}  // namespace brovik::cli
