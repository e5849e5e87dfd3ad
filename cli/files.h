// Input and output of the brovik tool. System failures are returned as errno
// values (0 for success), never thrown.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brovik::cli {

// Writes all of `data`, retrying short writes and interruptions.
int writeAll(int fd, std::string_view data);

// The size of the pieces inputs are read and worked on in: memory holds a
// piece, not the file.
constexpr size_t inputPieceSize = 1 << 20;

// An input read in pieces until its end, never mapped: bytes appended while
// it is read are read too, and a file cut short under the tool is an early
// end, never a signal.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens `path` for reading; without `followLinks` a symbolic link is
    // refused (ELOOP). `info()` then describes what was opened.
    int open(const std::string& path, bool followLinks);
    // Reads an open descriptor that stays the caller's.
    int adopt(int fd);

    // Replaces `piece` by the next bytes, at most `limit`; an empty piece is
    // the end of the input.
    int next(std::string& piece, size_t limit);
    // Adds the next bytes to the end of `bytes`, `count` of them unless the
    // input ends first.
    int append(std::string& bytes, size_t count);

    const struct stat& info() const { return info_; }
    int64_t bytesRead() const { return bytesRead_; }
    // The descriptor and the file offset where reading started, for a
    // caller that maps the bytes ahead of the reads.
    int descriptor() const { return fd_; }
    int64_t startOffset() const { return start_; }
    // Goes on reading at `offset` from where reading started, as if the
    // bytes up to it had been read.
    int skipTo(int64_t offset);
    // What a regular file held from where reading started when it was
    // opened; -1 for anything else.
    int64_t sizeAtOpen() const;
    // Whether the input is still the size of what was read: a regular file
    // that grew or shrank after its end was read is not removed.
    bool unchangedSinceRead() const;

private:
    // Reads up to `count` bytes to `at`, all that are there before the end;
    // on failure `filled` is 0.
    int readInto(char* at, size_t count, size_t& filled);

    struct stat info_ {};
    int fd_ = -1;
    bool owned_ = false;
    int64_t start_ = 0;  // where reading started: a handed-over descriptor may have been read from
    int64_t bytesRead_ = 0;
    int reads_ = 0;
};

// A new output file that appears under its name only once it is complete.
// It is written as an unnamed temporary file (O_TMPFILE) in the folder of
// the name and linked in by `commit`: a process killed at any moment, even by
// SIGKILL, leaves nothing behind. Where the file system has no unnamed files,
// a named temporary file is used instead, renamed by `commit`; while it exists
// the signals that end a process by default are held back, so that only
// SIGKILL can leave it behind. Dropping an uncommitted output removes it.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { discard(); }

    // Starts the output that `commit` will put at `path`: an unnamed file, or
    // a named one where the file system has no unnamed files. Without
    // `replace` an existing `path` is never replaced (commit fails with EEXIST).
    int create(const std::string& path, bool replace);
    // The named temporary file alone, the way `create` falls back to it.
    int createNamed(const std::string& path, bool replace);
    int write(std::string_view data);
    // Gives the file the owner, permissions and times of `like`, flushes it
    // to disk and puts it in place. On failure nothing is left behind and
    // `path` is as it was; only when the folder cannot be synced after the
    // file is in place is it kept while the error is still returned, so that
    // the input stays too.
    int commit(const struct stat& like);
    void discard();

private:
    void start(const std::string& path, bool replace);
    int putInPlace();

    int fd_ = -1;
    std::string path_;
    std::string folder_;
    std::string temporaryName_;  // empty for an unnamed file
    bool replace_ = false;
    bool signalsHeld_ = false;
    sigset_t previousSignals_{};
};

// Whether a termination signal that a named temporary file holds back is
// waiting: long work into such a file stops then, and the signal takes effect
// once the file is gone.
bool terminationPending();

}  // namespace brovik::cli
