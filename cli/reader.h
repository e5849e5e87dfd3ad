// Reading that overlaps the work on what was read: a thread of its own reads
// the next piece of a regular file while the caller works on the current
// one, so that compressing on many threads never waits on read(2).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "files.h"

namespace brovik::cli {

// Pieces of `input` in order, as InputFile::next gives them, each read while
// the one before is worked on. Only a regular file with bytes left to read
// is read ahead: a read from a pipe may wait for ever, and a reading thread
// could not be stopped then.
// Where no thread can be started, or for any other input, the caller reads.
// The first piece is read from the start on. The input may be asked about
// (bytesRead) only once a piece came back empty or with a failure, or once
// this is gone: no read is under way then.
class ReadAhead {
public:
    ReadAhead(InputFile& input, size_t pieceSize);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Replaces `piece` by the next bytes; an empty piece is the end of the
    // input. Returns 0 or the errno value of the failed read.
    int next(std::string& piece);

private:
    void startThread();
    void askForNext();
    void work();

    InputFile& input_;
    size_t pieceSize_;
    std::string ahead_;   // the piece read ahead
    int aheadError_ = 0;
    bool asked_ = false;  // a read of the next piece is asked for or under way
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace brovik::cli
