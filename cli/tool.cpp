#include "tool.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

namespace brovik::cli {

namespace {

// ok: go on; failed: this item failed, go on with the next; stop: standard
// output is gone (a closed pipe), so nothing further can be delivered.
enum class Outcome { ok, failed, stop };

constexpr const char* stdinName = "stdin";

void report(const std::string& name, const std::string& message) {
    const std::string line = "brovik: " + name + ": " + message + "\n";
    std::fputs(line.c_str(), stderr);
}

Outcome reportSystemError(const std::string& name, int error) {
    report(name, std::strerror(error));
    return Outcome::failed;
}

// A closed pipe is the reader's choice, not a failure to explain.
Outcome deliverToStdout(const std::string& data) {
    const int error = writeAll(STDOUT_FILENO, data);
    if (error == EPIPE) return Outcome::stop;
    if (error != 0) return reportSystemError("standard output", error);
    return Outcome::ok;
}

std::string suffixOf(CompressedDataFormat format) {
    if (format == dfZlib) return ".zz";
    if (format == dfDeflate) return ".deflate";
    return ".gz";
}

std::string compressedSuffix(const Options& o) {
    return o.suffix.empty() ? suffixOf(o.format.value_or(dfGzip)) : o.suffix;
}

std::vector<std::string> acceptedSuffixes(const Options& o) {
    if (!o.suffix.empty()) return {o.suffix};
    if (o.format) return {suffixOf(*o.format)};
    return {".gz", ".zz"};
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its suffix, or nothing when no accepted suffix ends the
// name or nothing would be left of it.
std::optional<std::string> uncompressedName(const Options& o, const std::string& name) {
    for (const std::string& suffix : acceptedSuffixes(o))
        if (endsWith(name, suffix) && baseName(name).size() > suffix.size())
            return name.substr(0, name.size() - suffix.size());
    return std::nullopt;
}

// Compresses or decompresses; raises BrovikError for data it cannot decode.
std::string transform(const Options& o, const std::string& input) {
    if (o.mode == Mode::compress) return compress(input, o.level, o.format.value_or(dfGzip));
    return uncompress(input, o.format.value_or(dfDetect));
}

// Runs `transform`, reporting a failure under `name`.
std::optional<std::string> transformOrReport(const Options& o, const std::string& name, const std::string& input) {
    try {
        return transform(o, input);
    } catch (const BrovikError& e) {
        report(name, e.what());
    } catch (const std::bad_alloc&) {
        report(name, std::strerror(ENOMEM));
    }
    return std::nullopt;
}

int64_t size(const std::string& s) { return static_cast<int64_t>(s.size()); }

std::string ratio(int64_t compressed, int64_t uncompressed) {
    const double saved = uncompressed == 0 ? 0.0 : 100.0 * (1.0 - double(compressed) / double(uncompressed));
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", saved);
    return text;
}

void reportProgress(const Options& o, const std::string& name, int64_t input, int64_t output,
                    const std::string& written) {
    if (!o.verbose) return;
    if (o.mode == Mode::test) {
        report(name, "OK");
        return;
    }
    const bool compressing = o.mode == Mode::compress;
    std::string line = compressing ? ratio(output, input) : ratio(input, output);
    if (!written.empty()) line += (o.keep ? " -- created " : " -- replaced with ") + written;
    report(name, line);
}

// Where the result of a file goes: nowhere (-t), standard output (-c) or a
// file next to it.
bool writesFile(const Options& o) { return o.mode != Mode::test && !o.toStdout; }

// Reports why `name` is left alone; the planned output is then nothing.
std::optional<std::string> refuse(const std::string& name, const std::string& message) {
    report(name, message);
    return std::nullopt;
}

// The name of the output of a file that is written next to it.
std::optional<std::string> outputName(const Options& o, const std::string& name) {
    if (o.mode == Mode::decompress) {
        std::optional<std::string> output = uncompressedName(o, name);
        return output ? output : refuse(name, "unknown suffix -- ignored");
    }
    const std::string suffix = compressedSuffix(o);
    if (endsWith(name, suffix) && !o.force) return refuse(name, "already has " + suffix + " suffix -- unchanged");
    return name + suffix;
}

// The checks made before any work: what the input is and what the output
// would be called (empty when nothing is written next to the input).
std::optional<std::string> plannedOutput(const Options& o, const std::string& name) {
    struct stat info;
    if (lstat(name.c_str(), &info) != 0) return refuse(name, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return refuse(name, "is a directory -- ignored");
    if (!writesFile(o)) return std::string();
    if (!S_ISREG(info.st_mode)) return refuse(name, "is not a regular file -- ignored");
    const std::optional<std::string> output = outputName(o, name);
    if (output && !o.force && lstat(output->c_str(), &info) == 0)
        return refuse(*output, "already exists; not overwritten");
    return output;
}

Outcome deliverToFile(const Options& o, const std::string& name, const std::string& output, const std::string& data,
                      const struct stat& inputInfo) {
    if (int error = writeFileSafely(output, data, inputInfo, o.force)) {
        if (error != EEXIST) return reportSystemError(output, error);
        report(output, "already exists; not overwritten");
        return Outcome::failed;
    }
    if (!o.keep && unlink(name.c_str()) != 0) return reportSystemError(name, errno);
    return Outcome::ok;
}

Outcome deliver(const Options& o, const std::string& name, const std::string& output, const std::string& data,
                const struct stat& inputInfo) {
    if (o.mode == Mode::test) return Outcome::ok;
    if (o.toStdout) return deliverToStdout(data);
    return deliverToFile(o, name, output, data, inputInfo);
}

// Input is read and handed to the compressor in pieces of this size.
constexpr size_t readPieceSize = 1 << 20;

// How a streamed compression went: the errno of a failed read or write, or
// the library's message; sizes for the progress line.
struct StreamResult {
    int readError = 0;
    int writeError = 0;
    std::string message;
    int64_t in = 0;
    int64_t out = 0;
    bool ok() const { return readError == 0 && writeError == 0 && message.empty(); }
};

void compressStreamUnguarded(const Options& o, int inFd, int outFd, StreamResult& r) {
    Compressor compressor(o.level, o.format.value_or(dfGzip), CompressOptions{o.threads});
    std::string piece(readPieceSize, '\0'), out;
    auto deliver = [&] {
        r.writeError = writeAll(outFd, out);
        r.out += size(out);
        out.clear();
        return r.writeError == 0;
    };
    for (;;) {
        // Into a temporary file, termination signals wait; an interrupt
        // stops the work here, and the file is removed before it acts.
        if (terminationPending()) {
            r.writeError = EINTR;
            return;
        }
        const ssize_t n = read(inFd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.readError = errno;
            return;
        }
        if (n == 0) break;
        r.in += n;
        compressor.write(reinterpret_cast<const uint8_t*>(piece.data()), n, out);
        if (!deliver()) return;
    }
    compressor.finish(out);
    deliver();
}

// Compresses all that `inFd` holds into `outFd` as it is read.
StreamResult compressStream(const Options& o, int inFd, int outFd) {
    StreamResult r;
    try {
        compressStreamUnguarded(o, inFd, outFd, r);
    } catch (const BrovikError& e) {
        r.message = e.what();
    } catch (const std::bad_alloc&) {
        r.message = std::strerror(ENOMEM);
    }
    return r;
}

// Reports a failed stream; the caller decides what becomes of the output.
Outcome reportStream(const StreamResult& r, const std::string& name, const std::string& outputName) {
    if (r.readError != 0) return reportSystemError(name, r.readError);
    if (r.writeError == EPIPE && outputName == "standard output") return Outcome::stop;
    if (r.writeError != 0) return reportSystemError(outputName, r.writeError);
    report(name, r.message);
    return Outcome::failed;
}

Outcome compressFile(const Options& o, const std::string& name, const std::string& output) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return reportSystemError(name, errno);
    struct stat info;
    Outcome outcome = Outcome::ok;
    StreamResult r;
    if (fstat(fd, &info) != 0) {
        outcome = reportSystemError(name, errno);
    } else if (S_ISDIR(info.st_mode)) {
        outcome = reportSystemError(name, EISDIR);
    } else if (writesFile(o) && !S_ISREG(info.st_mode)) {
        // The name may have been replaced since it was checked.
        report(name, "is not a regular file -- ignored");
        outcome = Outcome::failed;
    } else if (o.toStdout) {
        r = compressStream(o, fd, STDOUT_FILENO);
        if (!r.ok()) outcome = reportStream(r, name, "standard output");
    } else {
        const int error = writeFileSafely(
            output,
            [&](int out) {
                r = compressStream(o, fd, out);
                return r.ok() ? 0 : -1;
            },
            info, o.force);
        if (error == -1) outcome = reportStream(r, name, output);
        else if (error == EEXIST) outcome = (report(output, "already exists; not overwritten"), Outcome::failed);
        else if (error != 0) outcome = reportSystemError(output, error);
        else if (!o.keep && unlink(name.c_str()) != 0) outcome = reportSystemError(name, errno);
    }
    close(fd);
    if (outcome == Outcome::ok) reportProgress(o, name, r.in, r.out, o.toStdout ? "" : output);
    return outcome;
}

Outcome processFile(const Options& o, const std::string& name) {
    const std::optional<std::string> output = plannedOutput(o, name);
    if (!output) return Outcome::failed;
    if (o.mode == Mode::compress) return compressFile(o, name, *output);
    std::string input;
    struct stat info;
    if (int error = readFile(name, input, info)) return reportSystemError(name, error);
    // The name may have been replaced since it was checked.
    if (writesFile(o) && !S_ISREG(info.st_mode)) {
        report(name, "is not a regular file -- ignored");
        return Outcome::failed;
    }
    const std::optional<std::string> result = transformOrReport(o, name, input);
    if (!result) return Outcome::failed;
    const Outcome outcome = deliver(o, name, *output, *result, info);
    if (outcome == Outcome::ok) reportProgress(o, name, size(input), size(*result), *output);
    return outcome;
}

Outcome processStdin(const Options& o) {
    if (o.mode != Mode::compress && !o.force && isatty(STDIN_FILENO)) {
        report(stdinName, "compressed data not read from a terminal. Use -f to force decompression.");
        return Outcome::failed;
    }
    if (o.mode == Mode::compress) {
        const StreamResult r = compressStream(o, STDIN_FILENO, STDOUT_FILENO);
        if (!r.ok()) return reportStream(r, stdinName, "standard output");
        reportProgress(o, stdinName, r.in, r.out, "");
        return Outcome::ok;
    }
    std::string input;
    if (int error = readAll(STDIN_FILENO, input)) return reportSystemError(stdinName, error);
    const std::optional<std::string> result = transformOrReport(o, stdinName, input);
    if (!result) return Outcome::failed;
    const Outcome outcome = o.mode == Mode::test ? Outcome::ok : deliverToStdout(*result);
    if (outcome == Outcome::ok) reportProgress(o, stdinName, size(input), size(*result), "");
    return outcome;
}

bool writesCompressedToStdout(const Options& o) {
    if (o.mode != Mode::compress) return false;
    if (o.toStdout || o.files.empty()) return true;
    for (const std::string& name : o.files)
        if (name == "-") return true;
    return false;
}

}  // namespace

int runTool(const Options& options) {
    if (writesCompressedToStdout(options) && !options.force && isatty(STDOUT_FILENO)) {
        std::fputs("brovik: compressed data not written to a terminal. Use -f to force compression.\n"
                   "Try 'brovik --help' for more information.\n",
                   stderr);
        return 1;
    }
    const std::vector<std::string> names = options.files.empty() ? std::vector<std::string>{"-"} : options.files;
    int status = 0;
    for (const std::string& name : names) {
        const Outcome outcome = name == "-" ? processStdin(options) : processFile(options, name);
        if (outcome != Outcome::ok) status = 1;
        if (outcome == Outcome::stop) break;
    }
    return status;
}

}  // namespace brovik::cli
