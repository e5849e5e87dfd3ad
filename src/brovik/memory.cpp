#include "brovik/memory.h"

#include <sys/mman.h>

namespace brovik {

void adviseHugePages(const void* data, size_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + hugePageSize - 1) & ~(hugePageSize - 1);
    const uintptr_t last = (begin + bytes) & ~(hugePageSize - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace brovik
