/*
 * Turns the command line into an Options value and holds the help text. Parsing goes over the
 * arguments twice: first for --quick, which replaces a group of defaults, then for the rest, so an
 * explicit option wins wherever it stands. Values are checked as they are read, and a bad one
 * throws a std::runtime_error whose message names the option. Brovik's levels are filled in last,
 * when nothing has set them.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "brovik/common.h"
#include "brovik/optimal.h"
#include "codecs.h"

namespace brovik::bench {
namespace {

// Empty items are dropped, so "1,,6," gives 1 and 6. parseLevels() relies on this when it looks at
// an item's first character.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

double parseNumber(const std::string& option, const std::string& text) {
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stod stops at the first character it cannot use, so the whole text must have been consumed:
    // "12x" uses 2 of 3 characters and is refused. Text that is no number, or one out of range,
    // leaves `used` at 0 and fails the same comparison.
    if (used != text.size() || value < 0) throw std::runtime_error(option + " needs a non-negative number, not '" + text + "'");
    return value;
}

std::vector<int> parseLevels(const std::string& text) {
    std::vector<int> levels;
    for (const std::string& item : splitList(text)) {
        // parseNumber() refuses negative values, so the sign is taken off first and put back: "-2"
        // is parsed as 2 and becomes -2.
        const double value = item.front() == '-' ? -parseNumber("--levels", item.substr(1)) : parseNumber("--levels", item);
        const int level = static_cast<int>(value);
        // The comparison with the double refuses fractions: 6.5 is cut to 6, which differs from
        // 6.5. The message below spells the bounds out as numbers, so it has to follow the
        // constants if they change.
        if (level != value || level < levelHuffmanOnly || level > lastOptimalLevel)
            throw std::runtime_error("--levels takes Brovik levels from -2 to 12, not " + item);
        levels.push_back(level);
    }
    return levels;
}

std::vector<std::string> parseSections(const std::string& text) {
    // A new section has to be added here, in the message below, in the default list of Options and
    // in the help text; a name absent from this list cannot be chosen with --only.
    const std::vector<std::string> known = {"compress", "scaling", "decompress", "decode-scaling", "stream", "small", "messages", "checksum", "memory"};
    std::vector<std::string> sections = splitList(text);
    for (const std::string& s : sections)
        if (std::find(known.begin(), known.end(), s) == known.end())
            throw std::runtime_error("--only knows compress, scaling, decompress, decode-scaling, stream, small, messages, checksum and memory, not " + s);
    return sections;
}

// Overwrites the fields it touches, so it must run before the other options are applied. A minimum
// time of 0 lets a sample be a single call.
void applyQuick(Options& o) {
    o.quick = true;
    o.levels = {-2, 0, 1, 2, 6, 9};
    o.repeat = 1;
    o.minSeconds = 0;
    // Binary units here, 2 MiB being 2097152 bytes, whereas --max-mb and --memory-mb count in
    // millions.
    o.maxFileBytes = 2 << 20;
    o.memoryBytes = 16 << 20;
}

}  // namespace

// To be asked before parseOptions(), which knows neither --help nor -h and would throw on them as
// unknown options.
bool wantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return true;
    return false;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    // --quick sets defaults that the other options may then override.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--quick") applyQuick(o);
    // Where an option is given twice the later value stands, while paths add up in the order
    // given.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own index, so the value is not looked at again as an option. This is
        // also what lets "--levels -2,6" work, although its value starts with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        // Already applied by the first pass; applying it again here would undo options that came
        // before it. Further down, --repeat is cut to a whole number and raised to at least 1,
        // --max-mb 1.5 becomes 1500000 bytes, and a lone "-" counts as a path, not as an option.
        if (arg == "--quick") continue;
        else if (arg == "--only") o.sections = parseSections(value());
        else if (arg == "--levels") o.levels = parseLevels(value());
        else if (arg == "--repeat") o.repeat = std::max(1, static_cast<int>(parseNumber(arg, value())));
        else if (arg == "--min-time") o.minSeconds = parseNumber(arg, value());
        else if (arg == "--max-mb") o.maxFileBytes = static_cast<uint64_t>(parseNumber(arg, value()) * 1e6);
        else if (arg == "--memory-mb") o.memoryBytes = static_cast<uint64_t>(parseNumber(arg, value()) * 1e6);
        else if (arg == "--tsv") o.tsvPath = value();
        else if (arg == "--from-tsv") o.fromTsvPath = value();
        else if (arg == "--markdown") o.markdown = true;
        else if (arg.starts_with("-") && arg != "-") throw std::runtime_error("unknown option " + arg + " (see --help)");
        else o.paths.push_back(arg);
    }
    // Reached with levels set if --quick or --levels gave some. The default stops at levelBest, so
    // the near-optimal levels above it, up to lastOptimalLevel, run only when asked for by name.
    if (o.levels.empty())
        for (int level = levelHuffmanOnly; level <= levelBest; ++level) o.levels.push_back(level);
    return o;
}

// Compares whole names, so "decode-scaling" does not also select "scaling".
bool hasSection(const Options& options, const std::string& section) {
    return std::find(options.sections.begin(), options.sections.end(), section) != options.sections.end();
}

void printHelp(const char* program) {
    // The text is a printf format with two %s, one in the usage line and one in the taskset line,
    // so `program` is passed twice and a literal percent sign would have to be doubled. The
    // defaults it quotes, such as 5 rounds, 0.3 seconds and 100 MB, are plain text: they must be
    // changed together with the initial values in Options, and the --quick figures together with
    // applyQuick().
    std::printf(
        "usage: %s [options] [FILE|FOLDER]...\n"
        "\n"
        "Measures Brovik beside zlib, libdeflate and ISA-L (the last two when the build\n"
        "found them) in one process. A folder stands for the regular files directly\n"
        "inside it (not its subfolders), in name order. With no file, two generated\n"
        "inputs of 8 MiB are measured: text-like and binary records.\n"
        "\n"
        "Sections (all by default):\n"
        "  compress    MB/s of input and ratio, gzip framing: Brovik at each level,\n"
        "              zlib 1 6 9, libdeflate 1 6 9 10 11 12, ISA-L 0 1 2 3\n"
        "  scaling     Brovik's threads (1, 2, 4, 8 and every hardware thread) at\n"
        "              levels 1, 6 and 9 on all the files concatenated into one\n"
        "              buffer; every count must give the one-thread bytes\n"
        "  decompress  MB/s of output: every decoder on zlib's level-6 stream, into a\n"
        "              fresh result and (the -into decoders) into a reused buffer,\n"
        "              and Brovik both ways and libdeflate-into on Brovik's own\n"
        "              output at each level\n"
        "  decode-scaling  Brovik's decoding threads (1, 2, 4, 8 and every hardware\n"
        "              thread) into a reused buffer, on all the files concatenated\n"
        "              as gzip members: Brovik's level 6 in members of 64 KiB, and\n"
        "              bgzip's output, and as one stream of gzip -6, when the\n"
        "              programs are installed\n"
        "  stream      the same decoders on all the files as one stream (with two\n"
        "              files or more)\n"
        "  small       messages/s decoding the first 4 MiB of files named dickens\n"
        "              or xml cut into 1, 16 and 64 KiB pieces, each a zlib stream\n"
        "              of Brovik's level 6: Brovik's uncompress and uncompressInto\n"
        "              and libdeflate into a reused buffer\n"
        "  messages    messages per second: zlib-format compress and uncompress calls\n"
        "              on pieces of 100 B to 64 KiB at levels 1 and 6, Brovik beside\n"
        "              zlib's compress2/uncompress and libdeflate (its state reused)\n"
        "  checksum    CRC-32 and Adler-32 GB/s on 64 MiB of random bytes, in one call\n"
        "              and in 4 KiB and 256-byte calls, over the whole buffer and on\n"
        "              a 16 KiB window that stays in cache; every codec must give the\n"
        "              same values\n"
        "  memory      peak resident size of one compression and one decompression\n"
        "              of a 100 MB input (the first file repeated or cut to size),\n"
        "              each in a child process of its own\n"
        "\n"
        "Compression rows also give the minor page faults of one call (getrusage).\n"
        "\n"
        "Every timed result is checked: compressed output decodes (by Brovik and by\n"
        "zlib) to the input, decoded output equals the original. A wrong result is\n"
        "printed and makes the exit status 1.\n"
        "\n"
        "Timing: one untimed warm-up call per measurement (it is the one that is\n"
        "decoded to check it), then --repeat rounds; in each round every measurement\n"
        "of a file takes one sample in turn, a sample being as many calls as last\n"
        "--min-time seconds. The figure is the median sample.\n"
        "\n"
        "Options:\n"
        "  --only LIST       sections to run, e.g. compress,decompress\n"
        "  --levels LIST     Brovik levels, e.g. -2,1,6,9,12 (default: -2 to 9; 10 to\n"
        "                    12 are the near-optimal levels of CompressOptions)\n"
        "  --repeat N        rounds of samples (default 5)\n"
        "  --min-time S      seconds each sample lasts at least (default 0.3)\n"
        "  --max-mb N        measure only the first N MB of each file\n"
        "  --memory-mb N     size of the memory section's input (default 100)\n"
        "  --tsv FILE        write every row, per file and total, as TSV\n"
        "  --markdown        print markdown tables after the plain ones (README form)\n"
        "  --from-tsv FILE   measure nothing: print the tables of a run's TSV file\n"
        "  --quick           a check run: Brovik levels -2,0,1,2,6,9, the first 2 MiB\n"
        "                    of each file, one round of one call, a 16 MiB memory input\n"
        "  --help            this text\n"
        "\n"
        "Pin it to one core for steadier figures: taskset -c 2 %s FILES (the\n"
        "scaling section then runs on that core alone: give it as many as it needs)\n",
        program, program);
}

}  // namespace brovik::bench
