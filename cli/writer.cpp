#include "writer.h"

#include <signal.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace brovik::cli {

namespace {

// Four buffers of 1 MiB: enough that the writing thread always has one
// while the next is filled, few enough for a pipe's few megabytes.
constexpr size_t bufferCount = 4;
constexpr size_t bufferSize = size_t{1} << 20;

// The signals the writing thread holds back: every one sent to the process
// goes to the main thread, which holds some back itself while a named
// temporary file exists. SIGPIPE is raised for the write that met a closed
// pipe and ends the tool as it ends gzip; faults cannot be held back.
sigset_t signalsHeldByWriter() {
    sigset_t held;
    sigfillset(&held);
    for (int signal : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&held, signal);
    return held;
}

}  // namespace

BackgroundWriter::BackgroundWriter(WriteFunction write)
    : write_(std::move(write)), buffers_(bufferCount), filling_(0) {
    for (size_t i = bufferCount - 1; i > 0; --i) free_.push_back(i);
}

BackgroundWriter::~BackgroundWriter() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

int BackgroundWriter::put(std::string_view data) {
    while (!data.empty()) {
        std::string& buffer = buffers_[filling_];
        if (buffer.capacity() < bufferSize) buffer.reserve(bufferSize);
        const size_t n = std::min(data.size(), bufferSize - buffer.size());
        buffer.append(data.substr(0, n));
        data.remove_prefix(n);
        if (buffer.size() == bufferSize) handOver();
    }
    std::lock_guard lock(mutex_);
    return error_;
}

int BackgroundWriter::finish() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        if (error_ == 0 && !buffers_[filling_].empty()) error_ = write_(buffers_[filling_]);
        buffers_[filling_].clear();
        return error_;
    }
    if (!buffers_[filling_].empty()) {
        queued_.push_back(filling_);
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return queued_.empty() && !writing_; });
    if (free_.size() == bufferCount) {
        filling_ = free_.back();
        free_.pop_back();
    }
    return error_;
}

void BackgroundWriter::handOver() {
    if (!threadTried_) startThread();
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        if (error_ == 0) error_ = write_(buffers_[filling_]);
        buffers_[filling_].clear();
        return;
    }
    queued_.push_back(filling_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !free_.empty(); });
    filling_ = free_.back();
    free_.pop_back();
}

void BackgroundWriter::startThread() {
    threadTried_ = true;
    const sigset_t held = signalsHeldByWriter();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread: the caller writes.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void BackgroundWriter::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;
        const size_t index = queued_.front();
        queued_.erase(queued_.begin());
        writing_ = true;
        const bool failed = error_ != 0;
        lock.unlock();
        const int error = failed ? 0 : write_(buffers_[index]);
        buffers_[index].clear();
        lock.lock();
        if (error_ == 0) error_ = error;
        writing_ = false;
        free_.push_back(index);
        changed_.notify_all();
    }
}

}  // namespace brovik::cli
