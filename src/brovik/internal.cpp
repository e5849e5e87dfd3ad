#include "brovik/internal.h"

#include <cpuid.h>

namespace brovik {

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidResult r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

}  // namespace brovik
