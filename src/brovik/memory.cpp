/*
 * Rounds address ranges to page boundaries before handing them to madvise, whose result is
 * ignored, and builds a byte buffer on the same advice. Releasing rounds inward, so that no byte
 * outside the range is lost, while prefaulting rounds outward to reach partly covered pages. The
 * buffer must be reserved before it is appended to, since append checks no capacity.
 */
#include "brovik/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace brovik {

void adviseHugePages(const void* data, size_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    // With 3 MiB starting at address 1 MiB, first is 2 MiB and last 4 MiB: one huge page. With 1
    // MiB there, both are 2 MiB and nothing is advised.
    const uintptr_t first = (begin + hugePageSize - 1) & ~(hugePageSize - 1);
    const uintptr_t last = (begin + bytes) & ~(hugePageSize - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void releasePagesPast(void* data, size_t bytes, size_t kept) {
    if (bytes <= kept) return;
    constexpr uintptr_t page = 4096;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + kept + page - 1) & ~(page - 1);
    const uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void prefaultPages(const void* data, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
    // C libraries older than the advice (Linux 5.14): the writer faults the
    // pages in itself.
    (void)data;
    (void)bytes;
#else
    if (bytes == 0) return;
    constexpr uintptr_t page = 4096;
    const auto begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

HugePageBytes::HugePageBytes(const HugePageBytes& other) {
    reserve(other.size_);
    append(other.data(), other.size_);
}

HugePageBytes& HugePageBytes::operator=(const HugePageBytes& other) {
    // The copy is complete before it is moved in, so a failed allocation leaves this buffer
    // unchanged.
    if (this != &other) *this = HugePageBytes(other);
    return *this;
}

const uint8_t* HugePageBytes::data() const {
    static constexpr uint8_t none = 0;
    return bytes_ ? bytes_.get() : &none;
}

void HugePageBytes::reserve(int64_t capacity) {
    if (capacity <= capacity_) return;
    const size_t rounded = (static_cast<size_t>(capacity) + hugePageSize - 1) & ~(hugePageSize - 1);
    void* fresh = nullptr;
    // The old block is freed only after this succeeds, so a failure keeps the contents and
    // capacity.
    if (posix_memalign(&fresh, hugePageSize, rounded) != 0) throw std::bad_alloc();
    bytes_.reset(static_cast<uint8_t*>(fresh));
    capacity_ = static_cast<int64_t>(rounded);
    size_ = 0;
    adviseHugePages(fresh, rounded);
}

void HugePageBytes::append(const uint8_t* src, int64_t len) {
    // Copying an empty buffer reserves nothing, so memcpy would get a null destination here.
    if (len == 0) return;
    std::memcpy(bytes_.get() + size_, src, static_cast<size_t>(len));
    size_ += len;
}

void HugePageBytes::Free::operator()(uint8_t* bytes) const { std::free(bytes); }

}  // namespace brovik
