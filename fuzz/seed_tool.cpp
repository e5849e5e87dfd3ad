// Compresses standard input with Brovik and writes the result to standard
// output: brovik_seed_tool LEVEL deflate|zlib|gzip. make_seeds.py uses it to
// put Brovik's own streams into the seed corpora.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

#include "brovik.h"

namespace {

bool parseFormat(const std::string& name, brovik::CompressedDataFormat& format) {
    if (name == "deflate") format = brovik::dfDeflate;
    else if (name == "zlib") format = brovik::dfZlib;
    else if (name == "gzip") format = brovik::dfGzip;
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    brovik::CompressedDataFormat format{};
    if (argc != 3 || !parseFormat(argv[2], format)) {
        std::fprintf(stderr, "usage: %s LEVEL deflate|zlib|gzip < input > output\n", argv[0]);
        return 2;
    }
    std::ios::sync_with_stdio(false);
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    try {
        const std::string output = brovik::compress(input, std::strtoll(argv[1], nullptr, 10), format);
        std::fwrite(output.data(), 1, output.size(), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
