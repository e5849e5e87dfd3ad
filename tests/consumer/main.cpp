// The packaging tests' consumer: an application that knows Brovik only through
// its installed header and library. It round-trips data through every
// container and expects a BrovikError, across the library boundary, for bad
// input.
#include <brovik.h>

#include <cstdio>
#include <string>

int main() {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\n";
    for (brovik::CompressedDataFormat format : {brovik::dfGzip, brovik::dfZlib, brovik::dfDeflate}) {
        const std::string packed = brovik::compress(data, brovik::levelDefault, format);
        if (packed.size() >= data.size() / 2 || brovik::uncompress(packed, format) != data) {
            std::fprintf(stderr, "round trip failed in format %d\n", format);
            return 1;
        }
    }
    // Threads and streaming give the single-threaded bytes.
    const std::string single = brovik::compress(data, 6, brovik::dfGzip);
    brovik::Compressor compressor(6, brovik::dfGzip, brovik::CompressOptions{2});
    std::string streamed;
    compressor.write(data.substr(0, 1000), streamed);
    compressor.write(data.substr(1000), streamed);
    compressor.finish(streamed);
    if (brovik::compress(data, 6, brovik::dfGzip, brovik::CompressOptions{0}) != single || streamed != single) {
        std::fputs("threaded or streamed output differs\n", stderr);
        return 1;
    }
    try {
        brovik::uncompress(std::string("not compressed data"));
        std::fputs("no error for bad input\n", stderr);
        return 1;
    } catch (const brovik::BrovikError& e) {
        if (std::string(e.what()) != "Unable to detect compressed data format") {
            std::fprintf(stderr, "unexpected message: %s\n", e.what());
            return 1;
        }
    }
    std::puts("brovik consumer: ok");
    return 0;
}
