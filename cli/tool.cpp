#include "tool.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "decode.h"
#include "files.h"
#include "header.h"
#include "reader.h"
#include "writer.h"

namespace brovik::cli {

namespace {

// ok: go on; warning: done, with a warning (exit status 2 unless something
// failed); failed: this item failed, go on with the next; stop: standard
// output is gone, so nothing further can be delivered.
enum class Outcome { ok, warning, failed, stop };

Outcome worse(Outcome a, Outcome b) { return std::max(a, b); }

constexpr const char* stdinName = "stdin";
constexpr const char* stdoutName = "standard output";

// What the tool says of a file, after "brovik: FILE: "; gzip's words where
// gzip says the same.
namespace message {
constexpr const char* unknownSuffix = "unknown suffix -- ignored";
constexpr const char* isFolder = "is a directory -- ignored";
constexpr const char* notRegular = "is not a regular file -- ignored";
constexpr const char* setUserId = "is set-user-ID on execution - ignored";
constexpr const char* setGroupId = "is set-group-ID on execution - ignored";
constexpr const char* sticky = "has the sticky bit set - file ignored";
// Read to its end, more than it held when opened; all of it is in the output.
constexpr const char* grew = "file size changed while zipping";
// Read to its end, less than it held when opened: nothing is written.
constexpr const char* shrank = "file size changed while zipping: it shrank -- not compressed";
// Its size changed after its end was read, so the output may lack bytes.
constexpr const char* changedAfterRead = "file size changed after it was read -- input kept";
constexpr const char* exists = "already exists; not overwritten";
constexpr const char* notGzip = "not in gzip format";
constexpr const char* terminalInput = "compressed data not read from a terminal. Use -f to force decompression.";
std::string hasSuffix(const std::string& suffix) { return "already has " + suffix + " suffix -- unchanged"; }
std::string otherLinks(nlink_t links) {
    const nlink_t others = links - 1;
    return "has " + std::to_string(others) + " other link" + (others == 1 ? "" : "s") + " -- file ignored";
}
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

// A warning: said unless -q, and the exit status is 2 unless something failed.
Outcome warn(const Options& o, const std::string& name, const std::string& text) {
    if (!o.quiet) report(name, text);
    return Outcome::warning;
}

// The sizes of one file's work, for -v: what was read and written, and the
// header and trailer bytes among the compressed ones, which gzip leaves out
// of the ratio.
struct Sizes {
    int64_t in = 0;
    int64_t out = 0;
    int64_t overhead = 0;
};

// gzip's ratio: the share of the uncompressed size that the compressed data
// (without its header and trailer) saves.
std::string ratio(int64_t compressed, int64_t uncompressed) {
    const double saved = uncompressed == 0 ? 0.0 : 100.0 * double(uncompressed - compressed) / double(uncompressed);
    char text[32];
    std::snprintf(text, sizeof text, "%5.1f%%", saved);
    return text;
}

// The -v line, in gzip's form: "a.txt:\t 58.7% -- replaced with a.txt.gz";
// for standard input gzip gives no name, and no line at all when decompressing.
void reportProgress(const Options& o, const std::string& name, const Sizes& sizes, const std::string& written) {
    if (!o.verbose) return;
    const bool fromStdin = name == stdinName;
    std::string line = fromStdin ? "" : name + ":\t";
    if (o.mode == Mode::test) {
        line += " OK";
    } else {
        if (fromStdin && o.mode == Mode::decompress) return;
        const bool compressing = o.mode == Mode::compress;
        const int64_t compressed = (compressing ? sizes.out : sizes.in) - sizes.overhead;
        line += ratio(compressed, compressing ? sizes.in : sizes.out);
        if (!fromStdin) line += (o.keep ? " -- created " : " -- replaced with ") + written;
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
}

// Header and trailer bytes of the container, left out of the -v ratio.
int64_t containerOverhead(CompressedDataFormat format, int64_t gzipHeaderSize) {
    constexpr int64_t gzipTrailerSize = 8;
    constexpr int64_t zlibHeaderAndTrailerSize = 2 + 4;
    if (format == dfGzip) return gzipHeaderSize + gzipTrailerSize;
    if (format == dfZlib) return zlibHeaderAndTrailerSize;
    return 0;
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
    bool direct = false;  // written by the caller, with no thread
    // Writes standard output on a thread of its own where writes may wait.
    std::unique_ptr<BackgroundWriter> writer;
};

// Whether writes to `fd` may wait for a reader, as on a pipe, a socket or a
// terminal: there a thread of its own writes. A regular file takes the bytes
// into the page cache at once (through a thread it measured two to four
// times the system time), and /dev/null drops them.
bool writesMayWait(int fd) {
    struct stat output {};
    struct stat null {};
    if (fstat(fd, &output) != 0 || S_ISREG(output.st_mode)) return false;
    return !(S_ISCHR(output.st_mode) && stat("/dev/null", &null) == 0 && output.st_rdev == null.st_rdev);
}

void put(Target& target, std::string_view data) {
    target.written += static_cast<int64_t>(data.size());
    if (target.kind == Target::nowhere) return;
    if (!target.writer && !target.direct)
        target.direct = target.kind == Target::newFile || !writesMayWait(STDOUT_FILENO);
    if (target.direct) {
        const int error = target.kind == Target::newFile ? target.file.write(data) : writeAll(STDOUT_FILENO, data);
        if (error != 0) throw WriteFailure{error};
        return;
    }
    if (!target.writer)
        target.writer = std::make_unique<BackgroundWriter>(
            [](std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); });
    if (int error = target.writer->put(data)) throw WriteFailure{error};
}

// Waits until everything put is written. A failed write is raised here,
// before whatever the work itself ended with, as when each piece was
// written before the next was made.
void settle(Target& target) {
    if (!target.writer) return;
    if (int error = target.writer->finish()) throw WriteFailure{error};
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

// A file that held fewer bytes at its end than when it was opened: what was
// read is not the file, so nothing of it is kept.
struct InputShrank {};

// The threads to compress or decompress with: -p's, or every hardware
// thread, as many as an address-space limit (ulimit -v) leaves room for at
// 48 MiB each: two chunks' buffers (or a run of members) and a thread's
// stack take about 32, and the rest is room for the allocator's
// fragmentation, which varies with the threads' timing.
int workThreads(const Options& o) {
    constexpr rlim_t addressSpacePerThread = rlim_t{48} << 20;
    if (o.threads != 0) return o.threads;
    const unsigned every = std::max(1u, std::thread::hardware_concurrency());
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return static_cast<int>(every);
    const auto room = static_cast<unsigned>(std::max<rlim_t>(1, limit.rlim_cur / addressSpacePerThread));
    return static_cast<int>(std::min(every, room));
}

// Compresses `head` and the rest of `input` until its end, the next piece
// read while one is compressed.
void compressPieces(Compressor& compressor, InputFile& input, std::string& head, CompressedOutput& out) {
    if (head.empty()) return;
    ReadAhead ahead(input, inputPieceSize);
    std::string packed;
    for (std::string& piece = head; !piece.empty();) {
        // Into a named temporary file an interrupt waits; the work stops here
        // and the file is removed before the signal acts.
        if (terminationPending()) throw WriteFailure{EINTR};
        compressor.write(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int64_t>(piece.size()), packed);
        putCompressed(out, packed);
        packed.clear();
        if (int error = ahead.next(piece)) throw ReadFailure{error};
    }
}

// Compresses `head` and the rest of `input` until its end. The trailer is
// written only when the input was read whole.
void compressInto(const Options& o, InputFile& input, std::string& head, CompressedOutput& out) {
    // Levels above 9 are the options' near-optimal ones.
    const bool optimal = o.level > levelBest;
    Compressor compressor(optimal ? levelBest : o.level, o.format.value_or(dfGzip),
                          CompressOptions{.threads = workThreads(o), .optimalLevel = optimal ? o.level : 0});
    compressPieces(compressor, input, head, out);
    if (input.bytesRead() < input.sizeAtOpen()) throw InputShrank{};
    std::string packed;
    compressor.finish(packed);
    putCompressed(out, packed);
}

// Growth while the file was read is in the output, and said, as gzip says it.
void reportGrowth(const std::string& name, const InputFile& input) {
    if (input.sizeAtOpen() >= 0 && input.bytesRead() > input.sizeAtOpen()) report(name, message::grew);
}

// What one file's work produced besides its bytes.
struct Work {
    Outcome outcome = Outcome::failed;
    int64_t overhead = 0;  // container bytes among the compressed ones
};

// Compresses or decompresses `head` and the rest of `input` into `target`.
// Returns ok, warning or failed having reported why; a failed write is thrown.
Work transform(const Options& o, const std::string& name, InputFile& input, std::string& head,
               const std::string& storedAs, int64_t mtime, Target& target) {
    try {
        if (o.mode == Mode::compress) {
            CompressedOutput out = compressedOutput(o, target, storedAs, mtime);
            const auto headerSize = static_cast<int64_t>(out.header.size());
            compressInto(o, input, head, out);
            settle(target);
            reportGrowth(name, input);
            return {Outcome::ok, containerOverhead(o.format.value_or(dfGzip), headerSize)};
        }
        const ByteSink sink = [&](const uint8_t* data, int64_t len) {
            put(target, std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
        };
        const DecodeSettings settings{.format = o.format,
                                      .passThrough = o.force && o.toStdout && o.mode == Mode::decompress,
                                      .threads = workThreads(o)};
        const Decoded decoded = decodeInput(input, head, settings, sink);
        settle(target);
        const CompressedDataFormat format = o.format.value_or(decoded.headerSize > 0 ? dfGzip : dfZlib);
        const int64_t overhead = decoded.members == 0 ? 0 : containerOverhead(format, decoded.headerSize);
        if (!decoded.trailingData) return {Outcome::ok, overhead};
        return {warn(o, name, trailingGarbageWarning), overhead};
    } catch (const BrovikError& e) {
        settle(target);
        report(name, e.what());
    } catch (const TrailingStreamData& e) {
        settle(target);
        report(name, e.what());
    } catch (const StrayByte& e) {
        settle(target);
        report(name, e.what());
    } catch (const ReadFailure& failure) {
        settle(target);
        reportSystemError(name, failure.error);
    } catch (const InputShrank&) {
        settle(target);
        report(name, message::shrank);
    } catch (const std::bad_alloc&) {
        settle(target);
        report(name, std::strerror(ENOMEM));
    }
    return {};
}

// Runs `transform`, turning a failed write into the outcome: a closed pipe
// stops quietly, anything else is reported under the output's name.
Work transformAndWrite(const Options& o, const std::string& name, InputFile& input, std::string& head,
                       const std::string& storedAs, int64_t mtime, Target& target) {
    try {
        return transform(o, name, input, head, storedAs, mtime, target);
    } catch (const WriteFailure& failure) {
        if (failure.error == EPIPE) return {Outcome::stop};
        return {reportSystemError(target.kind == Target::newFile ? target.path : stdoutName, failure.error)};
    }
}

// The name of the output of a file that is written next to it; with -N on
// decompression the name stored in the header, in the same folder. Nothing,
// with the outcome in `refused`, when the file is left alone.
std::optional<std::string> outputName(const Options& o, const std::string& name, const std::string& head,
                                      Outcome& refused) {
    if (o.mode == Mode::decompress) {
        std::optional<std::string> output = uncompressedName(o, name);
        if (!output) {
            refused = warn(o, name, message::unknownSuffix);
            return std::nullopt;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
        const std::optional<MemberHeader> header = readGzipHeader(bytes, static_cast<int64_t>(head.size()));
        if (!o.restoreName || !header || !storedName(*header)) return output;
        // A stored name that is the input's own would have the output replace it.
        const std::string restored = folderPrefix(name) + *storedName(*header);
        return restored == name ? output : restored;
    }
    const std::optional<std::string> suffix = compressedSuffixOf(o, name);
    if (suffix && !o.force) {
        // gzip says so and goes on as if all was well, so `gzip *` succeeds.
        if (!o.quiet) report(name, message::hasSuffix(*suffix));
        refused = Outcome::ok;
        return std::nullopt;
    }
    return name + compressedSuffix(o);
}

// Whether a file met while recursing into a folder is one to work on: those
// that already have the suffix (or lack it, to decompress) are passed over
// without a word, as gzip does; to standard output every file is.
bool fitsRecursion(const Options& o, const std::string& name) {
    if (o.toStdout && (o.mode == Mode::compress || o.mode == Mode::decompress)) return true;
    if (o.mode == Mode::compress) return o.force || !compressedSuffixOf(o, name);
    return uncompressedName(o, name).has_value();
}

// The owner, permissions and times the output gets: the input's, and with
// -N the time stored in the header.
struct stat outputMetadata(const Options& o, const InputFile& input, const std::string& head) {
    struct stat like = input.info();
    const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
    const std::optional<MemberHeader> header = readGzipHeader(bytes, static_cast<int64_t>(head.size()));
    if (o.mode == Mode::decompress && o.restoreName && header && header->mtime != 0) {
        like.st_mtim.tv_sec = header->mtime;
        like.st_mtim.tv_nsec = 0;
    }
    return like;
}

Outcome writeFileNextToInput(const Options& o, const std::string& name, InputFile& input, std::string& head,
                             const std::string& output) {
    Target target;
    target.kind = Target::newFile;
    target.path = output;
    // Kept for the metadata: the head is consumed by the work.
    const struct stat like = outputMetadata(o, input, head);
    if (int error = target.file.create(output, o.force)) return reportSystemError(output, error);
    const Work work = transformAndWrite(o, name, input, head, baseName(name), input.info().st_mtim.tv_sec, target);
    if (work.outcome != Outcome::ok && work.outcome != Outcome::warning) return work.outcome;  // the output is dropped
    if (int error = target.file.commit(like)) {
        if (error != EEXIST) return reportSystemError(output, error);
        report(output, message::exists);
        return Outcome::warning;
    }
    // A change after the input's end was read may not be in the output: the input stays.
    if (!input.unchangedSinceRead()) return worse(work.outcome, warn(o, name, message::changedAfterRead));
    if (!o.keep && unlink(name.c_str()) != 0) return reportSystemError(name, errno);
    reportProgress(o, name, {input.bytesRead(), target.written, work.overhead}, output);
    return work.outcome;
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

// -l of one gzip file. As gzip does, the file is decoded, with nothing
// written, to check it and to give the true uncompressed size (beyond 4 GiB
// too), which for several members is the last member's, as gzip lists it
// (that is said).
Outcome listFile(const Options& o, const std::string& name, const std::string& shownName, InputFile& input,
                 std::string& head, Listing& totals) {
    if (!startsLikeGzip(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int64_t>(head.size()))) {
        report(name, message::notGzip);
        return Outcome::failed;
    }
    const std::optional<MemberHeader> header =
        readGzipHeader(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int64_t>(head.size()));
    Decoded decoded;
    try {
        decoded = decodeInput(input, head, {.format = dfGzip, .lastMemberCrc = o.verbose}, [](const uint8_t*, int64_t) {});
    } catch (const BrovikError& e) {
        report(name, e.what());
        return Outcome::failed;
    } catch (const StrayByte& e) {
        report(name, e.what());
        return Outcome::failed;
    } catch (const ReadFailure& failure) {
        return reportSystemError(name, failure.error);
    } catch (const std::bad_alloc&) {
        return reportSystemError(name, ENOMEM);
    }
    Listing listing;
    listing.compressed = input.bytesRead();
    listing.uncompressed = decoded.lastMemberSize;
    listing.overhead = decoded.members == 1 && header ? header->size + 8 : 0;
    const bool useStored = o.restoreName && header && storedName(*header);
    // As gzip: the stored time only where -N restores it, else the file's.
    const time_t when = o.restoreName && header && header->mtime != 0 ? header->mtime : input.info().st_mtim.tv_sec;
    printListingHeading(o, totals);
    printListingLine(listing, o.verbose ? verboseColumns(decoded.lastMemberCrc, when) : "",
                     useStored ? *storedName(*header) : shownName);
    if (decoded.members > 1 && !o.quiet)
        report(name, message::members(decoded.members));
    totals.compressed += listing.compressed;
    totals.uncompressed += listing.uncompressed;
    totals.overhead += listing.overhead;
    return Outcome::ok;
}

// With -d, -t or -l a name that does not exist may be the uncompressed name
// of a file that does: `gunzip a.txt` finds a.txt.gz. The suffixes tried are
// gzip's: the own one (-S's), then .gz, .z and -z.
std::vector<std::string> lookupSuffixes(const Options& o) {
    std::vector<std::string> suffixes = {compressedSuffix(o)};
    if (o.format.value_or(dfGzip) == dfGzip)
        for (const char* suffix : {".gz", ".z", "-z"}) suffixes.push_back(suffix);
    return suffixes;
}

// The file found, or the name to report as missing: with the own suffix, as gzip does.
std::string compressedFileFor(const Options& o, const std::string& name) {
    struct stat info;
    for (const std::string& suffix : lookupSuffixes(o))
        if (lstat((name + suffix).c_str(), &info) == 0) return name + suffix;
    return name + compressedSuffix(o);
}

// gzip's rules for a file that is replaced by its output: set-id files are
// never (their bits would be lost), sticky and hard-linked ones only with -f.
Outcome refusalToReplace(const Options& o, const std::string& name, const struct stat& info) {
    if (info.st_mode & S_ISUID) return warn(o, name, message::setUserId);
    if (info.st_mode & S_ISGID) return warn(o, name, message::setGroupId);
    if (o.force) return Outcome::ok;
    if (info.st_mode & S_ISVTX) return warn(o, name, message::sticky);
    if (info.st_nlink > 1) return warn(o, name, message::otherLinks(info.st_nlink));
    return Outcome::ok;
}

// Reads the first piece of an input, which holds the header that -N and -l
// use; a failure is reported.
bool readHead(const std::string& name, InputFile& input, std::string& head) {
    if (int error = input.next(head, inputPieceSize)) {
        reportSystemError(name, error);
        return false;
    }
    return true;
}

Outcome processFile(const Options& o, const std::string& given, bool named, Listing& totals) {
    std::string name = given;
    struct stat info;
    if (lstat(name.c_str(), &info) != 0) {
        const bool lookedUp = errno == ENOENT && o.mode != Mode::compress && !uncompressedName(o, name);
        if (!lookedUp) return reportSystemError(name, errno);
        name = compressedFileFor(o, name);
        if (lstat(name.c_str(), &info) != 0) return reportSystemError(name, errno);
    }
    if (S_ISDIR(info.st_mode)) return warn(o, name, message::isFolder);
    if (!named && !fitsRecursion(o, name)) return Outcome::ok;
    // A link is followed only where gzip follows it: to standard output, or
    // with -f; otherwise the output would replace the link, not its target.
    const bool followLinks = !writesFile(o) || o.force;
    if (S_ISLNK(info.st_mode) && !followLinks) return reportSystemError(name, ELOOP);
    // Checked before opening too: opening a FIFO would wait for a writer.
    if (S_ISLNK(info.st_mode) && stat(name.c_str(), &info) != 0) return reportSystemError(name, errno);
    if (writesFile(o) && !S_ISREG(info.st_mode)) return warn(o, name, message::notRegular);
    InputFile input;
    if (int error = input.open(name, followLinks)) return reportSystemError(name, error);
    if (writesFile(o)) {
        // The name may have been replaced since it was checked.
        if (!S_ISREG(input.info().st_mode)) return warn(o, name, message::notRegular);
        const Outcome refusal = refusalToReplace(o, name, input.info());
        if (refusal != Outcome::ok) return refusal;
    }
    std::string head;
    if (!readHead(name, input, head)) return Outcome::failed;
    if (o.mode == Mode::list) return listFile(o, name, uncompressedName(o, name).value_or(name), input, head, totals);
    if (writesFile(o)) {
        Outcome refused = Outcome::failed;
        const std::optional<std::string> output = outputName(o, name, head, refused);
        if (!output) return refused;
        if (!o.force && lstat(output->c_str(), &info) == 0) {
            // gzip says this even with -q.
            report(*output, message::exists);
            return Outcome::warning;
        }
        return writeFileNextToInput(o, name, input, head, *output);
    }
    Target target;
    target.kind = o.mode == Mode::test ? Target::nowhere : Target::standardOutput;
    const Work work =
        transformAndWrite(o, name, input, head, baseName(name), input.info().st_mtim.tv_sec, target);
    if (work.outcome == Outcome::ok)
        reportProgress(o, name, {input.bytesRead(), target.written, work.overhead}, "stdout");
    return work.outcome;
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
    InputFile input;
    if (int error = input.adopt(STDIN_FILENO)) return reportSystemError(stdinName, error);
    std::string head;
    if (!readHead(stdinName, input, head)) return Outcome::failed;
    if (o.mode == Mode::list) return listFile(o, stdinName, "stdout", input, head, totals);
    // gzip stores the time of standard input when it is a file, and no name.
    const int64_t mtime = S_ISREG(input.info().st_mode) ? input.info().st_mtim.tv_sec : 0;
    Target target;
    target.kind = o.mode == Mode::test ? Target::nowhere : Target::standardOutput;
    const Work work = transformAndWrite(o, stdinName, input, head, "", mtime, target);
    if (work.outcome == Outcome::ok)
        reportProgress(o, stdinName, {input.bytesRead(), target.written, work.overhead}, "");
    return work.outcome;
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
