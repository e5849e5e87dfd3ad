#include "brovik/memory.h"

#include <sys/mman.h>

namespace brovik {

void adviseHugePages(const void* data, size_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + hugePageSize - 1) & ~(hugePageSize - 1);
    const uintptr_t last = (begin + bytes) & ~(hugePageSize - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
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

}  // namespace brovik
