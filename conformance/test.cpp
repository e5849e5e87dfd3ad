// The conformance program: decodes the reference streams in tests/data/ and
// round-trips the reference contents through every container, printing one
// line per check and stopping at the first failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brovik.h"

namespace {

using brovik::CompressedDataFormat;

const char* const gzs[] = {
    "randtest1.gz", "randtest2.gz", "randtest3.gz", "rfctest1.gz",
    "rfctest2.gz",  "rfctest3.gz",  "zerotest1.gz", "zerotest2.gz",
};

const char* const golds[] = {
    "randtest1.gold", "randtest2.gold", "randtest3.gold", "rfctest1.gold", "rfctest2.gold",
    "rfctest3.gold",  "zerotest1.gold", "zerotest2.gold", "empty.gold",    "alice29.txt",
    "asyoulik.txt",   "fireworks.jpg",  "geo.protodata",  "html",          "html_x_4",
    "kppkn.gtb",      "lcet10.txt",     "paper-100k.pdf", "plrabn12.txt",  "urls.10K",
};

const CompressedDataFormat roundTripFormats[] = {brovik::dfDeflate, brovik::dfZlib, brovik::dfGzip};

// Every failure ends the process the same way: one flushed line on stderr
// naming the message and the kind of failure, then status 1.
[[noreturn]] void failWith(const std::string& message, const char* typeName) {
    std::fprintf(stderr, "Error: unhandled exception: %s [%s]\n", message.c_str(), typeName);
    std::fflush(stderr);
    std::exit(1);
}

void check(bool passed, const char* message) {
    if (!passed) failWith(message, "AssertionDefect");
}

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The reference files are under tests/data/ in the directory the program runs
// from; without that folder, under tests/data/ beside the program, where a
// build tree generates them (so ./build/test runs from the source root).
std::filesystem::path dataRoot() {
    std::error_code ignored;
    if (std::filesystem::is_directory("tests/data", ignored)) return {};
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    return ignored ? std::filesystem::path{} : self.parent_path();
}

// Failures name the file as the program looks for it, under tests/data/.
std::string readFile(const std::string& name) {
    const std::string path = "tests/data/" + name;
    static const std::filesystem::path root = dataRoot();
    const std::filesystem::path place = root / path;
    std::error_code ignored;
    std::ifstream in(place, std::ios::binary);
    if (!in || std::filesystem::is_directory(place, ignored)) failWith("cannot open: " + path, "IOError");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    std::string content(size < 0 ? 0 : static_cast<size_t>(size), '\0');
    if (size < 0 || !in.read(content.data(), size)) failWith("cannot open: " + path, "IOError");
    return content;
}

const char* formatName(CompressedDataFormat dataFormat) {
    switch (dataFormat) {
        case brovik::dfDetect: return "dfDetect";
        case brovik::dfZlib: return "dfZlib";
        case brovik::dfGzip: return "dfGzip";
        case brovik::dfDeflate: return "dfDeflate";
    }
    return "?";
}

// zlib and gzip output announce themselves; a raw DEFLATE stream must be named.
CompressedDataFormat readBackFormat(CompressedDataFormat dataFormat) {
    return dataFormat == brovik::dfDeflate ? brovik::dfDeflate : brovik::dfDetect;
}

void checkDecoding(const std::string& label, const std::string& compressedName, const std::string& goldName,
                   const char* message) {
    const std::string compressed = readFile(compressedName);
    const std::string gold = readFile(goldName);
    printLine(label + " compressed: " + std::to_string(compressed.size()) + " gold: " + std::to_string(gold.size()));
    check(brovik::uncompress(compressed, brovik::dfDetect) == gold, message);
}

void checkRoundTrip(CompressedDataFormat dataFormat, const std::string& name) {
    const std::string original = readFile(name);
    const std::string compressed = brovik::compress(original, brovik::levelDefault, dataFormat);
    const std::string uncompressed = brovik::uncompress(compressed, readBackFormat(dataFormat));
    printLine(std::string(formatName(dataFormat)) + " " + name + " original: " + std::to_string(original.size()) +
              " compressed: " + std::to_string(compressed.size()));
    check(original == uncompressed, "test(72, 14) `original == uncompressed` ");
}

void checkByteValues(CompressedDataFormat dataFormat) {
    std::vector<uint8_t> original(256);
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> compressed = brovik::compress(original, brovik::levelDefault, dataFormat);
    const std::vector<uint8_t> uncompressed = brovik::uncompress(compressed, readBackFormat(dataFormat));
    printLine(std::string(formatName(dataFormat)) + " all_uint8 original: " + std::to_string(original.size()) +
              " compressed: " + std::to_string(compressed.size()));
    check(original == uncompressed, "test(85, 14) `original == uncompressed` ");
}

void runChecks() {
    for (size_t i = 0; i < std::size(gzs); ++i)
        checkDecoding(gzs[i], gzs[i], golds[i], "test(46, 12) `uncompress(compressed) == gold` ");
    checkDecoding("fixed.z", "fixed.z", "urls.10K", "test(53, 12) `uncompress(compressed) == gold` ");
    checkDecoding("gzipfiletest.txt", "gzipfiletest.txt.gz", "gzipfiletest.txt",
                  "test(60, 12) `uncompress(compressed) == gold` ");
    for (const CompressedDataFormat dataFormat : roundTripFormats) {
        for (const char* name : golds) checkRoundTrip(dataFormat, name);
        checkByteValues(dataFormat);
    }
}

}  // namespace

int main() {
    try {
        runChecks();
    } catch (const brovik::BrovikError& error) {
        failWith(error.what(), "BrovikError");
    }
    return 0;
}
