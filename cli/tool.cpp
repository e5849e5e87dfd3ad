#include "tool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.h"
#include "files.h"
#include "header.h"

namespace brovik::cli {

namespace {

// ok: go on; warning: done, with a warning (exit status 2 unless something
// failed); failed: this item failed, go on with the next; stop: standard
// output is gone, so nothing further can be delivered.
enum class Outcome { ok, warning, failed, stop };

constexpr const char* stdinName = "stdin";
constexpr const char* stdoutName = "standard output";

// What the tool says of a file, after "brovik: FILE: "; gzip's words where
// gzip says the same.
namespace message {
constexpr const char* unknownSuffix = "unknown suffix -- ignored";
constexpr const char* isFolder = "is a directory -- ignored";
constexpr const char* notRegular = "is not a regular file -- ignored";
constexpr const char* exists = "already exists; not overwritten";
constexpr const char* notGzip = "not in gzip format";
// Every member was decoded and bytes other than zeros follow them.
constexpr const char* trailingGarbage = "decompression OK, trailing garbage ignored";
constexpr const char* terminalInput = "compressed data not read from a terminal. Use -f to force decompression.";
std::string hasSuffix(const std::string& suffix) { return "already has " + suffix + " suffix -- unchanged"; }
std::string members(int64_t count) {
    return std::to_string(count) + " members: the uncompressed size is the last member's only, as gzip lists it";
}
}  // namespace message

void report(const std::string& name, const std::string& text) {
    const std::string line = "brovik: " + name + ": " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

Outcome reportSystemError(const std::string& name, int error) {
    report(name, std::strerror(error));
    return Outcome::failed;
}

// A failed write, thrown from the sinks to end the file's work; `error` is
// the errno value.
struct WriteFailure {
    int error;
};

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string suffixOf(CompressedDataFormat format) {
    if (format == dfZlib) return ".zz";
    if (format == dfDeflate) return ".deflate";
    return ".gz";
}

std::string compressedSuffix(const Options& o) {
    return o.suffix.empty() ? suffixOf(o.format.value_or(dfGzip)) : o.suffix;
}

// A suffix of compressed files and what replaces it in the name of the
// decompressed file.
struct Suffix {
    std::string compressed;
    std::string replacement;
};

// The suffixes tried in turn when decompressing: -S's first, then those of
// the format (gzip's are the ones gzip knows, except the .Z of compress).
std::vector<Suffix> acceptedSuffixes(const Options& o) {
    std::vector<Suffix> suffixes;
    if (!o.suffix.empty()) suffixes.push_back({o.suffix, ""});
    if (o.format == dfZlib || o.format == dfDeflate) {
        suffixes.push_back({suffixOf(*o.format), ""});
        return suffixes;
    }
    for (const char* gzipSuffix : {".gz", "-gz", ".z", "-z", "_z"}) suffixes.push_back({gzipSuffix, ""});
    suffixes.push_back({".tgz", ".tar"});
    suffixes.push_back({".taz", ".tar"});
    if (!o.format) suffixes.push_back({".zz", ""});
    return suffixes;
}

// The name with its suffix replaced, or nothing when no accepted suffix ends
// the name or nothing would be left of it.
std::optional<std::string> uncompressedName(const Options& o, const std::string& name) {
    for (const Suffix& suffix : acceptedSuffixes(o))
        if (endsWith(name, suffix.compressed) && baseName(name).size() > suffix.compressed.size())
            return name.substr(0, name.size() - suffix.compressed.size()) + suffix.replacement;
    return std::nullopt;
}

// The suffix of compressed files that `name` already has, if any.
std::optional<std::string> compressedSuffixOf(const Options& o, const std::string& name) {
    const std::string own = compressedSuffix(o);
    if (endsWith(name, own)) return own;
    if (!o.suffix.empty()) return std::nullopt;
    for (const Suffix& suffix : acceptedSuffixes(o))
        if (endsWith(name, suffix.compressed)) return suffix.compressed;
    return std::nullopt;
}

// The name stored in a gzip header, reduced to a plain name in the folder
// of the input: a stored path never leads the output elsewhere.
std::optional<std::string> storedName(const MemberHeader& header) {
    const std::string name = baseName(header.name);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::string ratio(int64_t compressed, int64_t uncompressed) {
    const double saved = uncompressed == 0 ? 0.0 : 100.0 * (1.0 - double(compressed) / double(uncompressed));
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", saved);
    return text;
}

// The sizes of one file's work, for -v.
struct Sizes {
    int64_t in = 0;
    int64_t out = 0;
};

void reportProgress(const Options& o, const std::string& name, const Sizes& sizes, const std::string& written) {
    if (!o.verbose) return;
    if (o.mode == Mode::test) {
        report(name, "OK");
        return;
    }
    const bool compressing = o.mode == Mode::compress;
    std::string line = compressing ? ratio(sizes.out, sizes.in) : ratio(sizes.in, sizes.out);
    if (!written.empty()) line += (o.keep ? " -- created " : " -- replaced with ") + written;
    report(name, line);
}

// Where the result of a file goes: nowhere (-t), standard output (-c) or a
// new file next to it.
bool writesFile(const Options& o) { return o.mode != Mode::test && o.mode != Mode::list && !o.toStdout; }

// Where one file's result goes while it is produced.
struct Target {
    enum Kind { nowhere, standardOutput, newFile } kind = nowhere;
    OutputFile file;
    std::string path;  // of a file
    int64_t written = 0;
};

void put(Target& target, std::string_view data) {
    target.written += static_cast<int64_t>(data.size());
    int error = 0;
    if (target.kind == Target::standardOutput) error = writeAll(STDOUT_FILENO, data);
    if (target.kind == Target::newFile) error = target.file.write(data);
    if (error != 0) throw WriteFailure{error};
}

// Compressed bytes on their way to the target. The library's gzip output
// starts with its fixed 10-byte header; those bytes give way to the tool's
// own header with the file's name and time (none with -n). Output that comes
// in pieces, as from a streaming compressor, is handled the same.
struct CompressedOutput {
    Target& target;
    std::string header;          // the tool's gzip header, written before the first byte kept
    int64_t headerLeft = 0;      // bytes of the library's header still to drop
};

CompressedOutput compressedOutput(const Options& o, Target& target, const std::string& name, int64_t mtime) {
    if (o.format.value_or(dfGzip) != dfGzip) return {target, "", 0};
    return {target, o.storeName ? gzipHeader(name, mtime) : gzipHeader("", 0), fixedHeaderSize};
}

void putCompressed(CompressedOutput& out, std::string_view bytes) {
    const auto dropped = static_cast<size_t>(std::min<int64_t>(out.headerLeft, static_cast<int64_t>(bytes.size())));
    bytes.remove_prefix(dropped);
    out.headerLeft -= static_cast<int64_t>(dropped);
    if (out.headerLeft > 0) return;
    if (!out.header.empty()) put(out.target, out.header);
    out.header.clear();
    if (!bytes.empty()) put(out.target, bytes);
}

// The input goes to the compressor in pieces of this size, so that its
// threads start on the first chunks at once and the output leaves as it is
// done; the input itself is mapped, not copied.
constexpr int64_t compressPieceSize = 1 << 20;

void compressInto(const Options& o, const InputBytes& input, CompressedOutput& out) {
    // Levels above 9 are the options' near-optimal ones.
    const bool optimal = o.level > levelBest;
    Compressor compressor(optimal ? levelBest : o.level, o.format.value_or(dfGzip),
                          CompressOptions{.threads = o.threads, .optimalLevel = optimal ? o.level : 0});
    std::string piece;
    for (int64_t at = 0; at < input.size(); at += compressPieceSize) {
        // Into a named temporary file an interrupt waits; the work stops here
        // and the file is removed before the signal acts.
        if (terminationPending()) throw WriteFailure{EINTR};
        compressor.write(input.data() + at, std::min(compressPieceSize, input.size() - at), piece);
        putCompressed(out, piece);
        piece.clear();
    }
    compressor.finish(piece);
    putCompressed(out, piece);
}

// Compresses or decompresses `input` into `target`. Returns ok, warning or
// failed having reported why; a failed write is thrown.
Outcome transform(const Options& o, const std::string& name, const InputBytes& input, const std::string& storedAs,
                  int64_t mtime, Target& target) {
    try {
        if (o.mode == Mode::compress) {
            CompressedOutput out = compressedOutput(o, target, storedAs, mtime);
            compressInto(o, input, out);
            return Outcome::ok;
        }
        const ByteSink sink = [&](const uint8_t* data, int64_t len) {
            put(target, std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
        };
        const bool passThrough = o.force && o.toStdout && o.mode == Mode::decompress;
        const Decoded decoded = decodeData(input.data(), input.size(), o.format, sink, passThrough);
        if (!decoded.trailingData) return Outcome::ok;
        if (!o.quiet) report(name, message::trailingGarbage);
        return Outcome::warning;
    } catch (const BrovikError& e) {
        report(name, e.what());
    } catch (const TrailingStreamData& e) {
        report(name, e.what());
    } catch (const std::bad_alloc&) {
        report(name, std::strerror(ENOMEM));
    }
    return Outcome::failed;
}

// Runs `transform`, turning a failed write into the outcome: a closed pipe
// stops quietly, anything else is reported under the output's name.
Outcome transformAndWrite(const Options& o, const std::string& name, const InputBytes& input,
                          const std::string& storedAs, int64_t mtime, Target& target) {
    try {
        return transform(o, name, input, storedAs, mtime, target);
    } catch (const WriteFailure& failure) {
        if (failure.error == EPIPE) return Outcome::stop;
        return reportSystemError(target.kind == Target::newFile ? target.path : stdoutName, failure.error);
    }
}

// Reports why `name` is left alone; the planned output is then nothing.
std::optional<std::string> refuse(const std::string& name, const std::string& text) {
    report(name, text);
    return std::nullopt;
}

// The name of the output of a file that is written next to it; with -N on
// decompression the name stored in the header, in the same folder.
std::optional<std::string> outputName(const Options& o, const std::string& name, const InputBytes& input) {
    if (o.mode == Mode::decompress) {
        std::optional<std::string> output = uncompressedName(o, name);
        if (!output) return refuse(name, message::unknownSuffix);
        const std::optional<MemberHeader> header = readGzipHeader(input.data(), input.size());
        if (!o.restoreName || !header || !storedName(*header)) return output;
        // A stored name that is the input's own would have the output replace it.
        const std::string restored = folderPrefix(name) + *storedName(*header);
        return restored == name ? output : restored;
    }
    const std::optional<std::string> suffix = compressedSuffixOf(o, name);
    if (suffix && !o.force) return refuse(name, message::hasSuffix(*suffix));
    return name + compressedSuffix(o);
}

// Whether a file met while recursing into a folder is one to work on: those
// that already have the suffix (or lack it, to decompress) are passed over
// without a word, as gzip does.
bool fitsRecursion(const Options& o, const std::string& name) {
    if (o.mode == Mode::compress) return o.force || !compressedSuffixOf(o, name);
    if (o.mode == Mode::decompress) return uncompressedName(o, name).has_value();
    return true;
}

// The owner, permissions and times the output gets: the input's, and with
// -N the time stored in the header.
struct stat outputMetadata(const Options& o, const InputBytes& input) {
    struct stat like = input.info();
    const std::optional<MemberHeader> header = readGzipHeader(input.data(), input.size());
    if (o.mode == Mode::decompress && o.restoreName && header && header->mtime != 0) {
        like.st_mtim.tv_sec = header->mtime;
        like.st_mtim.tv_nsec = 0;
    }
    return like;
}

Outcome writeFileNextToInput(const Options& o, const std::string& name, const InputBytes& input,
                             const std::string& output) {
    Target target;
    target.kind = Target::newFile;
    target.path = output;
    if (int error = target.file.create(output, o.force)) return reportSystemError(output, error);
    const Outcome outcome = transformAndWrite(o, name, input, baseName(name), input.info().st_mtim.tv_sec, target);
    if (outcome != Outcome::ok && outcome != Outcome::warning) return outcome;  // the output is dropped
    if (int error = target.file.commit(outputMetadata(o, input))) {
        if (error != EEXIST) return reportSystemError(output, error);
        report(output, message::exists);
        return Outcome::failed;
    }
    if (!o.keep && unlink(name.c_str()) != 0) return reportSystemError(name, errno);
    reportProgress(o, name, {input.size(), target.written}, output);
    return outcome;
}

// The sizes gzip -l gives, and the totals of several files.
struct Listing {
    int64_t compressed = 0;
    int64_t uncompressed = 0;
    int64_t overhead = 0;  // header and trailer bytes, left out of the ratio
    int files = 0;
};

// With -v each line starts with the method, the CRC and the time, as gzip's.
constexpr const char* verboseHeading = "method  crc     date  time  ";
constexpr int verboseColumnsWidth = 28;  // "defla 1234abcd Mar  4 05:06 "

void printListingLine(const Listing& l, const std::string& columns, const std::string& name) {
    const int64_t uncompressed = l.uncompressed;
    const int64_t saved = uncompressed - (l.compressed - l.overhead);
    const double percent = uncompressed == 0 ? 0.0 : 100.0 * double(saved) / double(uncompressed);
    std::printf("%s%19lld %19lld %5.1f%% %s\n", columns.c_str(), static_cast<long long>(l.compressed),
                static_cast<long long>(uncompressed), percent, name.c_str());
}

void printListingHeading(const Options& o, Listing& totals) {
    if (totals.files++ == 0 && !o.quiet)
        std::printf("%s         compressed        uncompressed  ratio uncompressed_name\n",
                    o.verbose ? verboseHeading : "");
}

// The verbose columns of a file: the last member's CRC, and the stored time
// or, when none is stored, the file's.
std::string verboseColumns(uint32_t crc, time_t when) {
    char date[32];
    struct tm local {};
    localtime_r(&when, &local);
    std::strftime(date, sizeof date, "%b %e %H:%M", &local);
    char columns[64];
    std::snprintf(columns, sizeof columns, "defla %08x %s ", crc, date);
    return columns;
}

// -l of one gzip file. The uncompressed size is the trailer's last field,
// the last member's size modulo 2^32, as gzip lists it; for several members
// that is not the whole size, which is said (the members are decoded, with
// nothing written, to count them and to check the file).
Outcome listFile(const Options& o, const std::string& name, const std::string& shownName, const InputBytes& input,
                 Listing& totals) {
    if (!startsLikeGzip(input.data(), input.size())) {
        report(name, message::notGzip);
        return Outcome::failed;
    }
    Decoded decoded;
    try {
        decoded = decodeData(input.data(), input.size(), dfGzip, [](const uint8_t*, int64_t) {}, false);
    } catch (const BrovikError& e) {
        report(name, e.what());
        return Outcome::failed;
    } catch (const std::bad_alloc&) {
        return reportSystemError(name, ENOMEM);
    }
    const std::optional<MemberHeader> header = readGzipHeader(input.data(), input.size());
    const auto field = [&](int64_t fromEnd) {
        const uint8_t* p = input.data() + input.size() - fromEnd;
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    Listing listing;
    listing.compressed = input.size();
    listing.uncompressed = field(4);
    listing.overhead = decoded.members == 1 && header ? header->size + 8 : 0;
    const bool useStored = o.restoreName && header && storedName(*header);
    const time_t when = header && header->mtime != 0 ? header->mtime : input.info().st_mtim.tv_sec;
    printListingHeading(o, totals);
    printListingLine(listing, o.verbose ? verboseColumns(field(8), when) : "",
                     useStored ? *storedName(*header) : shownName);
    if (decoded.members > 1 && !o.quiet)
        report(name, message::members(decoded.members));
    totals.compressed += listing.compressed;
    totals.uncompressed += listing.uncompressed;
    totals.overhead += listing.overhead;
    return Outcome::ok;
}

Outcome processFile(const Options& o, const std::string& name, bool named, Listing& totals) {
    struct stat info;
    if (lstat(name.c_str(), &info) != 0) return reportSystemError(name, errno);
    if (S_ISDIR(info.st_mode)) {
        report(name, message::isFolder);
        return Outcome::failed;
    }
    if (!named && !fitsRecursion(o, name)) return Outcome::ok;
    if (writesFile(o) && !S_ISREG(info.st_mode)) {
        report(name, message::notRegular);
        return Outcome::failed;
    }
    InputBytes input;
    if (int error = input.open(name)) return reportSystemError(name, error);
    // The name may have been replaced since it was checked.
    if (writesFile(o) && !S_ISREG(input.info().st_mode)) {
        report(name, message::notRegular);
        return Outcome::failed;
    }
    if (o.mode == Mode::list) return listFile(o, name, uncompressedName(o, name).value_or(name), input, totals);
    if (writesFile(o)) {
        const std::optional<std::string> output = outputName(o, name, input);
        if (!output) return Outcome::failed;
        if (!o.force && lstat(output->c_str(), &info) == 0) {
            report(*output, message::exists);
            return Outcome::failed;
        }
        return writeFileNextToInput(o, name, input, *output);
    }
    Target target;
    target.kind = o.mode == Mode::test ? Target::nowhere : Target::standardOutput;
    const Outcome outcome = transformAndWrite(o, name, input, baseName(name), input.info().st_mtim.tv_sec, target);
    if (outcome == Outcome::ok) reportProgress(o, name, {input.size(), target.written}, "");
    return outcome;
}

// The entries of a folder, sorted so that the order of work is the same on
// every system.
int folderEntries(const std::string& folder, std::vector<std::string>& names) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return errno;
    while (const dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(entryName);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return 0;
}

Outcome worse(Outcome a, Outcome b) { return std::max(a, b); }

// A file, or with -r a folder and everything in it (symbolic links to
// folders are not followed).
Outcome processPath(const Options& o, const std::string& name, bool named, Listing& totals) {
    struct stat info;
    if (!o.recursive || lstat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return processFile(o, name, named, totals);
    std::vector<std::string> entries;
    if (int error = folderEntries(name, entries)) return reportSystemError(name, error);
    Outcome outcome = Outcome::ok;
    const std::string prefix = endsWith(name, "/") ? name : name + "/";
    for (const std::string& entry : entries) {
        outcome = worse(outcome, processPath(o, prefix + entry, false, totals));
        if (outcome == Outcome::stop) break;
    }
    return outcome;
}

Outcome processStdin(const Options& o, Listing& totals) {
    if (o.mode != Mode::compress && !o.force && isatty(STDIN_FILENO)) {
        report(stdinName, message::terminalInput);
        return Outcome::failed;
    }
    InputBytes input;
    if (int error = input.read(STDIN_FILENO)) return reportSystemError(stdinName, error);
    if (o.mode == Mode::list) return listFile(o, stdinName, "stdout", input, totals);
    // gzip stores the time of standard input when it is a file, and no name.
    const int64_t mtime = S_ISREG(input.info().st_mode) ? input.info().st_mtim.tv_sec : 0;
    Target target;
    target.kind = o.mode == Mode::test ? Target::nowhere : Target::standardOutput;
    const Outcome outcome = transformAndWrite(o, stdinName, input, "", mtime, target);
    if (outcome == Outcome::ok) reportProgress(o, stdinName, {input.size(), target.written}, "");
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
    Outcome outcome = Outcome::ok;
    Listing totals;
    for (const std::string& name : names) {
        outcome = worse(outcome, name == "-" ? processStdin(options, totals) : processPath(options, name, true, totals));
        if (outcome == Outcome::stop) break;
    }
    if (options.mode == Mode::list && totals.files > 1 && !options.quiet) printListingLine(totals, std::string(options.verbose ? verboseColumnsWidth : 0, ' '), "(totals)");
    if (outcome == Outcome::warning) return 2;
    return outcome == Outcome::ok ? 0 : 1;
}

}  // namespace brovik::cli
