/*
 * Measures the peak memory of compressing and decompressing with a short list of codecs, one
 * process per call. The parent starts this same program again for a job and mode, reads the line
 * of figures the child prints on stdout, and turns it into a row. A child builds its input, runs
 * the call, reads its peak, and only then checks the result, because checking takes memory of its
 * own. The two children of a job meet in one temporary file: the compressing child writes its
 * stream there and the decompressing child reads it, so compression has to run first.
 */
#include "memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench_data.h"
#include "codecs.h"

namespace brovik::bench {
namespace {

struct MemoryJob {
    std::string codec;
    int level;
};

// The peers are picked from peerCompressors(), so a build without libdeflate or ISA-L simply has
// fewer jobs. zlib 6 is listed outright, yet findCompressor() in the child looks it up among the
// peers too, so it must stay in that list.
std::vector<MemoryJob> memoryJobs() {
    std::vector<MemoryJob> jobs = {{"brovik", 0}, {"brovik", 1}, {"brovik", 6}, {"brovik", 9}, {"zlib", 6}};
    for (const Compressor& c : peerCompressors())
        if ((c.codec == "libdeflate" && c.level == 6) || (c.codec == "isa-l" && c.level == 1))
            jobs.push_back({c.codec, c.level});
    return jobs;
}

// The first file's bytes repeated, or cut, to `size`, read straight into the
// final buffer so no second copy ever raises the peak; generated data when
// `source` is empty.
std::string memoryInput(const std::string& source, uint64_t size) {
    if (source.empty()) return generatedMix(size);
    std::FILE* file = std::fopen(source.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + source);
    std::string data(size, '\0');
    const size_t read = std::fread(data.data(), 1, size, file);
    std::fclose(file);
    if (read == 0 && size > 0) throw std::runtime_error(source + " is empty");
    // Each round copies from the start of the buffer, at most `read` bytes, so source and target
    // never overlap. With a 3-byte file and size 8, pos goes 3, 6, 8 and the last copy is cut to 2
    // bytes. A file that fills the buffer skips the loop.
    for (size_t pos = read; pos < size;) {
        const size_t count = std::min<size_t>(read, size - pos);
        std::memcpy(data.data() + pos, data.data(), count);
        pos += count;
    }
    return data;
}

// Linux gives ru_maxrss in KiB, so no conversion is needed. The figure is a high-water mark that
// never falls: whatever is allocated before this call counts, even if it has been freed.
uint64_t peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

Compressor findCompressor(const std::string& codec, int level) {
    if (codec == "brovik") return brovikCompressor(level);
    for (const Compressor& c : peerCompressors())
        if (c.codec == codec && c.level == level) return c;
    throw std::runtime_error("no compressor " + codec + " " + std::to_string(level));
}

Decompressor findDecompressor(const std::string& codec) {
    for (const Decompressor& d : decompressors())
        if (d.codec == codec) return d;
    throw std::runtime_error("no decompressor " + codec);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The child's report: "peak_kib held_bytes seconds compressed_bytes".
void printChildReport(uint64_t peak, uint64_t held, double seconds, size_t compressed) {
    std::printf("%llu %llu %.6f %zu\n", static_cast<unsigned long long>(peak), static_cast<unsigned long long>(held),
                seconds, compressed);
}

// Compresses the input once, keeps the stream for the decompression job, and
// checks it (after the peak was read) by decoding it with zlib.
void compressInChild(const std::string& codec, int level, const std::string& source, uint64_t size,
                     const std::string& streamPath) {
    const std::string input = memoryInput(source, size);
    const auto start = std::chrono::steady_clock::now();
    const Output out = findCompressor(codec, level).run(bytesOf(input), level);
    const double seconds = secondsSince(start);
    const uint64_t peak = peakKiB();
    // This must stay below peakKiB(): the decoded copy is as large as the input and would raise
    // the mark. A mismatch throws before the stream is written or a report printed.
    if (!sameBytes(zlibDecompress(out.bytes()).bytes(), bytesOf(input)))
        throw std::runtime_error("output does not decode to the input");
    std::ofstream(streamPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.bytes().data()), static_cast<std::streamsize>(out.bytes().size()));
    // For compression the bytes held are the whole input; the decompressing child reports the
    // compressed stream's size there instead.
    printChildReport(peak, size, seconds, out.bytes().size());
}

// Decodes the stream the compression job left, and compares the result (after
// the peak was read) with the input made again.
void decompressInChild(const std::string& codec, const std::string& source, uint64_t size,
                       const std::string& streamPath) {
    // The size asked for is the file's own, so memoryInput() reads the stream once and repeats
    // nothing.
    const std::string stream = memoryInput(streamPath, std::filesystem::file_size(streamPath));
    const auto start = std::chrono::steady_clock::now();
    const Output out = findDecompressor(codec).run(bytesOf(stream));
    const double seconds = secondsSince(start);
    const uint64_t peak = peakKiB();
    // The input is not kept from the compressing child, so generatedMix() must give the same bytes
    // for the same size in both processes. Making it here, after the peak was read, keeps it out
    // of the figure.
    if (!sameBytes(out.bytes(), bytesOf(memoryInput(source, size))))
        throw std::runtime_error("decoded output differs from the input");
    printChildReport(peak, stream.size(), seconds, stream.size());
}

// Runs this program with `args` and returns what it printed on stdout;
// throws when it fails (its own message went to stderr).
std::string runSelf(const std::vector<std::string>& args) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        // Standard output now refers to the pipe, so the original descriptors can go.
        close(pipeEnds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // /proc/self/exe is the running binary itself, whatever path or name it was started by;
        // args[0] is only the name the child sees.
        execv("/proc/self/exe", argv.data());
        // Reached only if execv fails. _exit, unlike exit, does not flush the stdio buffers copied
        // from the parent, which would print their text twice.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the read loop below would never see the
    // end of the data.
    close(pipeEnds[1]);
    std::string printed;
    char chunk[256];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, static_cast<size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    // Waiting comes after reading to the end: a child blocked on a full pipe could not exit. It
    // also means that children run one at a time.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child job failed");
    return printed;
}

Row childRow(const std::string& mode, const MemoryJob& job, const std::string& source, uint64_t size,
             const std::string& streamPath) {
    // The order is what memoryChildMain() expects in argv, eight entries with the program name. An
    // empty source travels as "-" and is turned back there.
    const std::string printed = runSelf({"brovik_bench", memoryChildCommand, mode, job.codec, std::to_string(job.level),
                                         source.empty() ? "-" : source, std::to_string(size), streamPath});
    Row row = namedRow("memory", source.empty() ? "generated" : std::filesystem::path(source).filename().string(),
                       job.codec, std::to_string(job.level), mode);
    row.originalBytes = size;
    std::istringstream fields(printed);
    // The order of the fields must match printChildReport().
    if (!(fields >> row.peakKiB >> row.heldBytes >> row.seconds >> row.compressedBytes))
        throw std::runtime_error("child printed '" + printed + "'");
    return row;
}

std::string temporaryPath() {
    std::string path = (std::filesystem::temp_directory_path() / "brovik_bench_XXXXXX").string();
    // mkstemp replaces the six X's in place, so `path` holds the real name afterwards. It also
    // creates the file, which keeps the name taken until the caller removes it.
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return path;
}

}  // namespace

std::vector<Row> runMemorySection(const Options& options, const std::string& source, Failures& failures) {
    std::vector<Row> rows;
    const std::string streamPath = temporaryPath();
    for (const MemoryJob& job : memoryJobs()) {
        for (const std::string mode : {"compress", "decompress"}) {
            try {
                rows.push_back(childRow(mode, job, source, options.memoryBytes, streamPath));
            } catch (const std::exception& e) {
                failures.push_back("memory " + mode + " " + job.codec + " level " + std::to_string(job.level) + ": " +
                                   e.what());
                // Leaves only the loop over modes; the next job still runs and overwrites the
                // stream file.
                break;  // no stream to decode
            }
        }
    }
    std::filesystem::remove(streamPath);
    return rows;
}

// Exit status 2 means a wrong argument count and 1 a failed job; runSelf() turns either into an
// exception in the parent, while the reason itself goes to stderr, away from the figures on
// stdout.
int memoryChildMain(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "%s takes MODE CODEC LEVEL SOURCE SIZE STREAMFILE\n", memoryChildCommand);
        return 2;
    }
    try {
        const std::string source = argv[5];
        const std::string mode = argv[2], codec = argv[3], file = source == "-" ? "" : source;
        if (mode == "compress") compressInChild(codec, std::atoi(argv[4]), file, std::stoull(argv[6]), argv[7]);
        else decompressInChild(codec, file, std::stoull(argv[6]), argv[7]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memory job %s %s %s: %s\n", argv[2], argv[3], argv[4], e.what());
        return 1;
    }
}

}  // namespace brovik::bench
