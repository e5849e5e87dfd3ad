// Memory that the library asks for: huge-page advice for large buffers, and
// memory failures turned into the library's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "brovik/errors.h"

namespace brovik {

// Buffers of megabytes are written from their start on, page after page: in
// huge pages, where the system grants them on request, their first touch
// takes one fault per 2 MiB instead of one per 4 KiB.
constexpr size_t hugePageSize = size_t{2} << 20;

// Asks for huge pages for the whole ones inside the `bytes` at `data`. Only
// advice: a refusal leaves ordinary pages, which work as well.
void adviseHugePages(const void* data, size_t bytes);

// Faults in, on the calling thread, the pages that hold the `bytes` at
// `data`, without changing their contents: a buffer's owner then writes them
// at memory speed. Only advice, as above.
void prefaultPages(const void* data, size_t bytes);

// Runs `f`, raising a memory failure as BrovikError.
template <class F>
auto withMemoryAsError(F f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        raise(errors::outOfMemory);
    }
}

}  // namespace brovik
