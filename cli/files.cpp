#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace brovik::cli {

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// While a named temporary file exists, the signals that end a process by
// default are held back, so an interrupt cannot leave it behind; a held
// signal takes effect as soon as the mask is restored.
constexpr int terminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t holdTerminationSignals() {
    sigset_t hold;
    sigset_t previous;
    sigemptyset(&hold);
    for (int signal : terminationSignals) sigaddset(&hold, signal);
    sigprocmask(SIG_BLOCK, &hold, &previous);
    return previous;
}

// Owner, group, permissions and times of the input go to the output, as gzip
// does; the set-id bits do not. Only root may give a file away, so the owner
// (and a group the user is not in) is copied where the system allows it; the
// times are a courtesy too. Ownership goes first: a change of owner would
// clear the permission bits that matter.
int copyMetadata(int fd, const struct stat& like) {
    if (fchown(fd, like.st_uid, like.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), like.st_gid);
    if (fchmod(fd, like.st_mode & 0777) != 0) return errno;
    const struct timespec times[2] = {like.st_atim, like.st_mtim};
    futimens(fd, times);
    return 0;
}

// rename() replaces; without `replace` the name must not exist yet, checked
// atomically by the kernel, or by link() where the file system lacks that.
int moveIntoPlace(const std::string& from, const std::string& to, bool replace) {
    if (replace) return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// Gives an unnamed file the name `to`, which must not exist. Through /proc
// any user may do it; AT_EMPTY_PATH, where /proc is missing, needs privilege.
int linkUnnamed(int fd, const std::string& to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    return linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// The errors by which a file system says it has no unnamed files.
bool lacksUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// The tests change a file between two reads of the tool: with this variable
// set, the tool stops itself after the first read of its run until it is
// continued, once.
void stopForTestsAfterFirstRead() {
    constexpr const char* variable = "BROVIK_TEST_STOP_AFTER_FIRST_READ";
    if (std::getenv(variable) == nullptr) return;
    unsetenv(variable);
    raise(SIGSTOP);
}

}  // namespace

bool terminationPending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int signal : terminationSignals)
        if (sigismember(&pending, signal) == 1) return true;
    return false;
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

InputFile::~InputFile() {
    if (owned_) close(fd_);
}

int InputFile::open(const std::string& path, bool followLinks) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno;
    fd_ = fd;
    owned_ = true;
    if (fstat(fd_, &info_) != 0) return errno;
    // Read once from start to end: the kernel reads ahead and may drop pages behind.
    if (S_ISREG(info_.st_mode)) posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

int InputFile::adopt(int fd) {
    fd_ = fd;
    owned_ = false;
    if (fstat(fd_, &info_) != 0) return errno;
    start_ = std::max<off_t>(0, lseek(fd_, 0, SEEK_CUR));
    return 0;
}

int64_t InputFile::sizeAtOpen() const {
    return S_ISREG(info_.st_mode) ? std::max<int64_t>(0, info_.st_size - start_) : -1;
}

int InputFile::next(std::string& piece, size_t limit) {
    // The piece's own bytes are read over: only the room it lacks is filled
    // with zeros first, which a piece of the usual size never does.
    if (piece.size() < limit) {
        try {
            piece.resize(limit);
        } catch (const std::bad_alloc&) {
            piece.clear();
            return ENOMEM;
        }
    }
    size_t filled = 0;
    const int error = readInto(piece.data(), limit, filled);
    piece.resize(filled);
    return error;
}

int InputFile::append(std::string& bytes, size_t count) {
    const size_t start = bytes.size();
    try {
        bytes.resize(start + count);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    size_t filled = 0;
    const int error = readInto(bytes.data() + start, count, filled);
    bytes.resize(start + filled);
    return error;
}

int InputFile::readInto(char* at, size_t count, size_t& filled) {
    filled = 0;
    // A pipe gives what it has; the bytes are gathered, so that the work is
    // done in pieces of a useful size.
    while (filled < count) {
        const ssize_t n = ::read(fd_, at + filled, count - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            filled = 0;
            return errno;
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    bytesRead_ += static_cast<int64_t>(filled);
    if (reads_++ == 0) stopForTestsAfterFirstRead();
    return 0;
}

int InputFile::skipTo(int64_t offset) {
    if (lseek(fd_, static_cast<off_t>(start_ + offset), SEEK_SET) < 0) return errno;
    bytesRead_ = offset;
    return 0;
}

bool InputFile::unchangedSinceRead() const {
    struct stat now {};
    if (!S_ISREG(info_.st_mode)) return true;
    return fstat(fd_, &now) == 0 && now.st_size - start_ == bytesRead_;
}

void OutputFile::start(const std::string& path, bool replace) {
    discard();
    path_ = path;
    folder_ = folderOf(path);
    replace_ = replace;
}

int OutputFile::create(const std::string& path, bool replace) {
    start(path, replace);
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return 0;
    if (!lacksUnnamedFiles(errno)) return errno;
    return createNamed(path, replace);
}

int OutputFile::createNamed(const std::string& path, bool replace) {
    start(path, replace);
    previousSignals_ = holdTerminationSignals();
    signalsHeld_ = true;
    temporaryName_ = folder_ + "/.brovik-XXXXXX";
    fd_ = mkostemp(temporaryName_.data(), O_CLOEXEC);
    if (fd_ >= 0) return 0;
    const int error = errno;
    temporaryName_.clear();
    discard();
    return error;
}

int OutputFile::write(std::string_view data) { return writeAll(fd_, data); }

int OutputFile::putInPlace() {
    if (!temporaryName_.empty()) {
        const int error = moveIntoPlace(temporaryName_, path_, replace_);
        if (error == 0) temporaryName_.clear();
        return error;
    }
    int error = linkUnnamed(fd_, path_);
    // An unnamed file cannot replace a name: the old output goes first. If the
    // tool dies in between, the input is still there, and no partial file is.
    if (error == EEXIST && replace_ && unlink(path_.c_str()) == 0) error = linkUnnamed(fd_, path_);
    return error;
}

int OutputFile::commit(const struct stat& like) {
    int error = copyMetadata(fd_, like);
    if (error == 0 && fsync(fd_) != 0) error = errno;
    if (error == 0) error = putInPlace();
    if (close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error == 0) error = syncFolder(folder_);
    discard();
    return error;
}

void OutputFile::discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temporaryName_.empty()) unlink(temporaryName_.c_str());
    temporaryName_.clear();
    if (signalsHeld_) sigprocmask(SIG_SETMASK, &previousSignals_, nullptr);
    signalsHeld_ = false;
}

}  // namespace brovik::cli
