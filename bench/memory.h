// Peak memory of single jobs. Each job runs in a child process (this same
// program, started with a hidden subcommand) that builds its input, runs the
// one call, and reports its peak resident size from getrusage: nothing else
// the benchmark did can be in the figure.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "report.h"
#include "timing.h"

namespace brovik::bench {

inline constexpr const char* memoryChildCommand = "--memory-child";

// `source` is the file the input is made from, or empty for generated data.
std::vector<Row> runMemorySection(const Options& options, const std::string& source, Failures& failures);

// The child's side: argv[1] is memoryChildCommand. Returns the exit status.
int memoryChildMain(int argc, char** argv);

}  // namespace brovik::bench
