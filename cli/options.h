// The command line of the brovik tool, parsed into a plain record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brovik.h"

namespace brovik::cli {

enum class Mode { compress, decompress, test };

struct Options {
    Mode mode = Mode::compress;
    int64_t level = levelDefault;
    std::optional<CompressedDataFormat> format;  // unset: gzip to compress, detected to decompress
    std::string suffix;                          // empty: the format's own suffix
    bool toStdout = false;
    bool keep = false;
    bool force = false;
    bool verbose = false;
    int threads = 0;  // compression threads (-p); 0: every hardware thread
    std::vector<std::string> files;  // empty: standard input to standard output
};

enum class Action { run, help, version, usageError };

struct ParsedCommandLine {
    Action action = Action::run;
    Options options;
    std::string error;  // what is wrong, when action is usageError
};

// `args` are the arguments after the program name.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

std::string helpText();

}  // namespace brovik::cli
