// Command line of brovik_bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brovik::bench {

struct Options {
    std::vector<std::string> paths;  // files, or folders whose regular files are all taken
    std::vector<std::string> sections = {"compress", "scaling", "decompress", "decode-scaling", "stream", "small", "messages", "checksum", "memory"};
    std::vector<int> levels;  // Brovik's; every valid level unless given
    int repeat = 5;
    double minSeconds = 0.3;
    uint64_t maxFileBytes = 0;  // 0: whole files
    uint64_t memoryBytes = 100'000'000;
    std::string tsvPath;
    std::string fromTsvPath;  // show a finished run's TSV instead of measuring
    bool markdown = false;
    bool quick = false;
};

// Throws std::runtime_error with a message fit for the user.
Options parseOptions(int argc, char** argv);
bool wantsHelp(int argc, char** argv);
void printHelp(const char* program);

bool hasSection(const Options& options, const std::string& section);

}  // namespace brovik::bench
