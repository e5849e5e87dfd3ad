// Memory that the library asks for: huge-page advice for large buffers, and
// memory failures turned into the library's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Gives the pages of the `bytes` at `data` that lie wholly past their
// first `kept` back to the system: a reused buffer then holds no more than
// `kept` resident, whatever it once grew to. Their contents are lost; the
// buffer stays usable, and its pages come back zeroed on their next touch.
void releasePagesPast(void* data, size_t bytes, size_t kept);

// Faults in, on the calling thread, the pages that hold the `bytes` at
// `data`, without changing their contents: a buffer's owner then writes them
// at memory speed. Only advice, as above.
void prefaultPages(const void* data, size_t bytes);

// Bytes whose start and end are those of huge pages, so that the advice for
// them covers the whole buffer: its first touch takes one fault per 2 MiB,
// where a buffer from the allocator, whose start is only aligned to 4 KiB,
// takes one per 4 KiB on either side of its whole huge pages. It grows
// only by reserve, which keeps no contents, as a chunk's input needs.
// Raises std::bad_alloc when there is no memory.
class HugePageBytes {
public:
    HugePageBytes() = default;
    HugePageBytes(const HugePageBytes& other);
    HugePageBytes& operator=(const HugePageBytes& other);
    HugePageBytes(HugePageBytes&&) noexcept = default;
    HugePageBytes& operator=(HugePageBytes&&) noexcept = default;
    ~HugePageBytes() = default;

    // Never null, also before the first reserve.
    const uint8_t* data() const;
    int64_t size() const { return size_; }
    int64_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    // Room for at least `capacity` bytes; the contents are dropped when it grows.
    void reserve(int64_t capacity);
    // Appends `len` bytes within the capacity.
    void append(const uint8_t* src, int64_t len);

private:
    struct Free {
        void operator()(uint8_t* bytes) const;
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
};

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
