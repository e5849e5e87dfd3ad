// Writing that overlaps the work that produces the bytes: a thread of its
// own writes them, so that decoding never waits on write(2).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brovik::cli {

// Writes `data` whole; returns 0 or the errno value of the failure.
using WriteFunction = std::function<int(std::string_view data)>;

// Bytes are copied into a few reused buffers; a full one goes to the
// writing thread, and `put` waits only when every buffer is full. The thread
// starts with the first full buffer, so small outputs are written by the
// caller at `finish`, with no thread; where no thread can be started the
// caller writes them itself too. The first failed write is kept: `put`
// returns it at the latest once the buffers after it are handed over, and
// `finish` always, after which nothing more is written.
class BackgroundWriter {
public:
    explicit BackgroundWriter(WriteFunction write);
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Takes a copy of `data`; returns the first failure seen so far, or 0.
    int put(std::string_view data);
    // Writes what is left and waits for every write; returns the first failure, or 0.
    int finish();

private:
    void handOver();
    void startThread();
    void work();

    WriteFunction write_;
    std::vector<std::string> buffers_;
    std::vector<size_t> free_;    // buffers to fill
    std::vector<size_t> queued_;  // full buffers, oldest first
    size_t filling_;
    bool writing_ = false;  // the thread is writing a buffer taken from the queue
    bool stopping_ = false;
    int error_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    bool threadTried_ = false;
};

}  // namespace brovik::cli
