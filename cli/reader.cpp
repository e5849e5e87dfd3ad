#include "reader.h"

#include <signal.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

namespace brovik::cli {

namespace {

// Every signal sent to the process goes to the main thread, which holds some
// back itself while a named temporary file exists; faults cannot be held.
sigset_t signalsHeldByReader() {
    sigset_t held;
    sigfillset(&held);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&held, signal);
    return held;
}

}  // namespace

ReadAhead::ReadAhead(InputFile& input, size_t pieceSize) : input_(input), pieceSize_(pieceSize) { startThread(); }

ReadAhead::~ReadAhead() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

int ReadAhead::next(std::string& piece) {
    if (!thread_.joinable()) return input_.next(piece, pieceSize_);
    int error = 0;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !asked_; });
        piece.swap(ahead_);
        error = std::exchange(aheadError_, 0);
    }
    // After the end or a failure nothing more is read, so that the input
    // can be asked about.
    if (error == 0 && !piece.empty()) askForNext();
    return error;
}

void ReadAhead::askForNext() {
    {
        std::lock_guard lock(mutex_);
        asked_ = true;
    }
    changed_.notify_all();
}

void ReadAhead::startThread() {
    // A file read to its end already, as most small files are with their
    // first piece, is not worth a thread.
    if (!S_ISREG(input_.info().st_mode) || input_.bytesRead() >= input_.sizeAtOpen()) return;
    const sigset_t held = signalsHeldByReader();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    asked_ = true;
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread: the caller reads.
        asked_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ReadAhead::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || asked_; });
        if (stopping_) return;
        lock.unlock();
        std::string piece = std::move(ahead_);
        const int error = input_.next(piece, pieceSize_);
        lock.lock();
        ahead_ = std::move(piece);
        aheadError_ = error;
        asked_ = false;
        changed_.notify_all();
    }
}

}  // namespace brovik::cli
