// brovik: a gzip-style command-line tool over the Brovik library.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "tool.h"

namespace brovik::cli {

namespace {

// Writing past the file size limit then fails with EFBIG, which the tool
// reports, instead of killing it mid-write. SIGPIPE keeps its default: a
// reader that closes the pipe (`brovik -dc big.gz | head`) ends the tool
// quietly, as it ends gzip and every other filter.
void handleWriteFailuresAsErrors() { signal(SIGXFSZ, SIG_IGN); }

// Under an address-space limit (ulimit -v) each thread's malloc arena, which
// reserves 64 MiB of it, would use the limit up long before the tool's own
// memory does: the threads share one arena then. Their buffers are large and
// come from mmap, so they hardly wait for each other.
void fitMallocToAddressSpaceLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
}

int usageError(const std::string& error) {
    std::fprintf(stderr, "brovik: %s\nTry 'brovik --help' for more information.\n", error.c_str());
    return 2;
}

int runCommandLine(const std::string& program, const std::vector<std::string>& args) {
    const char* gzipVariable = std::getenv("GZIP");
    const ParsedCommandLine parsed = parseCommandLine(args, program, gzipVariable == nullptr ? "" : gzipVariable);
    switch (parsed.action) {
        case Action::usageError:
            return usageError(parsed.error);
        case Action::help:
            std::fputs(helpText().c_str(), stdout);
            return 0;
        case Action::licence:
            std::fputs(licenceText().c_str(), stdout);
            return 0;
        case Action::version:
            std::puts("brovik " BROVIK_VERSION_STRING);
            return 0;
        case Action::run:
            break;
    }
    if (parsed.gzipVariableWarning)
        std::fputs("brovik: warning: GZIP environment variable is deprecated; use an alias or script\n", stderr);
    handleWriteFailuresAsErrors();
    fitMallocToAddressSpaceLimit();
    return runTool(parsed.options);
}

}  // namespace

}  // namespace brovik::cli

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "brovik";
    return brovik::cli::runCommandLine(program, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}
