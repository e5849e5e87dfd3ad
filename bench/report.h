// One measured figure per row, and the three ways of showing them: an
// aligned table, a TSV file and markdown tables for the README.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace brovik::bench {

struct Row {
    std::string section;  // "compress", "scaling", "decompress", "messages", "checksum" or "memory"
    std::string file;     // the input's name, or "total"
    std::string codec;
    std::string level;   // empty where a level means nothing
    std::string detail;  // decompress: who made the stream; messages: job and piece size;
                         // checksum: algorithm and call size; memory: the job; scaling: the thread count
    uint64_t originalBytes = 0;    // uncompressed bytes: what the speed counts (messages: of one message)
    uint64_t compressedBytes = 0;  // 0 for checksums
    double seconds = 0;            // median seconds of one call
    uint64_t peakKiB = 0;          // memory: peak resident size of the child
    uint64_t heldBytes = 0;        // memory: the job's input, held before the call
    uint32_t checksum = 0;         // checksum: the value every codec must agree on
    double faultsPerCall = 0;      // minor page faults of one call (getrusage)
};

// A row naming what is measured; the figures are filled in afterwards.
inline Row namedRow(std::string section, std::string file, std::string codec, std::string level, std::string detail) {
    Row row;
    row.section = std::move(section);
    row.file = std::move(file);
    row.codec = std::move(codec);
    row.level = std::move(level);
    row.detail = std::move(detail);
    return row;
}

// MB/s (10^6 bytes) for codecs, GB/s (10^9 bytes) for checksums, calls per
// second for messages.
double speedOf(const Row& row);
const char* speedUnitOf(const std::string& section);
double ratioOf(const Row& row);

// Sums the per-file rows of each (section, codec, level, detail) into a row
// for the file "total": total bytes over total time.
std::vector<Row> withTotals(const std::vector<Row>& rows);

void printTables(std::ostream& out, const std::vector<Row>& rows);
void writeTsv(std::ostream& out, const std::vector<Row>& rows);
// Reads back what writeTsv wrote, totals included.
std::vector<Row> readTsv(std::istream& in);
void printMarkdown(std::ostream& out, const std::vector<Row>& rows);

}  // namespace brovik::bench
