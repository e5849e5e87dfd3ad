#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brovik::cli {

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// While a temporary file exists, the signals that end a process by default
// are held back, so an interrupt cannot leave it behind; a held signal takes
// effect as soon as the mask is restored.
constexpr int terminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t holdTerminationSignals() {
    sigset_t hold;
    sigset_t previous;
    sigemptyset(&hold);
    for (int signal : terminationSignals) sigaddset(&hold, signal);
    sigprocmask(SIG_BLOCK, &hold, &previous);
    return previous;
}

void restoreSignals(const sigset_t& previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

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

int fillTemporary(int fd, const std::function<int(int fd)>& fill, const struct stat& like) {
    if (int error = fill(fd)) return error;
    if (int error = copyMetadata(fd, like)) return error;
    if (fsync(fd) != 0) return errno;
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

int syncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

int writeThroughTemporary(const std::string& path, const std::function<int(int fd)>& fill, const struct stat& like,
                          bool replace) {
    const std::string folder = folderOf(path);
    std::string temporary = folder + "/.brovik-XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = fillTemporary(fd, fill, like);
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0) error = moveIntoPlace(temporary, path, replace);
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    return syncFolder(folder);
}

}  // namespace

bool terminationPending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int signal : terminationSignals)
        if (sigismember(&pending, signal) == 1) return true;
    return false;
}

int readAll(int fd, std::string& out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        out.append(buffer, static_cast<size_t>(n));
    }
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int readFile(const std::string& path, std::string& out, struct stat& info) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    int error = fstat(fd, &info) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
    if (error == 0 && S_ISREG(info.st_mode)) out.reserve(static_cast<size_t>(info.st_size));
    if (error == 0) error = readAll(fd, out);
    close(fd);
    return error;
}

int writeFileSafely(const std::string& path, std::string_view data, const struct stat& like, bool replace) {
    return writeFileSafely(path, [data](int fd) { return writeAll(fd, data); }, like, replace);
}

int writeFileSafely(const std::string& path, const std::function<int(int fd)>& fill, const struct stat& like,
                    bool replace) {
    const sigset_t previous = holdTerminationSignals();
    const int error = writeThroughTemporary(path, fill, like, replace);
    restoreSignals(previous);
    return error;
}

}  // namespace brovik::cli
