/*
 * Maps a file for reading, drops the pages the reader has left behind, and keeps a file that
 * shrinks from ending the process. The bounds of the mapping are process-wide atomics, since the
 * SIGBUS handler is given no object, and a start other than 0 makes a second mapping refuse. The
 * handler is in place before the first read; cutShort must be asked before the next mapping clears
 * the flag.
 */
#include "mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace brovik::cli {

namespace {

// The mapping in use, for the handler of a read past the file's end.
std::atomic<uintptr_t> mappedStart{0};
std::atomic<uintptr_t> mappedEnd{0};
std::atomic<uintptr_t> mappedPageSize{4096};
std::atomic<bool> readPastEnd{false};

// Zeros in place of the pages from the faulting one to the mapping's end,
// so that the read goes on; any other fault is the signal's default.
void readPastFileEnd(int signal, siginfo_t* info, void*) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t start = mappedStart.load();
    const uintptr_t end = mappedEnd.load();
    if (at >= start && at < end) {
        // With 4096-byte pages, a fault 10000 bytes into the mapping replaces everything from byte
        // 8192 on.
        const uintptr_t page = at / mappedPageSize.load() * mappedPageSize.load();
        if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            readPastEnd.store(true);
            return;
        }
    }
    // SIGBUS is blocked while its handler runs, so the raised signal takes effect on return, with
    // the default action.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(signal, &standard, nullptr);
    raise(signal);
}

bool handleReadsPastEnd() {
    struct sigaction action {};
    action.sa_sigaction = readPastFileEnd;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
}

// A page table entry's bit for a page in memory.
constexpr uint64_t pagePresent = uint64_t{1} << 63;
// Entries looked at per read of the page table.
constexpr size_t entriesPerLook = 8192;

}  // namespace

MappedInput::MappedInput(int fd, int64_t offset) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= offset) return;
    pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // mmap takes only offsets at a page start: offset 5000 with 4096-byte pages maps from 4096,
    // and lead_ is 904.
    const auto start = static_cast<int64_t>(static_cast<uint64_t>(offset) / pageSize_ * pageSize_);
    lead_ = static_cast<size_t>(offset - start);
    length_ = static_cast<size_t>(info.st_size - start);
    if (mappedStart.load() != 0 || !handleReadsPastEnd()) return;
    void* at = mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, start);
    if (at == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(at);
    readPastEnd.store(false);
    mappedPageSize.store(pageSize_);
    mappedEnd.store(reinterpret_cast<uintptr_t>(base_) + length_);
    mappedStart.store(reinterpret_cast<uintptr_t>(base_));
    madvise(base_, length_, MADV_SEQUENTIAL);
    pagemap_ = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    try {
        // Without this buffer the mapping still works; closing the page table only turns
        // releaseBehind off.
        entries_.resize(entriesPerLook);
    } catch (const std::bad_alloc&) {
        if (pagemap_ >= 0) close(pagemap_);
        pagemap_ = -1;
    }
}

MappedInput::~MappedInput() {
    if (pagemap_ >= 0) close(pagemap_);
    // An object that mapped nothing must leave the bounds alone, as they may belong to another
    // one.
    if (base_ == nullptr) return;
    munmap(base_, length_);
    mappedStart.store(0);
    mappedEnd.store(0);
}

bool MappedInput::cutShort() { return readPastEnd.load(); }

void MappedInput::findFrontier() {
    const size_t pages = (length_ + pageSize_ - 1) / pageSize_;
    const size_t first = reinterpret_cast<uintptr_t>(base_) / pageSize_;
    while (frontier_ < pages) {
        const size_t count = std::min(entriesPerLook, pages - frontier_);
        const ssize_t got = pread(pagemap_, entries_.data(), count * sizeof(uint64_t),
                                  static_cast<off_t>((first + frontier_) * sizeof(uint64_t)));
        if (got != static_cast<ssize_t>(count * sizeof(uint64_t))) return;
        // Searches each batch from its back, so gaps between touched pages do not matter; a batch
        // with no page in memory, or with untouched pages at its end, ends the search.
        size_t last = count;
        while (last > 0 && (entries_[last - 1] & pagePresent) == 0) --last;
        if (last == 0) return;
        frontier_ += last;
        if (last < count) return;
    }
}

void MappedInput::releaseBehind(int64_t keep) {
    if (pagemap_ < 0) return;
    findFrontier();
    const size_t reached = frontier_ * pageSize_;
    // Keeps the unsigned subtraction below from wrapping round.
    if (reached <= static_cast<size_t>(keep)) return;
    // With 4096-byte pages, a frontier of 100 pages and keep 100000, 309600 bytes lie behind,
    // rounded down to 75 pages or 307200 bytes. Whole pages keep released_ a valid start for the
    // next madvise.
    const size_t until = (reached - static_cast<size_t>(keep)) / pageSize_ * pageSize_;
    if (until <= released_) return;
    madvise(base_ + released_, until - released_, MADV_DONTNEED);
    released_ = until;
}

}  // namespace brovik::cli
