// brovik-mpi: one file compressed or decompressed by every rank of an MPI
// job, to exactly the bytes `brovik -c -n -LEVEL` (and `brovik -dc`) writes.
//
//   mpirun -np N brovik-mpi [-1..-9] [-p THREADS] IN OUT
//   mpirun -np N brovik-mpi -d [--format=gzip|zlib|deflate] IN OUT
//
// Each rank reads its share of whole chunks with MPI-IO and compresses it as
// a part; an exclusive scan of the parts' bit runs places each part, the
// bytes two parts share are ORed on rank 0, and rank 0 writes the header and
// the trailer. OUT is written under a temporary name that rank 0 renames at
// the end; any failure stops every rank with one message and removes it.
#include <fcntl.h>
#include <malloc.h>
#include <mpi.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "brovik.h"
#include "decode.h"
#include "files.h"
#include "header.h"

namespace {

using namespace brovik;

constexpr const char* program = "brovik-mpi";
// MPI counts are ints: big buffers go in pieces.
constexpr int64_t ioPiece = int64_t{1} << 30;
// Output goes to the file in pieces of this size: larger writes make the
// kernel take the page cache's pages in large blocks, which here come
// fresh and cost more than the copy (4 MiB pieces took twice the system
// time of 256 KiB ones).
constexpr int64_t writePiece = int64_t{256} << 10;

struct Options {
    int64_t level = levelDefault;
    int threads = 1;
    bool decompress = false;
    bool verbose = false;  // rank 0 says how the work was shared
    std::optional<CompressedDataFormat> format;
    std::string in;
    std::string out;
};

// A failure on this rank: what every rank stops with when it is the first.
struct Failure {
    std::string message;
};

std::optional<CompressedDataFormat> formatNamed(const std::string& name) {
    if (name == "gzip") return dfGzip;
    if (name == "zlib") return dfZlib;
    if (name == "deflate") return dfDeflate;
    return std::nullopt;
}

Options parseArguments(int argc, char** argv) {
    Options o;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() == 2 && a[0] == '-' && a[1] >= '1' && a[1] <= '9') {
            o.level = a[1] - '0';
        } else if (a == "-d") {
            o.decompress = true;
        } else if (a == "-v") {
            o.verbose = true;
        } else if (a == "-p" && i + 1 < argc) {
            o.threads = std::atoi(argv[++i]);
            if (o.threads < 1) throw Failure{"invalid thread count '" + std::string(argv[i]) + "'"};
        } else if (a.rfind("--format=", 0) == 0) {
            o.format = formatNamed(a.substr(9));
            if (!o.format) throw Failure{"invalid format '" + a.substr(9) + "' (gzip, zlib or deflate)"};
        } else if (!a.empty() && a[0] == '-') {
            throw Failure{"unknown option '" + a + "'"};
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2)
        throw Failure{"usage: mpirun -np N brovik-mpi [-1..-9] [-p THREADS] [-d [--format=FORMAT]] [-v] IN OUT"};
    o.in = files[0];
    o.out = files[1];
    return o;
}

// The name MPI-IO opens: Open MPI's I/O layer fails on a bare one-letter
// relative name, so a relative one goes with "./" in front.
std::string mpiPath(const std::string& path) {
    return path.empty() || path[0] == '/' || path.rfind("./", 0) == 0 ? path : "./" + path;
}

int rankOf(MPI_Comm comm) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    return rank;
}

int ranksOf(MPI_Comm comm) {
    int size = 0;
    MPI_Comm_size(comm, &size);
    return size;
}

// Waits for `request` giving the core up between looks: a rank that waits
// while others decode would spin on a core they need where the ranks
// outnumber the cores. The pauses grow, so that a long wait (a stream
// decoded slice after slice) wakes the rank a few thousand times a second
// rather than twenty thousand, and a short one is seen at once.
void waitGently(MPI_Request& request) {
    constexpr useconds_t firstPause = 50;
    constexpr useconds_t longestPause = 400;
    for (useconds_t pause = firstPause;; pause = std::min(longestPause, 2 * pause)) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return;
        usleep(pause);
    }
}

// Whether any rank failed, and then the message of the lowest one that did,
// the same on every rank.
std::string agreedFailure(MPI_Comm comm, const std::string& mine, bool failed) {
    int first = failed ? rankOf(comm) : INT_MAX;
    MPI_Request request;
    MPI_Iallreduce(MPI_IN_PLACE, &first, 1, MPI_INT, MPI_MIN, comm, &request);
    waitGently(request);
    if (first == INT_MAX) return {};
    std::string message = mine;
    int length = static_cast<int>(message.size());
    MPI_Bcast(&length, 1, MPI_INT, first, comm);
    message.resize(static_cast<size_t>(length));
    MPI_Bcast(message.data(), length, MPI_CHAR, first, comm);
    return message;
}

// Runs `step` on every rank; true when every rank got through it, else
// every rank has `message`, the first failing rank's.
template <class Step>
bool everyRank(MPI_Comm comm, std::string& message, Step step) {
    std::string mine;
    bool failed = true;
    try {
        step();
        failed = false;
    } catch (const Failure& f) {
        mine = f.message;
    } catch (const BrovikError& e) {
        mine = e.what();
    } catch (const std::bad_alloc&) {
        mine = "Out of memory";
    } catch (const std::exception& e) {
        mine = e.what();
    } catch (const cli::ReadFailure& f) {
        mine = std::strerror(f.error);
    }
    message = agreedFailure(comm, mine, failed);
    return message.empty();
}

std::string mpiErrorText(int code) {
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(code, text, &length);
    return std::string(text, static_cast<size_t>(length));
}

void check(int code, const std::string& what) {
    if (code != MPI_SUCCESS) throw Failure{what + ": " + mpiErrorText(code)};
}

void readAt(MPI_File file, int64_t offset, char* data, int64_t len, const std::string& name) {
    for (int64_t done = 0; done < len;) {
        const int count = static_cast<int>(std::min(ioPiece, len - done));
        MPI_Status status;
        check(MPI_File_read_at(file, offset + done, data + done, count, MPI_BYTE, &status), name);
        int got = 0;
        MPI_Get_count(&status, MPI_BYTE, &got);
        if (got <= 0) throw Failure{name + ": file shrank while read"};
        done += got;
    }
}

void writeAt(MPI_File file, int64_t offset, const char* data, int64_t len, const std::string& name) {
    for (int64_t done = 0; done < len;) {
        const int count = static_cast<int>(std::min(writePiece, len - done));
        MPI_Status status;
        check(MPI_File_write_at(file, offset + done, data + done, count, MPI_BYTE, &status), name);
        done += count;
    }
}

// The temporary name rank 0 removes when a signal (mpirun ending the job
// after a rank died) stops it: fixed room, so the handler allocates nothing.
char pendingOutput[4096];

void removePendingOutput(int signal) {
    if (pendingOutput[0] != '\0') unlink(pendingOutput);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The output under a name beside OUT, chosen by rank 0 and known to all.
std::string temporaryName(MPI_Comm comm, const std::string& out) {
    std::string name = out + ".brovik-mpi-" + std::to_string(getpid()) + ".tmp";
    int length = static_cast<int>(name.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, comm);
    name.resize(static_cast<size_t>(length));
    MPI_Bcast(name.data(), length, MPI_CHAR, 0, comm);
    return name;
}

// The input in runs of whole chunks, each compressed as a part by the rank
// that claims it: a rank whose core is shared, or whose runs code slowly,
// takes fewer, so that the ranks end together (a fixed share each left the
// job waiting for the slowest). Runs are of at least a few chunks, and few
// enough that every rank holds every run's bit lengths.
struct Runs {
    int64_t size = 0;
    int64_t runBytes = 0;
    int64_t count = 1;
};

Runs runsOf(int64_t size, int64_t level, int ranks) {
    constexpr int64_t fewestChunks = 4;
    constexpr int64_t runsPerRank = 16;
    const int64_t chunk = partChunkSizeOf(level);
    const int64_t chunks = std::max<int64_t>(1, (size + chunk - 1) / chunk);
    const int64_t most = ranks * runsPerRank;
    const int64_t perRun = std::max(fewestChunks, (chunks + most - 1) / most);
    return {size, perRun * chunk, (chunks + perRun - 1) / perRun};
}

// Run `index`'s bytes of the input; the empty input is one run, the final
// block.
struct Share {
    int64_t start = 0;
    int64_t length = 0;
    bool last = false;
};

Share shareOf(const Runs& runs, int64_t index) {
    const int64_t start = std::min(runs.size, index * runs.runBytes);
    return {start, std::min(runs.size, start + runs.runBytes) - start, index == runs.count - 1};
}

// The next unclaimed run's index, handed out by a counter on rank 0 that
// the ranks add to with one-sided atomics, so that rank 0 need not answer.
struct RunCounter {
    MPI_Win window = MPI_WIN_NULL;
};

RunCounter openRunCounter(MPI_Comm comm) {
    RunCounter counter;
    int64_t* value = nullptr;
    const MPI_Aint size = rankOf(comm) == 0 ? sizeof(int64_t) : 0;
    MPI_Win_allocate(size, sizeof(int64_t), MPI_INFO_NULL, comm, &value, &counter.window);
    MPI_Win_lock_all(0, counter.window);
    if (rankOf(comm) == 0) *value = 0;
    MPI_Win_sync(counter.window);
    MPI_Barrier(comm);
    return counter;
}

int64_t claimRun(RunCounter& counter) {
    const int64_t one = 1;
    int64_t claimed = 0;
    MPI_Fetch_and_op(&one, &claimed, MPI_INT64_T, 0, 0, MPI_SUM, counter.window);
    MPI_Win_flush(0, counter.window);
    return claimed;
}

void closeRunCounter(RunCounter& counter) {
    MPI_Win_unlock_all(counter.window);
    MPI_Win_free(&counter.window);
}

// A run this rank compressed.
struct ClaimedRun {
    int64_t index = 0;
    CompressedPart part;
};

// What rank 0 needs of every part: its run, checksum and length, and the
// bytes it shares with its neighbours (offset -1: none).
struct PartSummary {
    PartBits run;
    int64_t checksum = 0;
    int64_t length = 0;
    int64_t firstOffset = -1, firstByte = 0;
    int64_t lastOffset = -1, lastByte = 0;
};

// Rank 0: the header, the seam bytes with both sides ORed, and the trailer.
void writeFrame(MPI_File file, const std::vector<PartSummary>& parts, CompressedDataFormat format,
                const std::string& name) {
    // The tool's header with -n: no name, no time, but its OS byte; the
    // library's is as long.
    const std::string header = format == dfGzip ? cli::gzipHeader("", 0) : containerHeader(format);
    writeAt(file, 0, header.data(), static_cast<int64_t>(header.size()), name);
    std::map<int64_t, uint8_t> seams;
    PartBits total;
    uint32_t checksum = static_cast<uint32_t>(parts[0].checksum);
    int64_t length = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartSummary& p = parts[i];
        if (p.firstOffset >= 0) seams[p.firstOffset] |= static_cast<uint8_t>(p.firstByte);
        if (p.lastOffset >= 0) seams[p.lastOffset] |= static_cast<uint8_t>(p.lastByte);
        total = joinPartBits(total, p.run);
        if (i > 0) checksum = combinePartChecksums(format, checksum, static_cast<uint32_t>(p.checksum), p.length);
        length += p.length;
    }
    const auto base = static_cast<int64_t>(header.size());
    for (const auto& [offset, byte] : seams) writeAt(file, base + offset, reinterpret_cast<const char*>(&byte), 1, name);
    const std::string trailer = containerTrailer(format, checksum, length);
    writeAt(file, base + (total.bits[0] + 7) / 8, trailer.data(), static_cast<int64_t>(trailer.size()), name);
}

// This rank's part placed and written but for the bytes it shares; their
// values go to rank 0 in the summary.
void writePart(MPI_File file, const CompressedPart& part, const PartBits& before, int64_t base, PartSummary& summary,
               const std::string& name) {
    const PlacedPart placed = placePart(part, before.bits[0]);
    int64_t from = 0;
    auto to = static_cast<int64_t>(placed.bytes.size());
    if (placed.sharesFirstByte) {
        summary.firstOffset = placed.offset;
        summary.firstByte = static_cast<uint8_t>(placed.bytes.front());
        from = 1;
    }
    if (placed.sharesLastByte) {
        summary.lastOffset = placed.offset + to - 1;
        summary.lastByte = static_cast<uint8_t>(placed.bytes.back());
        to -= 1;
    }
    if (to > from) writeAt(file, base + placed.offset + from, placed.bytes.data() + from, to - from, name);
}

// The input file mapped, whole: a rank's share, or the slices it decodes,
// are views of the page cache, where the file already is, rather than
// copies into fresh memory, which costs as much as their coding.
struct MappedInput {
    void* start = MAP_FAILED;
    size_t size = 0;

    explicit MappedInput(const std::string& name) {
        const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Failure{name + ": " + std::strerror(errno)};
        struct stat status {};
        if (fstat(fd, &status) == 0 && status.st_size > 0) {
            size = static_cast<size_t>(status.st_size);
            start = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        }
        const int error = errno;
        close(fd);
        if (size > 0 && start == MAP_FAILED) throw Failure{name + ": " + std::strerror(error)};
    }
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;
    ~MappedInput() {
        if (start != MAP_FAILED) munmap(start, size);
    }

    // The kernel reads `len` bytes from `offset` ahead, in large requests.
    void readAhead(int64_t offset, int64_t len) const {
        if (start == MAP_FAILED || len <= 0) return;
        const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
        const int64_t from = offset / page * page;
        madvise(static_cast<char*>(start) + from, static_cast<size_t>(offset + len - from), MADV_SEQUENTIAL);
        madvise(static_cast<char*>(start) + from, static_cast<size_t>(offset + len - from), MADV_WILLNEED);
    }

    std::string_view bytes() const {
        return start == MAP_FAILED ? std::string_view() : std::string_view(static_cast<const char*>(start), size);
    }
};

// The runs this rank claimed, compressed from the mapped file, in order.
// Every rank claims until none is left, even past a failure of its own, so
// that all reach the counter's collective close.
std::vector<ClaimedRun> compressRuns(MPI_Comm comm, const Options& o, const Runs& runs, const MappedInput& input) {
    std::vector<ClaimedRun> claimed;
    std::optional<Failure> failure;
    RunCounter counter = openRunCounter(comm);
    for (int64_t index = claimRun(counter); index < runs.count && !failure; index = claimRun(counter)) {
        const Share share = shareOf(runs, index);
        input.readAhead(share.start, share.length);
        try {
            const auto* bytes = reinterpret_cast<const uint8_t*>(input.bytes().data());
            claimed.push_back({index, compressPart(bytes + share.start, share.length, o.level, dfGzip, share.last,
                                                   {.threads = o.threads})});
        } catch (const BrovikError& e) {
            failure = Failure{o.in + ": " + e.what()};
        } catch (const std::bad_alloc&) {
            failure = Failure{"Out of memory"};
        }
    }
    closeRunCounter(counter);
    if (failure) throw *failure;
    return claimed;
}

// Every rank's runs placed and written into the open output, and rank 0's
// frame. Each run's bit lengths go to every rank, its summary to rank 0,
// both as sums in which only the run's own rank adds anything. Every rank
// takes part in every collective call; a failure is raised after them.
void writeParts(MPI_Comm comm, const Options& o, const Runs& runs, const std::vector<ClaimedRun>& claimed,
                MPI_File output) {
    const auto count = static_cast<size_t>(runs.count);
    std::vector<PartBits> bits(count);
    for (const ClaimedRun& run : claimed) bits[static_cast<size_t>(run.index)] = partBits(run.part);
    MPI_Allreduce(MPI_IN_PLACE, bits.data(), static_cast<int>(count * 8), MPI_INT64_T, MPI_SUM, comm);
    PartSummary none;
    none.firstOffset = none.lastOffset = 0;
    std::vector<PartSummary> all(count, none);
    std::optional<Failure> failure;
    PartBits before;
    auto next = claimed.begin();
    for (size_t index = 0; index < count && !failure; ++index) {
        if (next != claimed.end() && next->index == static_cast<int64_t>(index)) {
            PartSummary summary;
            summary.run = bits[index];
            summary.checksum = next->part.checksum;
            summary.length = next->part.length;
            try {
                writePart(output, next->part, before, static_cast<int64_t>(containerHeader(dfGzip).size()), summary,
                          o.out);
            } catch (const Failure& f) {
                failure = f;
            } catch (const BrovikError& e) {
                failure = Failure{e.what()};
            }
            all[index] = summary;
            ++next;
        }
        before = joinPartBits(before, bits[index]);
    }
    constexpr int fields = sizeof(PartSummary) / sizeof(int64_t);
    MPI_Reduce(rankOf(comm) == 0 ? MPI_IN_PLACE : all.data(), all.data(), static_cast<int>(count) * fields,
               MPI_INT64_T, MPI_SUM, 0, comm);
    if (failure) throw *failure;
    if (rankOf(comm) == 0) writeFrame(output, all, dfGzip, o.out);
}

// The one DEFLATE stream of the input and its container, or the gzip
// members it is made of, as rank 0 reads them from the file's start;
// `parallel` is 0 where only the tool's decoder can tell what the input is.
struct Frame {
    int64_t parallel = 0;
    int64_t format = dfGzip;
    int64_t deflateStart = 0;
    int64_t size = 0;
    int64_t members = 0;  // several gzip members, each decoded on its own
};
constexpr int frameCount = sizeof(Frame) / sizeof(int64_t);

// The container's bytes after the DEFLATE stream; members end with theirs.
int64_t trailerSize(const Frame& frame) {
    if (frame.members) return 0;
    return frame.format == dfGzip ? 8 : frame.format == dfZlib ? 4 : 0;
}

// Whether a gzip file starts with a member that ends in `head`, before the
// file's end, and another may start after it: bgzip's blocks, pigz -i's
// and Brovik's members of a few KiB.
bool startsWithShortMember(const uint8_t* head, int64_t len, int64_t fileSize) {
    try {
        const StreamResult first =
            uncompressStream(head, len, dfGzip, [](const uint8_t*, int64_t) {}, {.singleMember = true});
        return first.consumed < fileSize && first.consumed + cli::fixedHeaderSize <= len &&
               cli::mayStartMember(head + first.consumed);
    } catch (const BrovikError&) {
        return false;
    }
}

Frame frameOf(MPI_Comm comm, const Options& o, MPI_File input) {
    Frame frame;
    if (rankOf(comm) == 0) {
        MPI_Offset size = 0;
        check(MPI_File_get_size(input, &size), o.in);
        frame.size = size;
        std::string head(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)), '\0');
        readAt(input, 0, head.data(), static_cast<int64_t>(head.size()), o.in);
        const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
        const auto len = static_cast<int64_t>(head.size());
        CompressedDataFormat format = o.format.value_or(dfDetect);
        if (format == dfDetect && cli::startsLikeGzip(bytes, len)) format = dfGzip;
        if (format == dfDetect && cli::startsLikeZlib(bytes, len)) format = dfZlib;
        frame.format = format;
        if (format == dfGzip) {
            const std::optional<cli::MemberHeader> header = cli::readGzipHeader(bytes, len);
            frame.parallel = header.has_value();
            frame.deflateStart = header ? header->size : 0;
            frame.members = frame.parallel && startsWithShortMember(bytes, len, size);
        }
        // A preset dictionary is the library's to refuse.
        constexpr uint8_t zlibDictionaryFlag = 0x20;
        if (format == dfZlib) {
            frame.parallel = len >= 2 && cli::startsLikeZlib(bytes, len) && !(bytes[1] & zlibDictionaryFlag);
            frame.deflateStart = 2;
        }
        if (format == dfDeflate) frame.parallel = 1;
        if (frame.deflateStart + trailerSize(frame) > size) frame.parallel = 0;
    }
    MPI_Bcast(&frame, frameCount, MPI_INT64_T, 0, comm);
    return frame;
}

// Receives a range's output, step by step.
using PieceSink = std::function<void(std::string)>;

// A rank's range of the stream: from where the range before it ended to the
// first block start at or after the next range's search start.
struct Range {
    int64_t length = 0;        // output bytes
    std::string startWindow;   // the window handed on to it (rank 0: none)
    std::string window;        // the window at its end, for the next rank
    int64_t startBit = -1;  // in the file; -1: no start found that needs no window
    int64_t endBit = 0;
    bool finalBlock = false;
    // Every block start the decoding met, with the output bytes before it:
    // a false start that falls into step with the true blocks meets the
    // previous range's end, and the range is then from there.
    std::vector<std::pair<int64_t, int64_t>> blockStarts;
    // The output of each step, the step that begins at blockStarts[i] in
    // pieces[i], kept until the range's place in the output is known, so
    // that a range whose start proves right is decoded once. Empty where a
    // sink took the output, or where it grew past what a rank holds.
    std::vector<std::string> pieces;
    bool held = true;
    bool written = false;  // the output went to a sink as it was decoded

    // A step's output: held, dropped past what a rank holds, or to the sink
    // (see Slice::decode).
    void take(std::string output, const PieceSink& sink, bool holdFirst, int64_t heldLimit) {
        length += static_cast<int64_t>(output.size());
        if (held && (!sink || holdFirst) && length <= heldLimit) {
            pieces.push_back(std::move(output));
        } else if (sink) {
            for (std::string& piece : pieces) sink(std::exchange(piece, {}));
            pieces.clear();
            sink(std::move(output));
            held = false;
            written = true;
        } else {
            pieces.clear();
            held = false;
        }
    }

    // The range from block start `bit` on, when it is one of those met.
    bool startAt(int64_t bit) {
        for (size_t i = 0; i < blockStarts.size(); ++i) {
            if (blockStarts[i].first != bit) continue;
            length -= blockStarts[i].second;
            startBit = bit;
            if (held) pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
        return false;
    }
};


// The most output a rank keeps while its range's place is not yet known;
// past it the range is decoded a second time, straight into the file. The
// tests set a small one, to reach that path with small files.
int64_t heldOutputLimit() {
    constexpr int64_t usual = int64_t{1} << 30;
    const char* test = std::getenv("BROVIK_TEST_MPI_HELD_OUTPUT");
    return test == nullptr || *test == '\0' ? usual : std::max<int64_t>(0, std::strtoll(test, nullptr, 10));
}

// The compressed bytes a slice is decoded from: from its search start to
// the next one and a margin for the block that crosses it, and on when a
// decoding runs out of them.
struct Slice {
    std::string_view file;
    int64_t firstByte;
    int64_t fileSize = static_cast<int64_t>(file.size());
    std::string_view bytes;
    bool wholeMembers = false;
    int64_t heldLimit = heldOutputLimit();
    Decompressor memberDecoder{dfGzip, {.singleMember = true}};

    // The bytes up to file byte `end`.
    void read(int64_t end) {
        bytes = file.substr(static_cast<size_t>(firstByte), static_cast<size_t>(end - firstByte));
    }

    // Twice as many bytes, when a decoding ran out of them.
    void readOn() { read(std::min(fileSize, firstByte + 2 * static_cast<int64_t>(bytes.size()) + (1 << 20))); }

    // From file bit `bit` to the first block start at or after `stopBit`,
    // reading on to the file's end if it needs more.
    DecodedSlice blocks(int64_t bit, int64_t stopBit, std::string_view window) {
        for (;;) {
            const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
            const auto len = static_cast<int64_t>(bytes.size());
            const int64_t base = firstByte * 8;
            try {
                DecodedSlice slice =
                    uncompressSlice(data, len, bit - base, stopBit == toFinalBlock ? stopBit : stopBit - base, window);
                slice.endBit += base;
                return slice;
            } catch (const BrovikError& e) {
                if (e.code() != ErrorCode::truncatedInput || firstByte + len >= fileSize) throw;
                readOn();
            }
        }
    }

    // The range from file bit `startBit` until a block starts at or after
    // `stopBit` (toFinalBlock: to the end): its first blocks one by one, for
    // the block starts a false start meets when it falls into step, then
    // steps of a few MiB. Without a sink the steps' output is held, and
    // dropped past what a rank holds; with one and `holdFirst` it is held
    // as far as that, and then goes to the sink, the held pieces first.
    Range decode(int64_t startBit, int64_t stopBit, std::string window, const PieceSink& sink = {},
                 bool holdFirst = false) {
        constexpr int blocksOneByOne = 8;
        // 256 KiB of input: a step's output, a few MiB, stays in the buffers the
        // allocator keeps rather than ones mapped afresh for every step.
        constexpr int64_t stepBits = int64_t{1} << 21;
        Range range;
        range.startBit = startBit;
        range.endBit = startBit;
        for (int i = 0; range.endBit < stopBit && !range.finalBlock; ++i) {
            const int64_t bit = range.endBit;
            range.blockStarts.emplace_back(bit, range.length);
            const int64_t until = i < blocksOneByOne ? bit + 1 : bit + std::min(stepBits, stopBit - bit);
            DecodedSlice block = blocks(bit, until, window);
            range.take(std::move(block.output), sink, holdFirst, heldLimit);
            window = std::move(block.window);
            range.endBit = block.endBit;
            range.finalBlock = block.finalBlock;
        }
        range.window = std::move(window);
        return range;
    }

    // The gzip member at file byte `at`, decoded as the tool decodes one,
    // its output appended to `out`: its size in the file. The input goes in
    // pieces of a small member's size, as what follows the member's end in
    // a piece is taken and set aside.
    int64_t member(int64_t at, std::string& out) {
        constexpr int64_t piece = int64_t{64} << 10;
        const OutputSink append = [&out](const uint8_t* data, int64_t len) {
            out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        };
        memberDecoder.reset();
        for (int64_t fed = at - firstByte; !memberDecoder.ended();) {
            const auto len = static_cast<int64_t>(bytes.size());
            if (fed == len) {
                if (firstByte + len >= fileSize) break;
                readOn();
                continue;
            }
            const int64_t n = std::min(piece, len - fed);
            memberDecoder.write(reinterpret_cast<const uint8_t*>(bytes.data()) + fed, n, append);
            fed += n;
        }
        return memberDecoder.finish(append).consumed;
    }

    // Whole members from file bit `startBit` (a byte's first) until one
    // starts at or after `stopBit`, or the file ends (`finalBlock`): the
    // first few one by one, as blocks are, then gathered into steps.
    Range members(int64_t startBit, int64_t stopBit, const PieceSink& sink, bool holdFirst) {
        constexpr int membersOneByOne = 8;
        constexpr size_t stepBytes = size_t{4} << 20;  // of output
        Range range;
        range.startBit = startBit;
        range.endBit = startBit;
        for (int i = 0; range.endBit < stopBit && !range.finalBlock; ++i) {
            range.blockStarts.emplace_back(range.endBit, range.length);
            std::string output;
            if (i >= membersOneByOne) output.reserve(stepBytes + (stepBytes >> 2));
            do {
                range.endBit += member(range.endBit / 8, output) * 8;
                range.finalBlock = range.endBit / 8 == fileSize;
            } while (i >= membersOneByOne && output.size() < stepBytes && range.endBit < stopBit && !range.finalBlock);
            range.take(std::move(output), sink, holdFirst, heldLimit);
        }
        return range;
    }

    // The range from `startBit` to `stopBit`: of blocks with `window`
    // before them, or of whole members.
    Range range(int64_t startBit, int64_t stopBit, std::string window, const PieceSink& sink = {},
                bool holdFirst = false) {
        if (wholeMembers) return members(startBit, stopBit, sink, holdFirst);
        return decode(startBit, stopBit, std::move(window), sink, holdFirst);
    }
};

// The compressed data's first byte: the stream's, or the file's for members.
int64_t dataStart(const Frame& frame) { return frame.members ? 0 : frame.deflateStart; }

// The compressed bytes a slice is cut to, about: small enough that a rank
// writes one slice's output while the ranks after it decode, and holds
// little; large enough that the search for a slice's start (a block
// finder's pass over up to a chunk of compressed bytes) costs little beside
// its decoding. On 600 MB of compressed data at 8 ranks, 16 MiB slices
// measured faster than 32 MiB ones (the last round's writes, which nothing
// overlaps, are half as long) and about as fast as 8 MiB ones. The tests set
// a small one, to cut small files into many slices.
int64_t sliceBytes() {
    constexpr int64_t usual = int64_t{16} << 20;
    const char* test = std::getenv("BROVIK_TEST_MPI_SLICE");
    return test == nullptr || *test == '\0' ? usual : std::max<int64_t>(1, std::strtoll(test, nullptr, 10));
}

// The slices of the compressed data, the same number on every rank: slice
// j is rank j mod N's, so that the ranks decode their next slices while
// the output of the ones before is written. One rank has nothing to
// overlap, only searches to lose: one slice.
int64_t sliceCount(const Frame& frame, int ranks) {
    constexpr int64_t mostPerRank = 256;
    if (ranks == 1) return 1;
    const int64_t data = frame.size - trailerSize(frame) - dataStart(frame);
    return ranks * std::clamp<int64_t>(data / (ranks * sliceBytes()), 1, mostPerRank);
}

// The slices' search starts: slice 0 at the stream's start, the others
// spread over the compressed data.
int64_t searchStart(const Frame& frame, int64_t slice, int64_t slices) {
    const int64_t first = dataStart(frame);
    if (slice == 0) return first * 8;
    if (slice == slices) return toFinalBlock;
    const int64_t data = frame.size - trailerSize(frame) - first;
    return (first + data * slice / slices) * 8;
}

// A range of whole members: from the first place after the slice's search
// start where a member may start and does.
Range firstMembers(Slice& slice, int64_t from, int64_t stop) {
    constexpr int attempts = 256;
    const auto len = static_cast<int64_t>(slice.bytes.size());
    const int64_t last = std::min(len, (stop == toFinalBlock ? slice.fileSize : stop / 8) - slice.firstByte) -
                         cli::fixedHeaderSize;
    int tried = 0;
    for (int64_t at = from / 8 - slice.firstByte; at <= last && tried < attempts; ++at) {
        // A failed try may have read on: the bytes are then elsewhere.
        const auto* data = reinterpret_cast<const uint8_t*>(slice.bytes.data());
        const void* found = std::memchr(data + at, 0x1F, static_cast<size_t>(last + 1 - at));
        if (found == nullptr) break;
        at = static_cast<const uint8_t*>(found) - data;
        if (!cli::mayStartMember(data + at)) continue;
        ++tried;
        try {
            return slice.members((slice.firstByte + at) * 8, stop, {}, false);
        } catch (const BrovikError&) {
            // Not a member's start.
        }
    }
    return {};
}

// A range that needs no window: from the first candidate after the slice's
// search start that decodes without one (slice 0: from the stream's start).
// A false start can run into a final block in what it decodes; only a final
// block that ends where the trailer ends the file is taken. Candidates are
// looked for a span at a time, since only the first few are tried.
// Slice 0's output has its place from the start and goes to `firstSink`.
// The search is given up (`abandoned`) once `windowHere` says the slice
// before has handed on its end: decoding from there is then sure, and no
// slower than what a search would save.
Range independentRange(Slice& slice, int64_t from, int64_t stop, int64_t index, int64_t trailerBytes,
                       const PieceSink& firstSink, const std::function<bool()>& windowHere, bool& abandoned) {
    abandoned = false;
    if (index == 0) return slice.range(from, stop, {}, firstSink);
    if (slice.wholeMembers) return firstMembers(slice, from, stop);
    constexpr int attempts = 256;
    constexpr int64_t span = int64_t{1} << 21;  // bits: 256 KiB
    const int64_t base = slice.firstByte * 8;
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(slice.bytes.size()) * 8,
                                           stop == toFinalBlock ? toFinalBlock : stop - base);
    int tried = 0;
    for (int64_t at = from - base; at < last && tried < attempts; at += span) {
        // A failed try may have read on: the bytes are then elsewhere.
        const auto* data = reinterpret_cast<const uint8_t*>(slice.bytes.data());
        const auto len = static_cast<int64_t>(slice.bytes.size());
        if (windowHere()) {
            abandoned = true;
            return {};
        }
        for (int64_t candidate : blockStartCandidates(data, len, at, std::min(last, at + span))) {
            if (tried++ == attempts) break;
            if (windowHere()) {
                abandoned = true;
                return {};
            }
            try {
                Range range = slice.range(candidate + base, stop, {});
                if (!range.finalBlock || (range.endBit + 7) / 8 + trailerBytes == slice.fileSize) return range;
            } catch (const BrovikError&) {
                // A false start, or one that reaches back before it.
            }
        }
    }
    return {};
}

// The output written behind the decoding, by a thread of the rank's own
// that takes turns at the file with the other ranks' (an exclusive flock,
// waited for asleep): ranks writing into one file at once spun on its lock
// in the kernel, on the cores the decoding needs. Where the file system
// has no flock, the writes go without turns.
struct WriteBehind {
    // Output queued past this waits: a rank holds little more than before.
    static constexpr int64_t mostQueued = int64_t{64} << 20;
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int64_t, std::string>> queue;
    int64_t queued = 0;
    bool closing = false;
    int error = 0;
    std::thread thread;

    // A file that does not open, or a thread that does not start, is an
    // error `finish` gives: every rank must reach the calls all make.
    explicit WriteBehind(const std::string& name) : fd(open(name.c_str(), O_WRONLY | O_CLOEXEC)) {
        if (fd < 0) {
            error = errno;
            return;
        }
        try {
            thread = std::thread([this] { writeQueued(); });
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
    }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }

    void put(int64_t offset, std::string piece) {
        if (!thread.joinable()) return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued < mostQueued; });
        queued += static_cast<int64_t>(piece.size());
        queue.emplace_back(offset, std::move(piece));
        changed.notify_all();
    }

    // Waits until every queued piece is in the file: 0, or the first error.
    int finish() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued == 0; });
        return error;
    }

    void writeQueued() {
        for (;;) {
            std::deque<std::pair<int64_t, std::string>> taken;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                taken.swap(queue);
            }
            const bool turn = flock(fd, LOCK_EX) == 0;
            int failure = 0;
            for (const auto& [offset, piece] : taken)
                for (size_t done = 0; done < piece.size() && failure == 0;) {
                    const size_t count = std::min(piece.size() - done, static_cast<size_t>(writePiece));
                    const ssize_t wrote = pwrite(fd, piece.data() + done, count, offset + static_cast<off_t>(done));
                    if (wrote < 0 && errno != EINTR) failure = errno;
                    if (wrote > 0) done += static_cast<size_t>(wrote);
                }
            if (turn) flock(fd, LOCK_UN);
            std::lock_guard lock(mutex);
            for (const auto& item : taken) queued -= static_cast<int64_t>(item.second.size());
            if (error == 0) error = failure;
            changed.notify_all();
        }
    }
};

// A range's output written at its place in the file, with its checksum.
struct OutputWriter {
    WriteBehind& file;
    CompressedDataFormat format;
    int64_t offset = 0;
    uint32_t checksum = format == dfZlib ? 1 : 0;

    void put(std::string piece) {
        const auto* data = reinterpret_cast<const uint8_t*>(piece.data());
        const auto len = static_cast<int64_t>(piece.size());
        checksum = format == dfZlib ? adler32(checksum, data, len) : crc32(checksum, data, len);
        file.put(offset, std::move(piece));
        offset += len;
    }
};

// Whether the hand-over to slice `index` (never the first) from the rank
// of the slice before has arrived: messages between two ranks keep their
// order, so the first waiting is this slice's.
bool handOverArrived(MPI_Comm comm, int64_t index) {
    const int previous = static_cast<int>((index - 1) % ranksOf(comm));
    int arrived = 0;
    MPI_Iprobe(previous, 0, comm, &arrived, MPI_STATUS_IGNORE);
    return arrived != 0;
}

// What a slice hands the next: where its range ended, whether with the
// final block, whether anything failed up to here, where the next range's
// output goes, and the window.
struct HandOver {
    int64_t endBit = 0;
    int64_t finalBlock = 0;
    int64_t failed = 0;
    int64_t outputOffset = 0;
    int64_t windowSize = 0;
};
constexpr int handOverCount = sizeof(HandOver) / sizeof(int64_t);

// A hand-over on its way, kept until the job's end: a rank never waits for
// the next rank to take it (with one rank, the next is itself).
struct SentHandOver {
    HandOver head;
    std::string window;
    MPI_Request requests[2];
};

// Slices in turn: a range whose start is where the range before ended is
// kept; any other is decoded again from there with the window handed on.
// The slice learns its output's `offset` with the hand-over and passes the
// next one on at once, so that its rank writes while the ranks after it go
// on; a range decoded again here, its place known, holds what a rank holds
// and writes the rest to `writer` straight away.
void chainSlice(MPI_Comm comm, Slice& slice, Range& mine, int64_t index, int64_t slices, int64_t stop,
                bool& failed, int64_t& handedOn, int64_t& offset, OutputWriter& writer,
                std::deque<SentHandOver>& sent) {
    const int ranks = ranksOf(comm);
    offset = 0;
    if (index > 0) {
        const int previous = static_cast<int>((index - 1) % ranks);
        HandOver before;
        MPI_Request request;
        MPI_Irecv(&before, handOverCount, MPI_INT64_T, previous, 0, comm, &request);
        waitGently(request);
        std::string window(static_cast<size_t>(before.windowSize), '\0');
        MPI_Irecv(window.data(), static_cast<int>(window.size()), MPI_CHAR, previous, 1, comm, &request);
        waitGently(request);
        failed = failed || before.failed != 0;
        offset = before.outputOffset;
        if (!failed && before.finalBlock) {
            mine = Range{};
            mine.startBit = mine.endBit = before.endBit;
            mine.finalBlock = true;
            mine.window = window;
        } else if (!failed && !mine.startAt(before.endBit)) {
            try {
                writer.offset = offset;
                mine = slice.range(before.endBit, stop, window,
                                   [&writer](std::string piece) { writer.put(std::move(piece)); }, true);
                handedOn += mine.length > 0;
            } catch (...) {
                failed = true;
            }
        }
        mine.startWindow = std::move(window);
    }
    if (index + 1 < slices) {
        const int next = static_cast<int>((index + 1) % ranks);
        SentHandOver& after = sent.emplace_back();
        after.head = {mine.endBit, mine.finalBlock, failed, offset + mine.length,
                      static_cast<int64_t>(mine.window.size())};
        after.window = mine.window;
        MPI_Isend(&after.head, handOverCount, MPI_INT64_T, next, 0, comm, &after.requests[0]);
        MPI_Isend(after.window.data(), static_cast<int>(after.window.size()), MPI_CHAR, next, 1, comm,
                  &after.requests[1]);
    }
}

// Whether the ranges end with the final block and the container's trailer
// right after it, at the file's end, matching the decoded bytes (members:
// with the last member at the file's end, each checked by its own
// trailer): rank 0's verdict, known to every rank.
// `totals` holds the checksum, length and failure of each of the rank's
// slices; `slice` and `mine` are its last, the stream's last on the last rank.
bool trailerMatches(MPI_Comm comm, const Frame& frame, const Slice& slice, const Range& mine,
                    const std::vector<int64_t>& totals, bool failed) {
    const int rank = rankOf(comm);
    const int ranks = ranksOf(comm);
    const auto format = static_cast<CompressedDataFormat>(frame.format);
    const auto count = static_cast<int>(totals.size());
    std::vector<int64_t> all(rank == 0 ? static_cast<size_t>(count) * static_cast<size_t>(ranks) : 0);
    MPI_Request request;
    MPI_Igather(totals.data(), count, MPI_INT64_T, all.data(), count, MPI_INT64_T, 0, comm, &request);
    waitGently(request);
    // The last rank's end: the trailer's bytes, and whether it closes the file.
    int64_t end[3] = {0, 0, 0};
    if (rank == ranks - 1 && !failed && mine.finalBlock) {
        const int64_t trailer = (mine.endBit + 7) / 8;
        const int64_t size = trailerSize(frame);
        if (trailer + size == frame.size) {
            const char* at = slice.bytes.data() + (trailer - slice.firstByte);
            uint32_t stored[2] = {0, 0};
            for (int64_t i = 0; i < size; ++i) {
                const auto byte = static_cast<uint8_t>(at[i]);
                // gzip: CRC-32 and size, least significant byte first; zlib: Adler-32, most first.
                if (format == dfGzip) stored[i / 4] |= uint32_t{byte} << (8 * (i % 4));
                else stored[0] = stored[0] << 8 | byte;
            }
            end[0] = 1;
            end[1] = stored[0];
            end[2] = stored[1];
        }
    }
    if (ranks > 1) {
        if (rank == ranks - 1) MPI_Isend(end, 3, MPI_INT64_T, 0, 2, comm, &request);
        if (rank == 0) MPI_Irecv(end, 3, MPI_INT64_T, ranks - 1, 2, comm, &request);
        if (rank == 0 || rank == ranks - 1) waitGently(request);
    }
    int64_t verdict = 0;
    if (rank == 0 && end[0] == 1) {
        // Slice k * ranks + r is rank r's k-th.
        const int64_t slices = static_cast<int64_t>(all.size()) / 3;
        const auto slice = [&](int64_t j) {
            return &all[static_cast<size_t>((j % ranks) * count + j / ranks * 3)];
        };
        uint32_t checksum = static_cast<uint32_t>(slice(0)[0]);
        int64_t length = slice(0)[1];
        bool anyFailed = slice(0)[2] != 0;
        for (int64_t j = 1; j < slices; ++j) {
            const int64_t* t = slice(j);
            checksum = combinePartChecksums(format == dfDeflate ? dfGzip : format, checksum,
                                            static_cast<uint32_t>(t[0]), t[1]);
            length += t[1];
            anyFailed = anyFailed || t[2] != 0;
        }
        verdict = !anyFailed && (frame.members || format == dfDeflate ||
                                 (checksum == end[1] && (format == dfZlib || static_cast<uint32_t>(length) == end[2])));
    }
    MPI_Ibcast(&verdict, 1, MPI_INT64_T, 0, comm, &request);
    waitGently(request);
    return verdict != 0;
}

// The stream decoded by every rank and written, true; false when only the
// tool's decoder can tell what the input is, or where it fails, and
// nothing was written.
bool decompressAcrossRanks(MPI_Comm comm, const Options& o, MPI_File input, const MappedInput& mapped,
                           MPI_File output, const std::string& temporary) {
    const Frame frame = frameOf(comm, o, input);
    if (!frame.parallel) return false;
    const int rank = rankOf(comm);
    const int ranks = ranksOf(comm);
    constexpr int64_t margin = 1 << 20;
    const int64_t slices = sliceCount(frame, ranks);
    const auto format = static_cast<CompressedDataFormat>(frame.format);
    std::optional<Slice> slice;
    Range mine;
    bool failed = false;
    bool searching = true;
    int64_t handedOn = 0;
    std::vector<int64_t> totals;
    std::deque<SentHandOver> sent;
    WriteBehind behind(temporary);
    for (int64_t index = rank; index < slices; index += ranks) {
        const int64_t from = searchStart(frame, index, slices);
        const int64_t stop = searchStart(frame, index + 1, slices);
        slice.emplace(mapped.bytes(), index == 0 ? 0 : from / 8);
        slice->wholeMembers = frame.members != 0;
        mine = Range{};
        OutputWriter writer{behind, format};
        const PieceSink toFile = [&writer](std::string piece) { writer.put(std::move(piece)); };
        // Whatever fails here is decided after the collective calls below:
        // the tool's decoder then tells what it is.
        try {
            if (!failed) {
                slice->read(stop == toFinalBlock ? frame.size : std::min(frame.size, stop / 8 + margin));
                // A stream whose blocks reach back (gzip -6) has no start
                // without a window in any slice: past the first slice where
                // none was found, the rank waits for the window at once.
                if (searching || index == 0) {
                    bool abandoned = false;
                    mine = independentRange(*slice, from, stop, index, trailerSize(frame), toFile,
                                            [&] { return handOverArrived(comm, index); }, abandoned);
                    searching = abandoned || mine.startBit >= 0;
                }
            }
        } catch (...) {
            failed = true;
        }
        int64_t offset = 0;
        chainSlice(comm, *slice, mine, index, slices, stop, failed, handedOn, offset, writer, sent);
        // Its place known, a slice's output goes there: the pieces its rank
        // holds, or, past what it holds, decoded again with the window
        // handed on. The ranks of one machine write at the same time: taking
        // turns left the cores idle while one wrote, and measured slower.
        if (!mine.written && !failed && mine.length > 0) {
            writer.offset = offset;
            try {
                if (mine.held) {
                    for (std::string& piece : mine.pieces) writer.put(std::exchange(piece, {}));
                } else {
                    const Range again = slice->range(mine.startBit, stop, mine.startWindow, toFile);
                    failed = again.length != mine.length || again.endBit != mine.endBit;
                }
            } catch (...) {
                failed = true;
            }
        }
        totals.insert(totals.end(), {static_cast<int64_t>(writer.checksum), mine.length, failed});
    }
    for (SentHandOver& handOver : sent)
        for (MPI_Request& request : handOver.requests) waitGently(request);
    // A write that failed fails the rank's last slice, which rank 0 sees.
    if (behind.finish() != 0) {
        failed = true;
        totals.back() = 1;
    }
    if (!trailerMatches(comm, frame, *slice, mine, totals, failed)) {
        MPI_File_set_size(output, 0);
        return false;
    }
    MPI_Reduce(rank == 0 ? MPI_IN_PLACE : &handedOn, &handedOn, 1, MPI_INT64_T, MPI_SUM, 0, comm);
    if (o.verbose && rank == 0)
        std::fprintf(stderr, "%s: %s: decoded by %d ranks in %lld slices, %lld of them after the window was handed on\n",
                     program, o.in.c_str(), ranks, static_cast<long long>(slices), static_cast<long long>(handedOn));
    return true;
}

// Rank 0 decodes the whole input as brovik -dc does, and writes it: for
// inputs of several gzip members or with bytes after the stream, and for
// the exact error of a corrupt one. True on rank 0 when bytes other than
// zeros follow the last member, which brovik warns of.
bool decompressOnRankZero(MPI_Comm comm, const Options& o, MPI_File output) {
    if (rankOf(comm) != 0) return false;
    if (o.verbose) std::fprintf(stderr, "%s: %s: decoded by rank 0 alone\n", program, o.in.c_str());
    cli::InputFile input;
    if (int error = input.open(o.in, true)) throw Failure{o.in + ": " + std::strerror(error)};
    std::string head;
    if (int error = input.next(head, cli::inputPieceSize)) throw cli::ReadFailure{error};
    int64_t written = 0;
    const cli::ByteSink sink = [&](const uint8_t* data, int64_t len) {
        writeAt(output, written, reinterpret_cast<const char*>(data), len, o.out);
        written += len;
    };
    try {
        return cli::decodeInput(input, head, cli::DecodeSettings{.format = o.format}, sink).trailingData;
    } catch (const BrovikError& e) {
        throw Failure{o.in + ": " + e.what()};
    } catch (const std::runtime_error& e) {
        throw Failure{o.in + ": " + e.what()};
    }
}

int fail(MPI_Comm comm, const std::string& message) {
    if (rankOf(comm) == 0) std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    MPI_Finalize();
    return 1;
}

int run(MPI_Comm comm, int argc, char** argv) {
    std::string message;
    Options o;
    if (!everyRank(comm, message, [&] { o = parseArguments(argc, argv); })) return fail(comm, message);
    const std::string temporary = temporaryName(comm, o.out);
    const int rank = rankOf(comm);
    if (rank == 0) {
        std::snprintf(pendingOutput, sizeof pendingOutput, "%s", temporary.c_str());
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, removePendingOutput);
    }

    MPI_File input = MPI_FILE_NULL;
    MPI_File output = MPI_FILE_NULL;
    const bool opened = everyRank(comm, message, [&] {
        const int code = MPI_File_open(comm, mpiPath(o.in).c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &input);
        if (code != MPI_SUCCESS) throw Failure{o.in + ": " + mpiErrorText(code)};
    }) && everyRank(comm, message, [&] {
        check(MPI_File_open(comm, mpiPath(temporary).c_str(), MPI_MODE_CREATE | MPI_MODE_EXCL | MPI_MODE_WRONLY, MPI_INFO_NULL,
                            &output),
              o.out);
    });
    bool done = false;
    int trailingGarbage = 0;
    if (o.decompress) {
        bool parallel = false;
        std::optional<MappedInput> mapped;
        done = opened && everyRank(comm, message, [&] { mapped.emplace(o.in); }) &&
               everyRank(comm, message, [&] { parallel = decompressAcrossRanks(comm, o, input, *mapped, output, temporary); }) &&
               (parallel || everyRank(comm, message, [&] { trailingGarbage = decompressOnRankZero(comm, o, output); }));
    } else {
        std::optional<MappedInput> mapped;
        Runs runs;
        std::vector<ClaimedRun> claimed;
        done = opened && everyRank(comm, message, [&] {
                   mapped.emplace(o.in);
                   runs = runsOf(static_cast<int64_t>(mapped->bytes().size()), o.level, ranksOf(comm));
               }) && everyRank(comm, message, [&] { claimed = compressRuns(comm, o, runs, *mapped); }) &&
               everyRank(comm, message, [&] { writeParts(comm, o, runs, claimed, output); });
    }
    if (input != MPI_FILE_NULL) MPI_File_close(&input);
    if (output != MPI_FILE_NULL) MPI_File_close(&output);
    done = done && everyRank(comm, message, [&] {
        if (rank == 0 && std::rename(temporary.c_str(), o.out.c_str()) != 0)
            throw Failure{o.out + ": " + std::strerror(errno)};
    });
    if (rank == 0) {
        if (!done) unlink(temporary.c_str());
        pendingOutput[0] = '\0';
    }
    if (!done) return fail(comm, message);
    // As brovik: the output is kept, with a warning and exit status 2.
    MPI_Bcast(&trailingGarbage, 1, MPI_INT, 0, comm);
    if (trailingGarbage && rank == 0)
        std::fprintf(stderr, "%s: %s: %s\n", program, o.in.c_str(), cli::trailingGarbageWarning);
    MPI_Finalize();
    return trailingGarbage ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The decoder's buffers of a few MiB, made again for every step, are
    // kept by the allocator rather than mapped and faulted in afresh each
    // time: fresh pages cost more than the decoding.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    MPI_Init(&argc, &argv);
    return run(MPI_COMM_WORLD, argc, argv);
}
