// brovik_bench: Brovik's speed, ratio and memory beside zlib, libdeflate and
// ISA-L, on the files given (see --help).
#include <algorithm>
#include <bit>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "bench_data.h"
#include "brovik.h"
#include "codecs.h"
#include "memory.h"
#include "messages.h"
#include "options.h"
#include "report.h"
#include "timing.h"

namespace brovik::bench {
namespace {

// One measured input, held whole in memory. The jobs built from it keep byte views of data rather
// than copies, so an Input must stay alive and unchanged until runInterleaved has finished with
// those jobs.
struct Input {
    std::string name;
    std::string path;  // empty for generated data
    std::string data;
};

// Files named, and the regular files directly inside folders named, in name
// order within each folder.
std::vector<std::string> inputPaths(const std::vector<std::string>& named) {
    // Paths stay in the order given and are not merged, so a file named twice, or named beside its
    // own folder, is listed twice.
    std::vector<std::string> paths;
    for (const std::string& p : named) {
        // A path that does not exist is no directory either, so it reaches the regular-file test
        // below and is reported there. Devices and sockets are refused the same way.
        if (!std::filesystem::is_directory(p)) {
            if (!std::filesystem::is_regular_file(p)) throw std::runtime_error("no such file: " + p);
            paths.push_back(p);
            continue;
        }
        std::vector<std::string> inside;
        // The iterator does not descend, so files in subfolders are left out.
        for (const auto& entry : std::filesystem::directory_iterator(p))
            if (entry.is_regular_file()) inside.push_back(entry.path().string());
        // A directory iterator gives entries in an unspecified order. Sorting just this folder's
        // entries makes runs repeatable without disturbing the order in which the paths were
        // named.
        std::sort(inside.begin(), inside.end());
        paths.insert(paths.end(), inside.begin(), inside.end());
    }
    return paths;
}

// Loads at most maxBytes from the start of a file, and throws when the file cannot be opened or
// the part to load is too large.
Input readInput(const std::string& path, uint64_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    uint64_t size = std::filesystem::file_size(path);
    // Zero means no limit. The cut comes before the size test below, so a huge file is accepted
    // once it is limited to a smaller prefix.
    if (maxBytes != 0) size = std::min(size, maxBytes);
    // zlib's and ISA-L's one-shot calls count in 32 bits.
    if (size > 0xFFFFFFFFu - (1u << 20)) throw std::runtime_error(path + " is 4 GiB or more; use --max-mb");
    // The row name is the last path component alone, so "corpus/xml" becomes "xml", which is also
    // the form measureFiles compares with its text file names.
    Input input{std::filesystem::path(path).filename().string(), path, std::string(size, '\0')};
    in.read(input.data.data(), static_cast<std::streamsize>(size));
    return input;
}

// Makes one text and one binary input of equal size. The limit can only shrink them: a maxBytes of
// 1 MiB gives 1 MiB each, while 0 or 64 MiB gives 8 MiB each.
std::vector<Input> generatedInputs(uint64_t maxBytes) {
    const size_t size = maxBytes != 0 ? std::min<uint64_t>(maxBytes, 8 << 20) : 8 << 20;
    Input text{"generated-text", "", ""}, binary{"generated-binary", "", ""};
    appendGeneratedText(text.data, size);
    appendGeneratedBinary(binary.data, size);
    return {std::move(text), std::move(binary)};
}

// Compressed output must come back whole through both Brovik and zlib.
void checkRoundTrip(const Input& input, Bytes compressed) {
    if (!sameBytes(brovikDecompress(compressed).bytes(), bytesOf(input.data)))
        throw std::runtime_error("Brovik's decoding of the output differs from the input");
    // A second, independent decoder is needed because an error shared by Brovik's encoder and
    // decoder would cancel out in the check above.
    if (!sameBytes(zlibDecompress(compressed).bytes(), bytesOf(input.data)))
        throw std::runtime_error("zlib's decoding of the output differs from the input");
}

// Gives keys such as "zlib/6". The input is not part of the key, so a Streams map must serve one
// input only; jobsFor makes a new one on each call.
std::string streamKey(const std::string& codec, int level) { return codec + "/" + std::to_string(level); }

using Streams = std::map<std::string, std::shared_ptr<const Output>>;

// The warm-up call makes the output that is verified; every timed call must
// then give the same bytes, since all four libraries are deterministic.
void addCompressJob(std::vector<Job>& jobs, const Input& input, const Compressor& c, Streams& streams) {
    const Bytes data = bytesOf(input.data);
    auto reference = std::make_shared<const Output>(c.run(data, c.level));
    checkRoundTrip(input, reference->bytes());
    // Stored only once the round trip has passed, so the decompression jobs never pick up a stream
    // that failed here. streamOf would make such a stream afresh.
    streams[streamKey(c.codec, c.level)] = reference;
    Row row = namedRow("compress", input.name, c.codec, std::to_string(c.level), "");
    row.originalBytes = data.size();
    row.compressedBytes = reference->bytes().size();
    // The compressor is copied because the caller's list is gone by the time the job runs. The
    // data is only a view, so the input itself has to outlive the job.
    auto run = [c, data] { return c.run(data, c.level); };
    // Sharing ownership keeps the verified output alive for as long as the job may compare against
    // it, even after the Streams map is destroyed.
    auto check = [reference](const Output& out) {
        if (!sameBytes(out.bytes(), reference->bytes()))
            throw std::runtime_error("a timed call's output differs from the verified warm-up output");
    };
    // Queued last, so a codec that throws in the warm-up or the round trip leaves no job behind,
    // only the failure that tryAdding records.
    jobs.push_back({row, callSampler(run, check)});
}

// Queues the timing of one decoder on one ready-made stream. The maker and level say who
// compressed the stream, which tells apart rows of the same decoder on zlib's and on Brovik's
// output.
void addDecompressJob(std::vector<Job>& jobs, const Input& input, const Decompressor& d,
                      std::shared_ptr<const Output> stream, const std::string& maker, int level) {
    const Bytes original = bytesOf(input.data);
    auto check = [original](const Output& out) {
        if (!sameBytes(out.bytes(), original)) throw std::runtime_error("decoded output differs from the original");
    };
    // It also runs the full comparison before anything is queued, so a decoder that cannot read
    // this stream is reported once and never timed.
    check(d.run(stream->bytes()));  // warm-up
    Row row = namedRow("decompress", input.name, d.codec, std::to_string(level), maker);
    row.originalBytes = original.size();
    row.compressedBytes = stream->bytes().size();
    // The job holds its own reference to the compressed stream, so several decoders can share one
    // stream and none depends on the map that first held it.
    auto run = [d, stream] { return d.run(stream->bytes()); };
    jobs.push_back({row, callSampler(run, check)});
}

// Runs `add` and turns its failure into a reported one, so one broken codec
// does not stop the others.
template <class Add>
void tryAdding(Failures& failures, const std::string& what, Add add) {
    try {
        // Called at once, not stored, so the lambdas passed in may capture the caller's locals by
        // reference. Whatever add queued before it threw stays queued.
        add();
    } catch (const std::exception& e) {
        failures.push_back(what + ": " + e.what());
    }
}

// Returns the stream of this codec and level, compressing only if the map has none. After a
// compress section the verified warm-up output is reused; when only decompression is asked for,
// the first decoder to need a stream pays for it and the others share it.
std::shared_ptr<const Output> streamOf(Streams& streams, const Input& input, const Compressor& c) {
    // The lookup inserts a null pointer for a new key. If the compression below throws, the null
    // stays, and the next caller simply tries again.
    auto& stream = streams[streamKey(c.codec, c.level)];
    if (!stream) stream = std::make_shared<const Output>(c.run(bytesOf(input.data), c.level));
    return stream;
}

// Builds the compress and decompress jobs of one input. Compression goes first because its outputs
// fill the stream map that the decompression jobs then draw on.
std::vector<Job> jobsFor(const Input& input, const Options& options, Failures& failures) {
    std::vector<Job> jobs;
    Streams streams;
    const std::string where = input.name + " ";
    if (hasSection(options, "compress")) {
        std::vector<Compressor> all;
        for (int level : options.levels) all.push_back(brovikCompressor(level));
        for (const Compressor& c : peerCompressors()) all.push_back(c);
        for (const Compressor& c : all)
            tryAdding(failures, "compress " + where + c.codec + " level " + std::to_string(c.level),
                      [&] { addCompressJob(jobs, input, c, streams); });
    }
    if (hasSection(options, "decompress")) {
        for (const Decompressor& d : decompressors())
            tryAdding(failures, "decompress " + where + d.codec + " (zlib 6 stream)", [&] {
                // The stream is fetched inside the guarded call, so a failure to compress it is
                // reported against this decoder instead of ending the run. The key "zlib/6" finds
                // the stream of the compress section if a peer compressor of that name and level
                // ran there.
                addDecompressJob(jobs, input, d, streamOf(streams, input, {"zlib", 6, zlibCompress}), "zlib", 6);
            });
        for (const Decompressor& d : reusedBufferDecompressors())
            tryAdding(failures, "decompress " + where + d.codec + " (zlib 6 stream)", [&] {
                addDecompressJob(jobs, input, d, streamOf(streams, input, {"zlib", 6, zlibCompress}), "zlib", 6);
            });
        // Brovik's own output, by Brovik both ways and by libdeflate into a
        // reused buffer.
        std::vector<Decompressor> ownDecoders = {{"brovik", brovikDecompress}};
        for (const Decompressor& d : reusedBufferDecompressors())
            if (d.codec != "isa-l-into") ownDecoders.push_back(d);
        for (int level : options.levels)
            for (const Decompressor& d : ownDecoders)
                tryAdding(failures, "decompress " + where + d.codec + " (own level " + std::to_string(level) + " stream)", [&] {
                    // Each requested level has its own stream, shared by the decoders in the inner
                    // loop, so they are compared on identical bytes.
                    addDecompressJob(jobs, input, d, streamOf(streams, input, brovikCompressor(level)), "brovik", level);
                });
    }
    return jobs;
}

// All files as one stream, and many small messages -----------------------------

// Every decoder on zlib's level-6 gzip stream of all the files one after the
// other: a long stream, where the fresh result's first-touch cost shows.
std::vector<Job> streamJobs(const std::string& all, Failures& failures) {
    // A view of the caller's string, which must live until the returned jobs have been run;
    // measureFiles keeps it in a local for that long.
    const Bytes original = bytesOf(all);
    auto stream = std::make_shared<const Output>(zlibCompress(original, 6));
    std::vector<Decompressor> decoders = decompressors();
    // Both kinds of decoder get the same stream, so the rows set the cost of a fresh result beside
    // that of a reused buffer.
    for (const Decompressor& d : reusedBufferDecompressors()) decoders.push_back(d);
    std::vector<Job> jobs;
    for (const Decompressor& d : decoders)
        tryAdding(failures, "stream " + d.codec, [&] {
            auto check = [original](const Output& out) {
                if (!sameBytes(out.bytes(), original)) throw std::runtime_error("decoded output differs from the original");
            };
            check(d.run(stream->bytes()));  // warm-up
            Row row = namedRow("stream", "all files", d.codec, "6", "zlib");
            row.originalBytes = original.size();
            row.compressedBytes = stream->bytes().size();
            auto run = [d, stream] { return d.run(stream->bytes()); };
            jobs.push_back({row, callSampler(run, check)});
        });
    return jobs;
}

// The pieces of each size are zlib streams made by Brovik at level 6; a
// call decodes all of them, each into the same buffer. Only the first 4 MiB
// of a file are cut up, which is plenty of messages.
constexpr size_t smallMessageSizes[] = {1024, 16384, 65536};
// Caps the work per size: a full 4 MiB gives 4096 messages of 1 KiB, 256 of 16 KiB or 64 of 64
// KiB.
constexpr size_t messageInputBytes = size_t{4} << 20;

std::vector<Job> smallMessageJobs(const Input& input, Failures& failures) {
    // A copy, so the jobs returned here do not depend on the input. A file shorter than the cap is
    // used whole.
    const std::string prefix = input.data.substr(0, messageInputBytes);
    std::vector<Job> jobs;
    for (const size_t size : smallMessageSizes) {
        auto messages = std::make_shared<std::vector<std::string>>();
        size_t compressedBytes = 0;
        // The last piece may be short: 40000 bytes cut at 16384 give messages of 16384, 16384 and
        // 7232 bytes.
        for (size_t pos = 0; pos < prefix.size(); pos += size) {
            messages->push_back(brovik::compress(prefix.substr(pos, size), 6, brovik::dfZlib));
            compressedBytes += messages->back().size();
        }
        for (const MessageDecoder& d : messageDecoders())
            tryAdding(failures, "small " + input.name + " " + d.codec, [&] {
                // One message's size is enough room, since no piece is longer than that. Each
                // decoder and size has its own buffer, allocated here so that the timed calls do
                // not pay for it.
                auto buffer = std::make_shared<std::vector<uint8_t>>(size);
                // The warm-up checks every message's bytes; timed calls check
                // the total.
                for (size_t i = 0; i < messages->size(); ++i) {
                    const size_t n = d.run(bytesOf((*messages)[i]), buffer->data(), size);
                    const std::string expected = prefix.substr(i * size, size);
                    if (d.codec != "brovik" && !sameBytes(Bytes(buffer->data(), n), bytesOf(expected)))
                        throw std::runtime_error("a decoded message differs from the original");
                    if (n != expected.size()) throw std::runtime_error("a decoded message has the wrong size");
                }
                // One timed call decodes the whole set, since a single 1 KiB message is very
                // little to time. Messages and buffer are captured as shared pointers because both
                // are created in this function and the job runs after it returns.
                auto run = [d, messages, buffer, size] {
                    size_t total = 0;
                    for (const std::string& m : *messages) total += d.run(bytesOf(m), buffer->data(), size);
                    return total;
                };
                // The pieces cover the prefix without gap or overlap, so the decoded sizes must
                // add up to its length. The number is copied because the prefix does not outlive
                // this function.
                const size_t expectedTotal = prefix.size();
                auto check = [expectedTotal](size_t total) {
                    if (total != expectedTotal) throw std::runtime_error("decoded messages have the wrong size");
                };
                Row row = namedRow("small", input.name, d.codec, "6", std::to_string(size / 1024) + " KiB");
                row.originalBytes = prefix.size();
                // The sum over all messages, so the ratio includes the header and checksum that
                // each small stream carries.
                row.compressedBytes = compressedBytes;
                jobs.push_back({row, callSampler(run, check)});
            });
    }
    return jobs;
}

// Scaling --------------------------------------------------------------------

constexpr int scalingLevels[] = {1, 6, 9};

// Powers of two up to 8, plus the machine's own thread count when it is not among them: 16
// hardware threads give 1, 2, 4, 8 and 16. Counts above the machine's are still measured.
std::vector<int> scalingThreadCounts() {
    std::vector<int> counts = {1, 2, 4, 8};
    // The standard lets hardware_concurrency return 0 when the number is not known; that is taken
    // as one thread.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (std::find(counts.begin(), counts.end(), all) == counts.end()) counts.push_back(all);
    return counts;
}

// One job per level and thread count; each must give the one-thread bytes.
std::vector<Job> scalingJobs(const Input& input, Failures& failures) {
    std::vector<Job> jobs;
    const Bytes data = bytesOf(input.data);
    for (int level : scalingLevels) {
        tryAdding(failures, "scaling level " + std::to_string(level), [&] {
            auto reference = std::make_shared<const std::string>(
                brovik::compress(data.data(), static_cast<int64_t>(data.size()), level, dfGzip));
            // Checked once per level. The jobs below compare their output with this reference byte
            // for byte, so they need no decoding of their own, and a level that fails here queues
            // no jobs at all.
            checkRoundTrip(input, bytesOf(*reference));
            for (int threads : scalingThreadCounts()) {
                Row row = namedRow("scaling", input.name, "brovik", std::to_string(level), std::to_string(threads));
                row.originalBytes = data.size();
                row.compressedBytes = reference->size();
                auto run = [data, level, threads] {
                    return brovik::compress(data.data(), static_cast<int64_t>(data.size()), level, dfGzip,
                                            CompressOptions{threads});
                };
                auto check = [reference](const std::string& out) {
                    if (out != *reference) throw std::runtime_error("output differs from the one-thread bytes");
                };
                jobs.push_back({row, callSampler(run, check)});
            }
        });
    }
    return jobs;
}

// Joins the inputs in path order, or the generated ones when there are no paths. The size limit
// applies to each file before joining, not to the total, so three files under a 10 MiB limit can
// give 30 MiB.
Input concatenatedInputs(const Options& options, const std::vector<std::string>& paths) {
    Input all{"", "", ""};
    const std::vector<Input> generated = paths.empty() ? generatedInputs(options.maxFileBytes) : std::vector<Input>{};
    for (const Input& input : generated) all.data += input.data;
    for (const std::string& path : paths) all.data += readInput(path, options.maxFileBytes).data;
    const size_t files = paths.empty() ? generated.size() : paths.size();
    all.name = std::to_string(files) + " files concatenated";
    return all;
}

// `makeJobs` gives the section's jobs on all the files concatenated.
template <class MakeJobs>
std::vector<Row> measureConcatenated(const Options& options, const std::vector<std::string>& paths,
                                     Failures& failures, const char* section, MakeJobs makeJobs) {
    // Must stay in scope until runInterleaved returns, because the jobs may hold views of its
    // data.
    const Input all = concatenatedInputs(options, paths);
    std::vector<Job> jobs = makeJobs(all, failures);
    std::fprintf(stderr, "%s: %zu bytes, %zu measurements x %d rounds\n", section, all.data.size(), jobs.size(),
                 options.repeat);
    return runInterleaved(std::move(jobs), options.repeat, options.minSeconds, failures);
}

// Decoding scaling -----------------------------------------------------------

// Brovik's level-6 gzip members, each of `memberInput` bytes of the data.
std::string brovikMembers(const std::string& data, size_t memberInput) {
    // Gzip allows members to follow one another in a file, so plain concatenation is a valid
    // stream. With 65536 bytes per member, 100000 bytes become members of 65536 and 34464 bytes.
    std::string out;
    for (size_t pos = 0; pos < data.size(); pos += memberInput)
        out += brovik::compress(data.substr(pos, memberInput), 6, dfGzip);
    return out;
}

// A compressing program's output (`command` reads standard input and
// writes standard output), or "" when it is not installed.
std::string programOutput(const std::string& command, const std::string& data) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps two benchmark runs at the same time from overwriting each other's
    // files.
    const std::string stem = "brovik_bench_program_" + std::to_string(::getpid());
    const auto in = dir / (stem + ".in");
    const auto out = dir / (stem + ".gz");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the command below opens the file.
    std::ofstream(in, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::string line = command + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    std::string result;
    // The shell also returns a non-zero status when the program is missing, so a missing program
    // and a failing one both leave the result empty. The error text is discarded and the caller
    // reports the gap.
    if (std::system(line.c_str()) == 0) {
        std::ifstream packed(out, std::ios::binary);
        result.assign(std::istreambuf_iterator<char>(packed), {});
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return result;
}

// One job per stream and thread count, decoding into one buffer reused
// call after call; each must give the original bytes.
std::vector<Job> decodeScalingJobs(const Input& input, Failures& failures) {
    std::vector<Job> jobs;
    auto original = std::make_shared<const std::string>(input.data);
    // Shared by all the jobs here and sized exactly to the decoded data. Each check reads what the
    // last call left in it, so a check has to run before another job decodes.
    auto buffer = std::make_shared<std::vector<uint8_t>>(input.data.size());
    // Brovik's own output is one member of 4 MiB chunks, each with an empty
    // window, whose starts are not marked: threads find them as they find
    // the blocks of gzip's one stream.
    const std::pair<std::string, std::string> streams[] = {{"brovik 64 KiB members", brovikMembers(input.data, 65536)},
                                                           {"bgzip", programOutput("bgzip -c", input.data)},
                                                           {"brovik one member", brovik::compress(input.data, 6, dfGzip)},
                                                           {"gzip -6 one stream", programOutput("gzip -6 -c", input.data)}};
    for (const auto& [name, packed] : streams) {
        // An absent program is not a failure: the stream is left out with a note and the exit
        // status is unaffected.
        if (packed.empty()) {
            std::fprintf(stderr, "decode-scaling: no %s stream, left out\n", name.c_str());
            continue;
        }
        tryAdding(failures, "decode-scaling " + name, [&] {
            // The job needs its own copy, since the array of streams is destroyed when this
            // function returns.
            auto stream = std::make_shared<const std::string>(packed);
            if (brovik::uncompress(*stream) != *original) throw std::runtime_error("decoded output differs from the original");
            auto check = [original, buffer](int64_t n) {
                if (n != static_cast<int64_t>(original->size()) ||
                    !sameBytes(Bytes(buffer->data(), static_cast<size_t>(n)), bytesOf(*original)))
                    throw std::runtime_error("decoded output differs from the original");
            };
            // `pool`, when given, is kept across the calls: later calls
            // reuse its threads' buffers.
            auto add = [&](const std::string& detail, int threads, std::shared_ptr<brovik::DecodePool> pool) {
                Row row = namedRow("decode-scaling", input.name, "brovik", name, detail);
                row.originalBytes = original->size();
                row.compressedBytes = stream->size();
                // Capturing the shared pointer keeps the pool alive as long as the job, while the
                // call itself gets a raw pointer, which is null for the jobs without a pool.
                auto run = [stream, buffer, threads, pool] {
                    return brovik::uncompressInto(reinterpret_cast<const uint8_t*>(stream->data()),
                                                  static_cast<int64_t>(stream->size()), dfGzip, buffer->data(),
                                                  static_cast<int64_t>(buffer->size()),
                                                  {.threads = threads, .pool = pool.get()});
                };
                jobs.push_back({row, callSampler(run, check)});
            };
            for (int threads : scalingThreadCounts()) add(std::to_string(threads), threads, nullptr);
            // Fixed at 8, which is also among the plain thread counts, so each stream has a
            // matching row without a kept pool to compare with.
            constexpr int pooledThreads = 8;
            add(std::to_string(pooledThreads) + ", kept pool", pooledThreads,
                std::make_shared<brovik::DecodePool>(pooledThreads));
        });
    }
    return jobs;
}

// Checksums ------------------------------------------------------------------

constexpr size_t checksumBufferBytes = size_t{64} << 20;
// The sizes of the checksum's small calls: a page, and a short record.
constexpr size_t smallCallSizes[] = {4096, 256};

// The standard fixes this engine's output for a given seed, so each run checksums the same data.
std::string randomBytes(size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 engine(42);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = engine();
        // Taking bytes out by shifts, lowest first, gives the same buffer on machines of either
        // byte order. The second condition stops inside the last word when size is not a multiple
        // of 8.
        for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
}

// The small calls again on a window that stays in the first-level cache,
// passed over until as many bytes are taken as in the whole buffer: what a
// call costs when its data is at hand, as in a decoder's output.
constexpr size_t inCacheWindowBytes = 16384;

// How the buffer is split into checksum calls. The inCache flag has no effect when callBytes is 0.
struct CallPattern {
    size_t callBytes;  // 0: the whole buffer in one call
    bool inCache;
};

// Each small call is a checksum of its own block, for every codec alike (the
// routines called directly take no running value); the blocks' values are
// folded into one so that all codecs can be compared.
uint32_t inSmallCalls(const Checksum& c, Bytes data, size_t callBytes) {
    uint32_t folded = 0;
    for (size_t pos = 0; pos < data.size(); pos += callBytes) {
        // Rotating by one bit before the exclusive-or makes the order of blocks count. Block
        // values 0x80000001 and then 5 fold to 3 ^ 5 = 6. The min shortens the last call when the
        // data does not divide evenly.
        folded = (folded << 1 | folded >> 31) ^ c.run(data.subspan(pos, std::min(callBytes, data.size() - pos)));
    }
    return folded;
}

// Runs one pattern over the data and returns a single value for it. The same function yields the
// expected values and the timed ones, so the folding is identical on both sides.
uint32_t inCalls(const Checksum& c, Bytes data, CallPattern pattern) {
    if (pattern.callBytes == 0) return c.run(data);
    if (!pattern.inCache) return inSmallCalls(c, data, pattern.callBytes);
    // The data must hold at least one window, or this view would reach past its end.
    const Bytes window = data.first(inCacheWindowBytes);
    // Every pass gives the same value: a multiply and a rotation keep them
    // from cancelling, in every bit.
    uint32_t folded = 0;
    // The 64 MiB buffer gives 4096 passes over the 16 KiB window, so an in-cache job processes as
    // many bytes as the others and its row can state the same size.
    for (size_t pass = 0; pass < data.size() / window.size(); ++pass)
        folded = std::rotl((folded ^ inSmallCalls(c, window, pattern.callBytes)) * 0x01000193u, 13);
    return folded;
}

// The leading space lets the name be appended to an algorithm's. Names are also part of the keys
// for the expected values, so two patterns must not share one: 4096 gives " 4 KiB calls" and 256
// gives " 256-byte calls".
std::string callName(CallPattern pattern) {
    // The size is fixed text, so it has to change together with checksumBufferBytes, as does the
    // "64 MiB random" input name.
    if (pattern.callBytes == 0) return " 64 MiB call";
    std::string name(" ");
    name += pattern.callBytes >= 1024 ? std::to_string(pattern.callBytes / 1024) + " KiB calls"
                                      : std::to_string(pattern.callBytes) + "-byte calls";
    return pattern.inCache ? name + " in cache" : name;
}

std::vector<Job> checksumJobs(const std::string& buffer, Failures& failures) {
    const Bytes data = bytesOf(buffer);
    const std::vector<Checksum> all = checksums();
    // Five patterns result: the whole buffer in one call, then both small sizes over the buffer
    // and both again in cache.
    std::vector<CallPattern> patterns = {{0, false}};
    for (bool inCache : {false, true})
        for (size_t callBytes : smallCallSizes) patterns.push_back({callBytes, inCache});
    // zlib's values, per algorithm and call pattern.
    std::map<std::pair<std::string, std::string>, uint32_t> expected;
    // A separate pass fills the whole table first, so the order in which checksums() lists the
    // codecs does not matter.
    for (const Checksum& c : all)
        if (c.codec == "zlib")
            for (CallPattern pattern : patterns) expected[{c.algorithm, callName(pattern)}] = inCalls(c, data, pattern);
    std::vector<Job> jobs;
    for (const Checksum& c : all) {
        for (const CallPattern pattern : patterns) {
            const std::string detail = c.algorithm + callName(pattern);
            auto run = [c, data, pattern] { return inCalls(c, data, pattern); };
            // at throws if zlib has no entry for this algorithm, so an algorithm can be added for
            // another codec only if zlib's list has it too.
            const uint32_t value = expected.at({c.algorithm, callName(pattern)});
            auto check = [value](uint32_t got) {
                if (got != value) throw std::runtime_error("checksum differs from zlib's");
            };
            Row row = namedRow("checksum", "64 MiB random", c.codec, "", detail);
            row.originalBytes = data.size();
            row.checksum = value;
            tryAdding(failures, "checksum " + c.codec + " (" + detail + ")", [&] {
                check(run());  // warm-up
                jobs.push_back({row, callSampler(run, check)});
            });
        }
    }
    return jobs;
}

// Report ---------------------------------------------------------------------

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    // The line reads like "model name : X", and the +2 skips the colon and the space after it.
    // Where the file or the line does not exist, the result is "unknown".
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
    return "unknown";
}

std::string compilerName() {
#if defined(__clang__)
    // Clang also defines __GNUC__, so it has to be tested for first. Its version string already
    // names the compiler, whereas GCC's does not, hence the prefix below.
    return __VERSION__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return "unknown";
#endif
}

void printHeader(const Options& options) {
    std::printf("brovik_bench%s\nCPU: %s\nCompiler: %s\nLibraries: brovik (this build)", options.quick ? " --quick" : "",
                cpuModel().c_str(), compilerName().c_str());
    std::string absent;
    for (const Library& library : libraries()) {
        // An empty version marks a library that this build lacks. Such names are gathered and
        // printed on their own line after the loop.
        if (library.version.empty()) absent += " " + library.name;
        else std::printf(", %s %s", library.name.c_str(), library.version.c_str());
    }
    std::printf("\n");
    if (!absent.empty()) std::printf("Absent from this build (not measured):%s\n", absent.c_str());
    std::printf("Timing: %d round(s), samples of at least %.2f s, median; MB = 10^6 bytes\n", options.repeat,
                options.minSeconds);
    // Pushes the header out before the long measurements start, even when the output goes to a
    // file or a pipe.
    std::fflush(stdout);
}

// Measures the sections that work file by file. Files are loaded one at a time and measured before
// the next is read, so only the stream section, which joins them all, holds more than one in
// memory.
std::vector<Row> measureFiles(const Options& options, const std::vector<std::string>& paths, Failures& failures) {
    std::vector<Row> rows;
    auto measure = [&](const Input& input) {
        if (input.data.empty()) {
            // Only a note: an empty file adds no rows and no failure, so the run can still end
            // with status 0.
            std::fprintf(stderr, "%s: empty, skipped\n", input.name.c_str());
            return;
        }
        std::vector<Job> jobs = jobsFor(input, options, failures);
        if (hasSection(options, "messages"))
            for (Job& job : messageJobs(input.name, input.data, failures)) jobs.push_back(std::move(job));
        std::fprintf(stderr, "%s: %zu bytes, %zu measurements x %d rounds\n", input.name.c_str(), input.data.size(),
                     jobs.size(), options.repeat);
        for (Row& row : runInterleaved(std::move(jobs), options.repeat, options.minSeconds, failures))
            rows.push_back(std::move(row));
    };
    auto runJobs = [&](const std::string& what, std::vector<Job> jobs) {
        std::fprintf(stderr, "%s: %zu measurements x %d rounds\n", what.c_str(), jobs.size(), options.repeat);
        for (Row& row : runInterleaved(std::move(jobs), options.repeat, options.minSeconds, failures))
            rows.push_back(std::move(row));
    };
    const bool perFile = hasSection(options, "compress") || hasSection(options, "decompress") ||
                         hasSection(options, "messages");
    // With a single file the joined stream would be that file alone, so the section needs at least
    // two. It does not use generated data either.
    const bool stream = hasSection(options, "stream") && paths.size() > 1;
    const bool small = hasSection(options, "small");
    if (!perFile && !stream && !small) return rows;
    // Generated data stands in only for the per-file sections; without paths the small section
    // yields no rows, as it looks for files by name.
    if (paths.empty() && perFile)
        for (const Input& input : generatedInputs(options.maxFileBytes)) measure(input);
    std::string all;
    for (const std::string& path : paths) {
        Input input = readInput(path, options.maxFileBytes);
        if (perFile) measure(input);
        if (stream) all += input.data;
        // dickens and xml, the text files of Silesia; any file named so.
        if (small && (input.name == "dickens" || input.name == "xml"))
            runJobs(input.name + " small messages", smallMessageJobs(input, failures));
    }
    if (stream) runJobs("all files as one stream", streamJobs(all, failures));
    return rows;
}

// Compression rows first, then decompression: the order the tables show.
std::vector<Row> bySection(std::vector<Row> rows) {
    const std::vector<std::string> order = {"compress", "scaling", "decompress", "decode-scaling", "stream", "small", "messages", "checksum", "memory"};
    // The sort is stable, so rows of one section keep the order in which they were measured. A
    // section missing from the list is found at its end and sorts last, so a new section should be
    // added there.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return std::find(order.begin(), order.end(), a.section) < std::find(order.begin(), order.end(), b.section);
    });
    return rows;
}

void printRows(const Options& options, const std::vector<Row>& rows) {
    printTables(std::cout, rows);
    if (options.markdown) {
        std::cout << "\n";
        printMarkdown(std::cout, rows);
    }
}

// Prints the tables from saved rows without measuring anything. No totals are added here because
// run passes its rows through withTotals before saving them.
int showTsv(const Options& options) {
    std::ifstream in(options.fromTsvPath);
    if (!in) throw std::runtime_error("cannot read " + options.fromTsvPath);
    printRows(options, readTsv(in));
    return 0;
}

// Goes from paths to rows to tables. Each section appends its rows and adds to one shared failure
// list, so a broken codec costs only its own rows and is reported at the end. Returns 0, or 1 if
// anything failed.
int run(const Options& options) {
    if (!options.fromTsvPath.empty()) return showTsv(options);
    const std::vector<std::string> paths = inputPaths(options.paths);
    // Catches folders without regular files. Otherwise the empty list would look like a run given
    // no paths, and generated data would be measured in place of what was asked for.
    if (paths.empty() && !options.paths.empty()) throw std::runtime_error("no files to measure");
    printHeader(options);
    Failures failures;
    std::vector<Row> rows = measureFiles(options, paths, failures);
    if (hasSection(options, "scaling"))
        for (Row& row : measureConcatenated(options, paths, failures, "scaling", scalingJobs))
            rows.push_back(std::move(row));
    if (hasSection(options, "decode-scaling"))
        for (Row& row : measureConcatenated(options, paths, failures, "decode-scaling", decodeScalingJobs))
            rows.push_back(std::move(row));
    if (hasSection(options, "checksum")) {
        std::fprintf(stderr, "checksums: 64 MiB\n");
        // The random buffer is a temporary that the jobs only view. It lives until this whole
        // range expression has been evaluated, which includes the measuring, and is freed before
        // the rows are moved.
        for (Row& row : runInterleaved(checksumJobs(randomBytes(checksumBufferBytes), failures), options.repeat,
                                       options.minSeconds, failures))
            rows.push_back(std::move(row));
    }
    if (hasSection(options, "memory")) {
        std::fprintf(stderr, "memory: %llu bytes per job\n", static_cast<unsigned long long>(options.memoryBytes));
        for (Row& row : runMemorySection(options, paths.empty() ? "" : paths.front(), failures)) rows.push_back(std::move(row));
    }
    // Sorting comes before the totals, and the tables and the saved file are both made from this
    // same final list.
    rows = withTotals(bySection(std::move(rows)));
    printRows(options, rows);
    if (!options.tsvPath.empty()) {
        std::ofstream tsv(options.tsvPath);
        writeTsv(tsv, rows);
        // Tested after writing, so one check covers a file that could not be opened as well as a
        // write that failed. It must precede the loop below to be printed and counted in the exit
        // status.
        if (!tsv) failures.push_back("cannot write " + options.tsvPath);
    }
    for (const std::string& failure : failures) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace brovik::bench

int main(int argc, char** argv) {
    using namespace brovik::bench;
    // Comes before help and option parsing, so a child process started for a memory measurement
    // hands its arguments straight to memoryChildMain and never starts a benchmark of its own.
    if (argc > 1 && std::string(argv[1]) == memoryChildCommand) return memoryChildMain(argc, argv);
    if (wantsHelp(argc, argv)) {
        printHelp(argv[0]);
        return 0;
    }
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brovik_bench: %s\n", e.what());
        // Status 2 means the run was broken off by an exception, from bad options or an unreadable
        // file for example. Status 1 means it finished but some measurements failed.
        return 2;
    }
}
