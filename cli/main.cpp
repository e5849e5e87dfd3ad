// brovik: a gzip-style command-line tool over the Brovik library.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "tool.h"

namespace brovik::cli {

namespace {

// Writing to a closed pipe or past the file size limit then fails with
// EPIPE or EFBIG, which the tool handles, instead of killing it mid-write.
void handleWriteFailuresAsErrors() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int usageError(const std::string& error) {
    std::fprintf(stderr, "brovik: %s\nTry 'brovik --help' for more information.\n", error.c_str());
    return 2;
}

int runCommandLine(const std::vector<std::string>& args) {
    const ParsedCommandLine parsed = parseCommandLine(args);
    switch (parsed.action) {
        case Action::usageError:
            return usageError(parsed.error);
        case Action::help:
            std::fputs(helpText().c_str(), stdout);
            return 0;
        case Action::version:
            std::puts("brovik " BROVIK_VERSION);
            return 0;
        case Action::run:
            break;
    }
    handleWriteFailuresAsErrors();
    return runTool(parsed.options);
}

}  // namespace

}  // namespace brovik::cli

int main(int argc, char** argv) {
    return brovik::cli::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
