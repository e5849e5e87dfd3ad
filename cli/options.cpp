/*
 * Turns the name the program was called by, the GZIP variable and the arguments into one
 * ParsedCommandLine. The name sets starting values, then the variable's words and the arguments go
 * through the same parser, so that of two options setting the same field the later one wins.
 * Options without a value end in applyFlag; the others take theirs from the same word or the next
 * one. A step that fails leaves its message in the result and returns false up the chain, which
 * parseCommandLine turns into a usage error.
 */
#include "options.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace brovik::cli {

namespace {

// Compares the whole name and its case, so "GZIP" or "gz" gives nothing, which setFormat reports
// as an error.
std::optional<CompressedDataFormat> formatNamed(const std::string& name) {
    if (name == "gzip") return dfGzip;
    if (name == "zlib") return dfZlib;
    if (name == "deflate") return dfDeflate;
    return std::nullopt;
}

// The value of an option that takes one: its inline part, or else the next
// argument. Returns false when there is none.
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::optional<std::string>& inlineValue,
               std::string& value) {
    // An inline value counts even when it is empty: "--suffix=" hands over an empty string and
    // does not reach for the next argument.
    if (inlineValue) {
        value = *inlineValue;
        return true;
    }
    if (i + 1 >= args.size()) return false;
    // Moving the caller's index makes the loop in parseArguments step over the value, which would
    // otherwise be read again as an option or a file. The value is taken whatever it looks like:
    // in "-S -d" the suffix is "-d".
    value = args[++i];
    return true;
}

bool setFormat(ParsedCommandLine& parsed, const std::string& name) {
    parsed.options.format = formatNamed(name);
    if (parsed.options.format) return true;
    parsed.error = "invalid format '" + name + "' (gzip, zlib or deflate)";
    return false;
}

bool setSuffix(ParsedCommandLine& parsed, const std::string& suffix) {
    parsed.options.suffix = suffix;
    // A slash would make part of the suffix a folder name, and an empty suffix would not tell the
    // compressed file from its source.
    if (!suffix.empty() && suffix.find('/') == std::string::npos) return true;
    parsed.error = "invalid suffix '" + suffix + "'";
    return false;
}

// Returns false so that a caller can store the message and leave in one statement.
bool fail(ParsedCommandLine& parsed, std::string error) {
    parsed.error = std::move(error);
    return false;
}

// -p N: a whole number from 1 up.
bool setThreads(ParsedCommandLine& parsed, const std::string& value) {
    int threads = 0;
    for (char c : value) {
        // The bound is tested before the next digit is added, so threads is at most 100000 when
        // multiplied and the result at most 1000009, which an int holds. So 1000000 is accepted
        // and 10000000 is not.
        if (c < '0' || c > '9' || threads > 100000) return fail(parsed, "invalid number of processes '" + value + "'");
        threads = threads * 10 + (c - '0');
    }
    // Catches 0 and also the empty value of "--processes=", for which the loop never ran.
    if (threads < 1) return fail(parsed, "invalid number of processes '" + value + "'");
    parsed.options.threads = threads;
    return true;
}

// The options without a value, long and short spelling.
bool applyFlag(ParsedCommandLine& parsed, const std::string& name) {
    // Options that oppose each other set both fields, so the last one given wins: "-qv" is verbose
    // and "-vq" is quiet. In the same way -d, -t and -l share the mode, and -h, -L and -V share
    // the action. An unknown name changes nothing and returns false, which isOptionLetter relies
    // on.
    Options& o = parsed.options;
    if (name == "c" || name == "stdout" || name == "to-stdout") o.toStdout = true;
    else if (name == "d" || name == "decompress" || name == "uncompress") o.mode = Mode::decompress;
    else if (name == "t" || name == "test") o.mode = Mode::test;
    else if (name == "k" || name == "keep") o.keep = true;
    else if (name == "f" || name == "force") o.force = true;
    else if (name == "v" || name == "verbose") o.verbose = true, o.quiet = false;
    else if (name == "q" || name == "quiet" || name == "silent") o.quiet = true, o.verbose = false;
    else if (name == "n" || name == "no-name") o.storeName = false, o.restoreName = false;
    else if (name == "N" || name == "name") o.storeName = true, o.restoreName = true;
    else if (name == "l" || name == "list") o.mode = Mode::list;
    else if (name == "r" || name == "recursive") o.recursive = true;
    else if (name == "L" || name == "license" || name == "licence") parsed.action = Action::licence;
    // Accepted so that scripts written for gzip run; the output is the same
    // with or without it.
    else if (name == "rsyncable") {}
    else if (name == "h" || name == "help") parsed.action = Action::help;
    else if (name == "V" || name == "version") parsed.action = Action::version;
    else if (name == "fast") o.level = levelFastest;
    else if (name == "best") o.level = levelBest;
    else if (name == "store") o.level = levelStore;
    else if (name == "huffman-only") o.level = levelHuffmanOnly;
    else return false;
    return true;
}

// Every long option, each with the spelling that applyFlag and the options
// with a value take; other spellings are the same option.
struct LongOption {
    const char* name;
    const char* option;
};
// A new option without a value needs an entry here and a branch in applyFlag; one with a value
// needs its name tested in parseLongOption. Entries with the same second column count as one
// option when an abbreviation fits several of them.
constexpr LongOption longOptions[] = {
    {"stdout", "c"},          {"to-stdout", "c"},       {"decompress", "d"},  {"uncompress", "d"},
    {"test", "t"},            {"keep", "k"},            {"force", "f"},       {"verbose", "v"},
    {"quiet", "q"},           {"silent", "q"},          {"no-name", "n"},     {"name", "N"},
    {"list", "l"},            {"recursive", "r"},       {"license", "L"},     {"licence", "L"},
    {"rsyncable", "rsyncable"}, {"help", "h"},          {"version", "V"},     {"fast", "fast"},
    {"best", "best"},         {"store", "store"},       {"huffman-only", "huffman-only"},
    {"format", "format"},     {"suffix", "suffix"},     {"processes", "processes"},
};

// The long option that `name` names, whole or by an abbreviation that fits
// only one option, as getopt takes them; nothing, with the error, otherwise.
std::optional<LongOption> longOptionNamed(ParsedCommandLine& parsed, const std::string& name, const std::string& arg) {
    std::vector<LongOption> fits;
    for (const LongOption& option : longOptions) {
        if (name == option.name) return option;
        // The option's name is cut to the length of the given one. A given name that is longer
        // stays unequal, so "--keeping" does not fit "keep".
        if (std::string_view(option.name).substr(0, name.size()) == name) fits.push_back(option);
    }
    if (fits.empty()) {
        fail(parsed, "unrecognized option '" + arg + "'");
        return std::nullopt;
    }
    const auto sameOption = [&](const LongOption& o) { return std::string_view(o.option) == fits[0].option; };
    // "--lic" fits license and licence, which are both L, so the first is returned. "--li" fits
    // list as well and is refused as ambiguous.
    if (std::all_of(fits.begin(), fits.end(), sameOption)) return fits[0];
    std::string error = "option '--" + name + "' is ambiguous; possibilities:";
    for (const LongOption& option : fits) error += std::string(" '--") + option.name + "'";
    fail(parsed, error);
    return std::nullopt;
}

bool parseLongOption(ParsedCommandLine& parsed, const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    const size_t equals = arg.find('=');
    // Splits at the first equals sign, so later ones belong to the value: "--suffix=a=b" gives
    // "a=b".
    const std::optional<std::string> inlineValue =
        equals == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(equals + 1));
    // For "--format=zlib" the equals sign is at 8, so the name is the 6 characters from position 2
    // on.
    const std::optional<LongOption> option =
        longOptionNamed(parsed, arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2), arg);
    if (!option) return false;
    // Goes on with the full name from the table, so that an abbreviation such as "--proc" reaches
    // the branch for options with a value, and messages show the whole name.
    const std::string name = option->name;
    if (name == "format" || name == "suffix" || name == "processes") {
        std::string value;
        if (!takeValue(args, i, inlineValue, value)) return fail(parsed, "option '--" + name + "' requires an argument");
        if (name == "processes") return setThreads(parsed, value);
        return name == "format" ? setFormat(parsed, value) : setSuffix(parsed, value);
    }
    if (inlineValue) return fail(parsed, "option '--" + name + "' doesn't allow an argument");
    return applyFlag(parsed, option->option);
}

// A cluster such as -dc, -9k or -S.suf: letters, digits for the level, and
// S, whose value is the rest of the cluster or the next argument.
bool parseShortOptions(ParsedCommandLine& parsed, const std::vector<std::string>& args, size_t& i) {
    const std::string arg = args[i];
    for (size_t j = 1; j < arg.size(); ++j) {
        const char letter = arg[j];
        // "-12" is level 12, and the second digit is consumed here. "-13" does not fit this case:
        // it sets level 1 and then level 3, so 3 remains.
        if (letter == '1' && j + 1 < arg.size() && arg[j + 1] >= '0' && arg[j + 1] <= '2') {
            // -10, -11 and -12 are the near-optimal levels, as in pigz and
            // libdeflate-gzip (gzip reads -12 as -1 -2).
            parsed.options.level = 10 + (arg[++j] - '0');
        } else if (letter >= '0' && letter <= '9') {
            parsed.options.level = letter - '0';
        } else if (letter == 'S' || letter == 'p') {
            // The value takes the rest of the word, so no option letter can follow S or p: in
            // "-Sdk" the suffix is "dk". When nothing follows the letter, rest holds no value at
            // all, not an empty string, and that sends takeValue to the next argument.
            const std::optional<std::string> rest =
                j + 1 < arg.size() ? std::optional<std::string>(arg.substr(j + 1)) : std::nullopt;
            std::string value;
            if (!takeValue(args, i, rest, value))
                return fail(parsed, std::string("option requires an argument -- '") + letter + "'");
            return letter == 'S' ? setSuffix(parsed, value) : setThreads(parsed, value);
        } else if (!applyFlag(parsed, std::string(1, letter))) {
            return fail(parsed, std::string("invalid option -- '") + letter + "'");
        }
    }
    return true;
}

// gzip 1.12 takes from its GZIP variable only the options that change how
// the work is done, not what is done: levels, -n, -N, -q, -v, --rsyncable.
bool allowedInGzipVariable(std::string_view option) {
    if (option.size() == 1 && option[0] >= '0' && option[0] <= '9') return true;
    // Long options are looked up by the second column of longOptions, so "--quiet" arrives here as
    // "q" and needs no entry of its own.
    for (const char* allowed : {"fast", "best", "rsyncable", "n", "N", "q", "v"})
        if (option == allowed) return true;
    return false;
}

// Whether `letter` is an option letter: one without a value, or S or p.
bool isOptionLetter(char letter) {
    // Tries the letter on a result that is thrown away, so that the letters without a value are
    // listed in applyFlag alone.
    ParsedCommandLine scratch;
    return letter == 'S' || letter == 'p' || applyFlag(scratch, std::string(1, letter));
}

// Checks the words of the GZIP variable against what it may hold; false with
// the error when one may not be there. Words the parser refuses are left to it.
bool checkGzipVariableWords(ParsedCommandLine& parsed, const std::vector<std::string>& words) {
    const std::string notValid = ": option not valid in GZIP environment variable";
    for (const std::string& word : words) {
        // A lone "-", which means standard input among the arguments, is refused here too.
        if (word.size() < 2 || word[0] != '-') return fail(parsed, word + ": non-option in GZIP environment variable");
        if (word[1] == '-') {
            // Takes the message for an unknown or ambiguous name, which must not end up in the
            // real result: such a word is passed over here, and parseArguments judges it
            // afterwards.
            ParsedCommandLine scratch;
            const std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos
                                                                                        : word.find('=') - 2);
            const std::optional<LongOption> option = longOptionNamed(scratch, name, word);
            // Tests the option behind the spelling but names the full spelling in the message:
            // "--std" is refused as "--stdout".
            if (option && !allowedInGzipVariable(option->option))
                return fail(parsed, std::string("--") + option->name + notValid);
            continue;
        }
        // Digits and unknown letters are no option letters and pass: "-9c" is refused for its c,
        // while "-9x" gets through to parseShortOptions, which reports the x.
        for (char letter : word.substr(1))
            if (isOptionLetter(letter) && !allowedInGzipVariable(std::string_view(&letter, 1)))
                return fail(parsed, std::string("-") + letter + notValid);
    }
    return true;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
        // Skipping blanks first means that leading, trailing and repeated ones make no empty
        // words: " -9  -n " gives "-9" and "-n", and a blank text gives nothing. Quotes have no
        // special meaning, so a word cannot contain a space.
        const size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string::npos) return words;
        const size_t end = text.find_first_of(" \t\n", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return words;
        at = end;
    }
}

// Parses `args` into `parsed`; false with the error.
bool parseArguments(ParsedCommandLine& parsed, const std::vector<std::string>& args) {
    // Belongs to this call, so a "--" in the GZIP variable does not end the options of the command
    // line.
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool ok = true;
        // The length test also makes an empty argument a file name and ensures that the branches
        // below may look at the second character.
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') parsed.options.files.push_back(arg);
        else if (arg == "--") optionsEnded = true;
        else if (arg[1] == '-') ok = parseLongOption(parsed, args, i);
        else ok = parseShortOptions(parsed, args, i);
        // Stops at the first bad option, so its message is the one the user sees.
        if (!ok) return false;
    }
    return true;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& program,
                                   const std::string& gzipVariable) {
    ParsedCommandLine parsed;
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is kept;
    // "/usr/bin/zcat" becomes "zcat".
    const std::string called = program.substr(program.rfind('/') + 1);
    if (called == "gunzip" || called == "zcat") parsed.options.mode = Mode::decompress;
    if (called == "zcat") parsed.options.toStdout = true;
    // The variable's options come first, so that the command line overrides them.
    const std::vector<std::string> variableWords = wordsOf(gzipVariable);
    // The order of the three steps matters: all the variable's words are checked before one of
    // them is applied, and the arguments are parsed last. With -9 in the variable and -1 among the
    // arguments the level is 1.
    if (!checkGzipVariableWords(parsed, variableWords) || !parseArguments(parsed, variableWords) ||
        !parseArguments(parsed, args)) {
        // Set after parsing, so it replaces an action chosen earlier: "-h --nosuch" is a usage
        // error and shows no help.
        parsed.action = Action::usageError;
        return parsed;
    }
    // Decided only after both parses, so a -q from either place silences the warning, unless a
    // later -v takes it back. A variable of blanks alone has no words and causes no warning.
    parsed.gzipVariableWarning = !variableWords.empty() && !parsed.options.quiet;
    return parsed;
}

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// text must not contain that pair. Nothing ties it to the parser: a change in applyFlag,
// longOptions or allowedInGzipVariable has to be repeated here by hand.
std::string helpText() {
    return R"(Usage: brovik [OPTION]... [FILE]...
Compress or decompress FILEs in gzip, zlib or raw DEFLATE format (gzip by default).
Called as gunzip it decompresses, as zcat it decompresses to standard output.
Compression streams, in 4 MiB chunks coded in parallel; decompression streams
too, and decodes the members of a gzip file in parallel.

  -c, --stdout        write to standard output, keep the input files
  -d, --decompress    decompress
  -f, --force         overwrite existing output files, compress already
                      suffixed files, write compressed data to a terminal;
                      with -dc, copy data that is not compressed unchanged
  -h, --help          show this help and exit
  -k, --keep          keep (do not delete) the input files
  -l, --list          list compressed size, uncompressed size, ratio and name
                      of gzip files (for several members the uncompressed
                      size is the last member's, as gzip gives it)
  -L, --license       show the licence and exit
  -n, --no-name       compressing: store no file name and time stamp;
                      decompressing: do not restore them (the default)
  -N, --name          compressing: store the file name and time stamp (the
                      default); decompressing: restore them
  -p, --processes=N   compress and decompress with N threads (default:
                      every hardware thread); the output, the messages and
                      the exit status are the same for every N
  -q, --quiet         suppress all warnings
  -r, --recursive     operate on the files in directories, recursively
  -S, --suffix=SUF    use suffix SUF on compressed files
  -t, --test          test the integrity of compressed files, write nothing
  -v, --verbose       report each file and its compression ratio
  -V, --version       show the version and exit
  -0, --store         store only (level 0)
  -1, --fast          compress faster
  -9, --best          compress better (levels -1 to -9; the default is 6)
  -10, -11, -12       near-optimal parsing: smaller still, and much slower
      --huffman-only  Huffman coding only, no matching (level -2)
      --rsyncable     accepted for gzip's sake; the output does not change
      --format=FORMAT gzip (suffix .gz), zlib (.zz) or deflate (.deflate);
                      when decompressing without it, gzip and zlib are
                      recognised from the data

Decompressing accepts the suffixes .gz, -gz, .z, -z, _z, .tgz and .taz (both
to .tar) and .zz, and SUF first when -S is given; a FILE that does not exist
is looked for with SUF, .gz, .z and -z added. Zero bytes after the last gzip
member are ignored; other trailing data is warned about (exit status 2).
Inputs, files and pipes alike, are read in pieces until their end and worked
on as streams, so memory use stays small whatever the size of the data (on
threads, a file is decoded in windows of 32 MiB). A
file that shrinks while it is compressed is left as it is, with no output.
Hard-linked and sticky files are left alone unless -f; set-user-ID and
set-group-ID files always, unless -c. Symbolic links are followed with -c or
-f only. The GZIP environment variable may hold the options gzip 1.12 takes
from it (levels, -n, -N, -q, -v, --rsyncable); it is warned about unless -q.

With no FILE, or when FILE is -, read standard input and write standard output.
The output is written to an unnamed temporary file next to its final name and
linked in only when complete; the input is removed only after that (unless -k
or -c).
Exit status: 0 on success, 1 if any file failed, 2 on a usage error or when
only warnings were given (a file left alone, trailing data); a file that
already has the suffix is not a warning, as for gzip.
)";
}

// The version macro has to be a string literal, since it is joined to its neighbours when
// compiled.
std::string licenceText() {
    return "brovik " BROVIK_VERSION_STRING "\n"
           "Brovik is its developers' own work; no licence for copying or redistributing it has\n"
           "been published yet. Ask its authors before passing it on.\n";
}

}  // namespace brovik::cli
