// What the brovik tool does with its files, once the command line is parsed.
#pragma once

#include "options.h"

namespace brovik::cli {

// Processes every file named in `options` (or standard input) and returns
// the exit status: 0 when all succeeded, 1 when any failed, 2 when there
// were warnings only.
int runTool(const Options& options);

}  // namespace brovik::cli
