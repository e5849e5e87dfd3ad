// The command line of the brovik tool, parsed into a plain record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brovik.h"

namespace brovik::cli {

enum class Mode { compress, decompress, test, list };

struct Options {
    Mode mode = Mode::compress;
    int64_t level = levelDefault;
    std::optional<CompressedDataFormat> format;  // unset: gzip to compress, detected to decompress
    std::string suffix;                          // empty: the format's own suffix
    bool toStdout = false;
    bool keep = false;
    bool force = false;
    bool verbose = false;
    bool quiet = false;      // no warnings
    bool storeName = true;     // compressing: the file's name and time go into the gzip header (-n: not)
    bool restoreName = false;  // decompressing, listing (-N): the stored name and time are used
    bool recursive = false;
    int threads = 0;  // threads to compress and decompress with (-p); 0: every hardware thread
    std::vector<std::string> files;  // empty: standard input to standard output
};

enum class Action { run, help, version, licence, usageError };

struct ParsedCommandLine {
    Action action = Action::run;
    Options options;
    std::string error;  // what is wrong, when action is usageError
    // The GZIP variable held options, which gzip warns about unless -q.
    bool gzipVariableWarning = false;
};

// `args` are the arguments after the program name; `program` is the name the
// tool was called by: as gunzip it decompresses, as zcat it decompresses to
// standard output. `gzipVariable` is the value of the GZIP environment
// variable, whose options come before the arguments, as gzip 1.12 takes them:
// long options may be abbreviated, as getopt allows.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& program = "brovik",
                                   const std::string& gzipVariable = "");

std::string helpText();
std::string licenceText();

}  // namespace brovik::cli
