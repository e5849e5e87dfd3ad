// Whole-file input and output for the brovik tool. System failures are
// returned as errno values (0 for success), never thrown.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace brovik::cli {

// Reads everything from an open descriptor until end of file.
int readAll(int fd, std::string& out);

// Writes all of `data`, retrying short writes and interruptions.
int writeAll(int fd, std::string_view data);

// Opens `path` for reading and reads it whole; `info` describes what was read.
int readFile(const std::string& path, std::string& out, struct stat& info);

// Writes `data` to a new, unique temporary file in the folder of `path`, with
// the permissions and times of `like`, flushes it to disk, and only then
// renames it to `path`. Without `replace` an existing `path` is never
// replaced (EEXIST). On failure nothing is left behind and `path` is as it
// was; only when the folder cannot be synced after the rename is the complete
// output kept while the error is still returned, so that the input stays too.
int writeFileSafely(const std::string& path, std::string_view data, const struct stat& like, bool replace);

// The same with the content written by `fill` to the temporary file's
// descriptor as it is produced; `fill` returns 0 or an errno (or -1 for a
// failure it reports itself), and the file is kept only when it returns 0.
// A long fill should stop when terminationPending() says so: the signal then
// takes effect once the temporary file is gone.
int writeFileSafely(const std::string& path, const std::function<int(int fd)>& fill, const struct stat& like,
                    bool replace);

// Whether a termination signal that writeFileSafely holds back is waiting.
bool terminationPending();

}  // namespace brovik::cli
