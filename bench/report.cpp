/*
 * Turns measured rows into aligned text tables, Markdown tables and a TSV file that can be read
 * back. The table printers pick the rows of one section, format their figures as strings in a
 * Cells grid whose first line is the header, and hand the grid to printAligned or markdownTable.
 * Speeds and ratios are worked out from bytes and seconds at the moment of printing, through
 * speedOf and ratioOf, so the output forms agree on them. Several Markdown tables look up rows
 * whose file is "total", so withTotals has to run first, unless the rows come from a TSV that
 * already holds the totals.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <tuple>

namespace brovik::bench {
namespace {

using Cells = std::vector<std::vector<std::string>>;

// Formats with a set number of decimals, so fixed(2.346, 2) gives "2.35". snprintf bounds the
// write, so text beyond 63 characters is cut off and never overruns the buffer.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Picks decimals to suit the size of the figure: checksums, in GB/s, get two, other speeds get one
// below 100 and none from 100 up. 87.46 becomes "87.5" and 412.7 becomes "413".
std::string speedText(const Row& row) {
    const double speed = speedOf(row);
    if (row.section == "checksum") return fixed(speed, 2);
    return fixed(speed, speed >= 100 ? 0 : 1);
}

// Divides by 2^20, unlike the MB/s figures, which count 10^6 bytes: 1,572,864 bytes give "1.5".
std::string mebibytes(uint64_t bytes) { return fixed(static_cast<double>(bytes) / (1 << 20), 1); }

// Zero-padded to eight digits so that checksums line up and compare by eye; 0x1a prints as
// "0000001a". readTsv parses the same form back in base 16.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Columns before `textColumns` are left-aligned, the rest (numbers) right-aligned.
void printAligned(std::ostream& out, const std::string& title, const Cells& cells, size_t textColumns) {
    // Widths need a full pass before anything is printed, since a long cell in the last line
    // widens its column in the first.
    std::vector<size_t> widths;
    for (const auto& line : cells)
        for (size_t c = 0; c < line.size(); ++c) {
            // Grows the list as columns turn up, so lines may differ in length.
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], line[c].size());
        }
    out << "\n" << title << "\n";
    for (const auto& line : cells) {
        for (size_t c = 0; c < line.size(); ++c) {
            // Cannot wrap below zero: the first pass made widths[c] at least as large as this
            // cell.
            const std::string pad(widths[c] - line[c].size(), ' ');
            out << (c == 0 ? "" : "  ") << (c < textColumns ? line[c] + pad : pad + line[c]);
        }
        out << "\n";
    }
}

// Returns pointers into the caller's vector, in its order. They hold only while that vector is
// alive and unchanged, so don't add to or sort it while using the result.
std::vector<const Row*> rowsOf(const std::vector<Row>& rows, const std::string& section) {
    std::vector<const Row*> found;
    for (const Row& row : rows)
        if (row.section == section) found.push_back(&row);
    return found;
}

void printCompress(std::ostream& out, const std::vector<Row>& rows) {
    // The header is already the first line, which is why the check for data below is for more than
    // one line. A section with no rows prints nothing, not even its title.
    Cells cells = {{"file", "codec", "level", "MB/s", "ratio", "input", "output", "faults/call"}};
    for (const Row* r : rowsOf(rows, "compress"))
        cells.push_back({r->file, r->codec, r->level, speedText(*r), fixed(ratioOf(*r), 3),
                         std::to_string(r->originalBytes), std::to_string(r->compressedBytes),
                         fixed(r->faultsPerCall, 0)});
    if (cells.size() > 1) printAligned(out, "Compression (gzip), MB/s of input", cells, 3);
}

// Speed of each thread count over one thread at the same level.
std::string speedupText(const std::vector<Row>& rows, const Row& r) {
    // The base is the first row of the same section and level whose detail, the thread count, is
    // "1". The file is not compared, so a scaling section is expected to cover a single input.
    // With 300 MB/s on four threads and 100 on one, the cell reads "3.00"; without a one-thread
    // row it stays empty.
    for (const Row& one : rows)
        if (one.section == r.section && one.level == r.level && one.detail == "1")
            return fixed(speedOf(r) / speedOf(one), 2);
    return "";
}

void printScaling(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"level", "threads", "MB/s", "× 1 thread", "ratio", "faults/call"}};
    for (const Row* r : rowsOf(rows, "scaling"))
        cells.push_back({r->level, r->detail, speedText(*r), speedupText(rows, *r), fixed(ratioOf(*r), 3),
                         fixed(r->faultsPerCall, 0)});
    if (cells.size() > 1) {
        // front() needs at least one row, which the check on cells has just shown. The title takes
        // its file name and size from this first row on behalf of the whole section.
        const Row& first = *rowsOf(rows, "scaling").front();
        printAligned(out, "Brovik's threads on " + first.file + " (" + mebibytes(first.originalBytes) +
                              " MiB), MB/s of input; the bytes are the same for every count",
                     cells, 2);
    }
}

void printDecodeScaling(std::ostream& out, const std::vector<Row>& rows) {
    // These rows keep the kind of stream in the level field, so speedupText compares thread counts
    // within one kind of stream.
    Cells cells = {{"stream", "threads", "MB/s", "× 1 thread", "input", "faults/call"}};
    for (const Row* r : rowsOf(rows, "decode-scaling"))
        cells.push_back({r->level, r->detail, speedText(*r), speedupText(rows, *r), std::to_string(r->compressedBytes),
                         fixed(r->faultsPerCall, 0)});
    if (cells.size() > 1) {
        const Row& first = *rowsOf(rows, "decode-scaling").front();
        printAligned(out, "Brovik's decoding threads on " + first.file + " (" + mebibytes(first.originalBytes) +
                              " MiB) into a reused buffer, MB/s of output",
                     cells, 2);
    }
}

// For a decoder the input is the compressed side, so compressedBytes fills the input column and
// originalBytes the output, the reverse of printCompress. The stream column joins the maker and
// its level, as in "zlib 6".
void printDecompress(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"file", "stream", "decoder", "MB/s", "input", "output"}};
    for (const Row* r : rowsOf(rows, "decompress"))
        cells.push_back({r->file, r->detail + " " + r->level, r->codec, speedText(*r),
                         std::to_string(r->compressedBytes), std::to_string(r->originalBytes)});
    if (cells.size() > 1) printAligned(out, "Decompression (gzip), MB/s of output", cells, 3);
}

// As in printDecompress, compressedBytes is what goes in; the first column names the source file
// and the later "input" column gives its compressed size.
void printStream(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"input", "decoder", "MB/s", "input", "output"}};
    for (const Row* r : rowsOf(rows, "stream"))
        cells.push_back({r->file, r->codec, speedText(*r), std::to_string(r->compressedBytes), std::to_string(r->originalBytes)});
    if (cells.size() > 1) printAligned(out, "Decompression of one stream (gzip, zlib level 6), MB/s of output", cells, 2);
}

// The messages of a "small" row: its detail is the piece size in KiB.
double messagesPerSecond(const Row& row) {
    // The detail must start with a number above zero: stoull throws on text without one, and a
    // zero would become the divisor on the next line.
    const uint64_t piece = std::stoull(row.detail) * 1024;
    // Rounds up so that a short last piece counts as a message: 10,000 bytes in 4 KiB pieces is
    // (10,000 + 4,095) / 4,096 = 3 messages.
    const uint64_t messages = (row.originalBytes + piece - 1) / piece;
    // The seconds here cover all pieces of the file, whereas in a "messages" row they cover a
    // single call; hence this function next to speedOf.
    return row.seconds > 0 ? static_cast<double>(messages) / row.seconds : 0;
}

// Two rates come from the same time: messages per second from the piece count and MB/s from the
// uncompressed bytes, which makes different piece sizes comparable.
void printSmall(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"file", "pieces", "decoder", "messages/s", "MB/s"}};
    for (const Row* r : rowsOf(rows, "small"))
        cells.push_back({r->file, r->detail, r->codec, fixed(messagesPerSecond(*r), 0), speedText(*r)});
    if (cells.size() > 1) printAligned(out, "Small messages (zlib streams of Brovik level 6), one buffer reused", cells, 3);
}

void printChecksum(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"checksum", "codec", "GB/s", "value"}};
    // The checksum itself is printed beside the speed so that codecs can be seen to agree on the
    // value.
    for (const Row* r : rowsOf(rows, "checksum")) cells.push_back({r->detail, r->codec, speedText(*r), hex(r->checksum)});
    if (cells.size() > 1) printAligned(out, "Checksums over 64 MiB of random bytes, GB/s", cells, 2);
}

// Beside each row, libdeflate's figure for the same piece and job.
void printMessages(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"file", "job", "level", "codec", "messages/s", "MB/s", "output", "÷ libdeflate"}};
    const std::vector<const Row*> all = rowsOf(rows, "messages");
    for (const Row* r : all) {
        // Stays empty when libdeflate has no row for the same file, level and detail. Its own rows
        // match themselves and so show 1.00.
        std::string versus;
        for (const Row* peer : all)
            if (peer->codec == "libdeflate" && peer->file == r->file && peer->level == r->level &&
                peer->detail == r->detail)
                versus = fixed(speedOf(*r) / speedOf(*peer), 2);
        // speedOf gives calls per second in this section, so MB/s is worked out here from one
        // message's bytes: 1,000 bytes in 0.00001 s is 100,000 messages/s and 100.0 MB/s.
        cells.push_back({r->file, r->detail, r->level, r->codec, fixed(speedOf(*r), 0),
                         fixed(static_cast<double>(r->originalBytes) / r->seconds / 1e6, 1),
                         std::to_string(r->compressedBytes), versus});
    }
    if (cells.size() > 1) printAligned(out, "Small messages (zlib format), one call per message", cells, 4);
}

void printMemory(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"job", "codec", "level", "input MiB", "peak RSS MiB", "peak - input MiB", "MB/s", "ratio"}};
    for (const Row* r : rowsOf(rows, "memory")) {
        // The peak is recorded in KiB and the held input in bytes, so both are brought to bytes
        // before comparing. The comparison must come before the subtraction: the values are
        // unsigned, and a peak below the input would wrap to a huge number where "0" is shown.
        const uint64_t peak = r->peakKiB * 1024;
        cells.push_back({r->detail, r->codec, r->level, mebibytes(r->heldBytes), mebibytes(peak),
                         peak > r->heldBytes ? mebibytes(peak - r->heldBytes) : "0", speedText(*r),
                         fixed(ratioOf(*r), 3)});
    }
    if (cells.size() > 1) printAligned(out, "Peak memory, one child process per job", cells, 3);
}

// Markdown ------------------------------------------------------------------

const Row* findRow(const std::vector<Row>& rows, const std::string& section, const std::string& file,
                   const std::string& codec, const std::string& level, const std::string& detail) {
    // All five naming fields must match exactly, and the first match wins. An absent combination
    // gives nullptr, which callers turn into an empty cell, so tables still print when a codec was
    // not measured. The pointer refers into rows.
    for (const Row& r : rows)
        if (r.section == section && r.file == file && r.codec == codec && r.level == level && r.detail == detail)
            return &r;
    return nullptr;
}

// Lists each file once, in order of first appearance, so tables keep the order of measuring.
// "total" is left out because it is a sum and not an input; a caller that wants it adds it itself.
std::vector<std::string> filesOf(const std::vector<Row>& rows, const std::string& section) {
    std::vector<std::string> files;
    for (const Row& r : rows)
        if (r.section == section && r.file != "total" && std::find(files.begin(), files.end(), r.file) == files.end())
            files.push_back(r.file);
    return files;
}

// Columns before `textColumns` are left-aligned, the rest right-aligned.
void markdownTable(std::ostream& out, const Cells& cells, size_t textColumns = 1) {
    // A header without data lines prints nothing, but the callers have written their heading by
    // then, so a section's presence is best checked before the call.
    if (cells.size() < 2) return;
    for (size_t i = 0; i < cells.size(); ++i) {
        out << "|";
        for (const std::string& cell : cells[i]) out << " " << cell << " |";
        out << "\n";
        // Markdown needs the separator right after the header line. It also carries the alignment:
        // "---|" leaves a column at the default, "--:|" aligns it right.
        if (i == 0) {
            out << "|";
            for (size_t c = 0; c < cells[0].size(); ++c) out << (c < textColumns ? "---|" : "--:|");
            out << "\n";
        }
    }
    // The blank line ends the table; without it the next heading would be taken as another table
    // line.
    out << "\n";
}

// Gives an empty cell when the divisor is zero, which is how a missing row or a missing time shows
// up, so no "inf" reaches a table.
std::string times(double a, double b) { return b > 0 ? fixed(a / b, 2) : ""; }

// The peer level a Brovik level is set beside: the same number, and
// libdeflate's 12 beside Brovik's best, 9.
std::string brovikLevelFor(const Row& peer) {
    if (peer.level == "12") return "9";
    // stoi throws on text that is not a number, so peers in the compression section need numeric
    // levels. Levels outside 1 to 9, other than 12, give an empty string, for which a lookup among
    // numbered Brovik rows finds nothing.
    const int level = std::stoi(peer.level);
    return level >= 1 && level <= 9 ? peer.level : "";
}

// Fills one of two columns by codec: a peer's row gets Brovik's speed over its own, a Brovik row
// gets the speed at which Brovik decodes that level's output. Only "total" rows are used, so
// withTotals must have added them.
void markdownCompressTotals(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"Codec", "Level", "MB/s", "Ratio", "Brovik at that level ÷ it, speed", "Brovik decoding it, MB/s",
                    "Page faults, one call per file"}};
    for (const Row& r : rows) {
        if (r.section != "compress" || r.file != "total") continue;
        std::string versus, decoding;
        if (r.codec != "brovik") {
            // Compression rows are looked up with an empty detail, so a detail added to them would
            // make this comparison vanish. A peer at 200 MB/s on level 12 beside Brovik at 250 on
            // level 9 reads "1.25 (level 9)".
            const Row* own = findRow(rows, "compress", "total", "brovik", brovikLevelFor(r), "");
            if (own != nullptr) versus = times(speedOf(*own), speedOf(r)) + " (level " + own->level + ")";
        } else if (const Row* decoded = findRow(rows, "decompress", "total", "brovik", r.level, "brovik")) {
            decoding = speedText(*decoded);
        }
        cells.push_back({r.codec, r.level, speedText(r), fixed(ratioOf(r), 3), versus, decoding,
                         fixed(r.faultsPerCall, 0)});
    }
    out << "Compression to gzip, all files (total input ÷ total time), MB/s of input:\n\n";
    markdownTable(out, cells, 1);
}

void markdownDecompressTotals(std::ostream& out, const std::vector<Row>& rows) {
    // The base for the last column is Brovik on zlib's level-6 streams. It may be absent, and then
    // the column stays empty; Brovik's own line, when shown, comes out at 1.00.
    const Row* brovik = findRow(rows, "decompress", "total", "brovik", "6", "zlib");
    Cells cells = {{"Decoder", "MB/s", "Brovik ÷ it"}};
    for (const Row& r : rows)
        if (r.section == "decompress" && r.file == "total" && r.detail == "zlib")
            cells.push_back({r.codec, speedText(r), brovik ? times(speedOf(*brovik), speedOf(r)) : ""});
    out << "Decompression of the gzip streams zlib makes at level 6, all files, MB/s of output:\n\n";
    markdownTable(out, cells);

    // With the compression table shown, Brovik's decoding of its own output is a column of it.
    if (!rowsOf(rows, "compress").empty()) return;
    // Reached only when no compression rows exist, so that these speeds are still shown somewhere.
    Cells own = {{"Brovik level", "Ratio", "MB/s"}};
    for (const Row& r : rows)
        if (r.section == "decompress" && r.file == "total" && r.detail == "brovik" && r.codec == "brovik")
            own.push_back({r.level, fixed(ratioOf(r), 3), speedText(r)});
    out << "Brovik decoding its own output, all files, MB/s of output:\n\n";
    markdownTable(out, own);
}

// One line per file: each decoder's speed on zlib's level-6 stream, then the
// first decoder's speed over each of the others'.
Cells decodersOnZlibStreams(const std::vector<Row>& rows, const std::vector<std::string>& decoders,
                            const std::vector<std::string>& files) {
    // The header and each line must have the same shape: the file, one speed per decoder, then one
    // quotient for each decoder after the first. Three decoders make 1 + 3 + 2 = 6 columns.
    Cells cells = {{"File"}};
    for (const auto& d : decoders) cells[0].push_back(d);
    for (size_t d = 1; d < decoders.size(); ++d) cells[0].push_back("Brovik ÷ " + decoders[d]);
    for (const std::string& file : files) {
        std::vector<std::string> line = {file};
        // Runs parallel to decoders, with 0 for a missing row, so that the indices stay aligned
        // and times() can leave the quotient empty when the peer was not measured.
        std::vector<double> speeds;
        for (const auto& d : decoders) {
            const Row* r = findRow(rows, "decompress", file, d, "6", "zlib");
            speeds.push_back(r ? speedOf(*r) : 0);
            line.push_back(r ? speedText(*r) : "");
        }
        // The header calls the numerator "Brovik", so the caller must pass Brovik's decoder as the
        // first entry.
        for (size_t d = 1; d < decoders.size(); ++d) line.push_back(times(speeds[0], speeds[d]));
        cells.push_back(line);
    }
    return cells;
}

void markdownDecompressPerFile(std::ostream& out, const std::vector<Row>& rows) {
    // The decoders and their order come from the "total" rows. The first one found becomes the
    // numerator of the quotients, so Brovik's row has to precede its peers in the input.
    std::vector<std::string> decoders;
    for (const Row& r : rows)
        if (r.section == "decompress" && r.file == "total" && r.detail == "zlib") decoders.push_back(r.codec);
    out << "Decompression per file (zlib level 6 streams), MB/s of output:\n\n";
    markdownTable(out, decodersOnZlibStreams(rows, decoders, filesOf(rows, "decompress")));
}

// Into a reused buffer: Brovik's uncompressInto beside the peers' one-shot
// calls into a buffer of their own that every call reuses.
void markdownReusedBuffers(std::ostream& out, const std::vector<Row>& rows) {
    std::vector<std::string> decoders;
    for (const Row& r : rows)
        if (r.section == "decompress" && r.file == "total" && r.detail == "zlib" && r.codec.ends_with("-into"))
            decoders.push_back(r.codec);
    // The quotient columns divide the first decoder by the others under the name Brovik, so
    // without "brovik-into" in first place both tables are skipped.
    if (decoders.empty() || decoders[0] != "brovik-into") return;
    std::vector<std::string> files = filesOf(rows, "decompress");
    // filesOf leaves the total out; adding it here puts the sum on the last line of the table.
    files.push_back("total");
    out << "Decompression into a reused buffer (zlib level 6 streams), MB/s of output:\n\n";
    markdownTable(out, decodersOnZlibStreams(rows, decoders, files));

    // The second table follows the plain "brovik" rows on Brovik's own output and looks up the
    // reused-buffer rows of the same level. A level without a plain row therefore gets no line,
    // while a missing reused-buffer row only leaves cells empty.
    Cells own = {{"Brovik level", "brovik", "brovik-into", "libdeflate-into", "brovik-into ÷ libdeflate-into"}};
    for (const Row& r : rows) {
        if (r.section != "decompress" || r.file != "total" || r.detail != "brovik" || r.codec != "brovik") continue;
        const Row* into = findRow(rows, "decompress", "total", "brovik-into", r.level, "brovik");
        const Row* peer = findRow(rows, "decompress", "total", "libdeflate-into", r.level, "brovik");
        own.push_back({r.level, speedText(r), into ? speedText(*into) : "", peer ? speedText(*peer) : "",
                       into && peer ? times(speedOf(*into), speedOf(*peer)) : ""});
    }
    out << "Brovik's own output, all files, MB/s of output:\n\n";
    markdownTable(out, own);
}

void markdownStream(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"Decoder", "MB/s"}};
    // One line per decoder in row order, without a file column, since the section is described as
    // a single joined stream.
    for (const Row* r : rowsOf(rows, "stream")) cells.push_back({r->codec, speedText(*r)});
    out << "All files as one gzip stream (zlib level 6), MB/s of output:\n\n";
    markdownTable(out, cells);
}

// Pivots the rows: each distinct decoder becomes a column and each distinct pair of file and piece
// size a line, both in order of first appearance.
void markdownSmall(std::ostream& out, const std::vector<Row>& rows) {
    std::vector<std::string> decoders;
    for (const Row* r : rowsOf(rows, "small"))
        if (std::find(decoders.begin(), decoders.end(), r->codec) == decoders.end()) decoders.push_back(r->codec);
    Cells cells = {{"File", "Pieces"}};
    for (const auto& d : decoders) cells[0].push_back(d);
    // The quotient column exists only when libdeflate was measured this way. The same flag guards
    // the cell added to each line below, which keeps lines and header equally long.
    const bool peer = std::find(decoders.begin(), decoders.end(), "libdeflate-into") != decoders.end();
    if (peer) cells[0].push_back("brovik-into ÷ libdeflate-into");
    std::vector<std::pair<std::string, std::string>> keys;
    for (const Row* r : rowsOf(rows, "small"))
        if (std::find(keys.begin(), keys.end(), std::pair(r->file, r->detail)) == keys.end()) keys.emplace_back(r->file, r->detail);
    for (const auto& [file, detail] : keys) {
        std::vector<std::string> line = {file, detail};
        for (const auto& d : decoders) {
            // The level is fixed at "6", matching the heading; rows of another level would still
            // create a line through keys but leave its cells empty.
            const Row* r = findRow(rows, "small", file, d, "6", detail);
            line.push_back(r ? fixed(messagesPerSecond(*r), 0) : "");
        }
        if (peer) {
            const Row* a = findRow(rows, "small", file, "brovik-into", "6", detail);
            const Row* b = findRow(rows, "small", file, "libdeflate-into", "6", detail);
            line.push_back(a && b ? times(messagesPerSecond(*a), messagesPerSecond(*b)) : "");
        }
        cells.push_back(line);
    }
    out << "Small messages (zlib streams of Brovik level 6), messages/s:\n\n";
    markdownTable(out, cells, 2);
}

void markdownCompressPerFile(std::ostream& out, const std::vector<Row>& rows) {
    // A chosen set of levels, in column order, which keeps the per-file table narrow. The totals
    // table shows the remaining levels.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"brovik", "1"}, {"brovik", "6"}, {"brovik", "9"}, {"zlib", "6"}, {"libdeflate", "6"}, {"isa-l", "1"}};
    // A pair becomes a column only if its "total" row exists, so a codec that was not measured
    // drops out entirely instead of leaving an empty column.
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& [codec, level] : keys)
        if (findRow(rows, "compress", "total", codec, level, "")) shown.push_back({codec, level});
    Cells cells = {{"File"}};
    for (const auto& [codec, level] : shown) cells[0].push_back(codec + " " + level);
    for (const std::string& file : filesOf(rows, "compress")) {
        std::vector<std::string> line = {file};
        for (const auto& [codec, level] : shown) {
            const Row* r = findRow(rows, "compress", file, codec, level, "");
            // Puts both figures in one cell, for example "412 · 3.08".
            line.push_back(r ? speedText(*r) + " · " + fixed(ratioOf(*r), 2) : "");
        }
        cells.push_back(line);
    }
    out << "Compression per file at the key levels, MB/s · ratio:\n\n";
    markdownTable(out, cells);
}

// Gathers the call sizes of one algorithm and codec, held as separate rows, into one line. The 64
// MiB row starts the line, so without it the other sizes are not shown.
void markdownChecksums(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"Checksum", "Codec", "one 64 MiB call, GB/s", "4 KiB calls, GB/s", "256-byte calls, GB/s",
                    "4 KiB calls in cache, GB/s", "256-byte calls in cache, GB/s"}};
    for (const Row& r : rows) {
        if (r.section != "checksum" || r.detail.find("64 MiB") == std::string::npos) continue;
        // The algorithm is the detail up to its first space. Adding each suffix below must rebuild
        // the detail of the other rows exactly: a first word "x" leads to a search for "x 4 KiB
        // calls in cache".
        const std::string algorithm = r.detail.substr(0, r.detail.find(' '));
        std::vector<std::string> line = {algorithm, r.codec, speedText(r)};
        for (const char* calls : {" 4 KiB calls", " 256-byte calls", " 4 KiB calls in cache", " 256-byte calls in cache"}) {
            // The lookup also demands the same file name and an empty level, as checksum rows
            // carry no level.
            const Row* small = findRow(rows, "checksum", r.file, r.codec, "", algorithm + calls);
            line.push_back(small ? speedText(*small) : "");
        }
        cells.push_back(line);
    }
    out << "Checksums over 64 MiB of random bytes:\n\n";
    markdownTable(out, cells, 2);
}

void markdownDecodeScaling(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"Stream", "Threads", "MB/s", "× 1 thread", "Page faults per call"}};
    for (const Row* r : rowsOf(rows, "decode-scaling"))
        cells.push_back({r->level, r->detail, speedText(*r), speedupText(rows, *r), fixed(r->faultsPerCall, 0)});
    // Needs at least one row of the section, since front() on an empty vector is undefined;
    // printMarkdown checks this before calling.
    const Row& first = *rowsOf(rows, "decode-scaling").front();
    out << "Brovik's decoding threads, one call into a reused buffer on " << first.file << " ("
        << mebibytes(first.originalBytes) << " MiB) as gzip members, MB/s of output:\n\n";
    markdownTable(out, cells, 2);
}

void markdownScaling(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"Level", "Threads", "MB/s", "× 1 thread", "Page faults per call"}};
    for (const Row* r : rowsOf(rows, "scaling"))
        cells.push_back({r->level, r->detail, speedText(*r), speedupText(rows, *r), fixed(r->faultsPerCall, 0)});
    // The same precondition as in markdownDecodeScaling: the caller makes sure the section has
    // rows.
    const Row& first = *rowsOf(rows, "scaling").front();
    out << "Brovik's threads, one call on " << first.file << " (" << mebibytes(first.originalBytes)
        << " MiB), MB/s of input; the output is the same bytes for every count:\n\n";
    markdownTable(out, cells, 2);
}

// One line per file, job and level; each codec's messages per second, and
// Brovik's over libdeflate's.
void markdownMessages(std::ostream& out, const std::vector<Row>& rows) {
    // Brovik's rows decide the lines, and the peers are matched by file, level and detail. A job
    // measured only for a peer does not appear.
    Cells cells = {{"File", "Job", "Level", "brovik, msg/s", "zlib, msg/s", "libdeflate, msg/s", "brovik ÷ libdeflate"}};
    for (const Row& r : rows) {
        if (r.section != "messages" || r.codec != "brovik") continue;
        const Row* zlib = findRow(rows, "messages", r.file, "zlib", r.level, r.detail);
        const Row* libdeflate = findRow(rows, "messages", r.file, "libdeflate", r.level, r.detail);
        cells.push_back({r.file, r.detail, r.level, fixed(speedOf(r), 0), zlib ? fixed(speedOf(*zlib), 0) : "",
                         libdeflate ? fixed(speedOf(*libdeflate), 0) : "",
                         libdeflate ? times(speedOf(r), speedOf(*libdeflate)) : ""});
    }
    out << "Small messages, zlib format, one call per message (decoders get zlib's stream of that level):\n\n";
    markdownTable(out, cells, 3);
}

void markdownMemory(std::ostream& out, const std::vector<Row>& rows) {
    Cells cells = {{"Job", "Codec", "Level", "Peak RSS, MiB", "Peak − input, MiB", "MB/s"}};
    for (const Row& r : rows) {
        if (r.section != "memory") continue;
        // The same conversion and guard against unsigned wrap as in printMemory.
        const uint64_t peak = r.peakKiB * 1024;
        cells.push_back({r.detail, r.codec, r.level, mebibytes(peak),
                         peak > r.heldBytes ? mebibytes(peak - r.heldBytes) : "0", speedText(r)});
    }
    // The section must not be empty. The heading takes the input's name and size from the first
    // row, so the jobs are expected to share one input.
    const Row& first = *rowsOf(rows, "memory").front();
    out << "Peak memory of one job alone, each in its own process (input: " << first.file << ", "
        << mebibytes(first.originalBytes) << " MiB):\n\n";
    markdownTable(out, cells, 2);
}

}  // namespace

double speedOf(const Row& row) {
    if (row.seconds <= 0) return 0;
    if (row.section == "messages") return 1 / row.seconds;
    const double unit = row.section == "checksum" ? 1e9 : 1e6;
    return static_cast<double>(row.originalBytes) / unit / row.seconds;
}

const char* speedUnitOf(const std::string& section) {
    return section == "checksum" ? "GB/s" : section == "messages" ? "msg/s" : "MB/s";
}

// Original over compressed, so larger is better: 3,000 bytes packed into 1,000 give 3. Zero
// compressed bytes, as in checksum rows, give 0 and avoid dividing by zero.
double ratioOf(const Row& row) {
    return row.compressedBytes == 0 ? 0
                                    : static_cast<double>(row.originalBytes) / static_cast<double>(row.compressedBytes);
}

// Speeds must not be averaged, so bytes and seconds are summed: 10 MB in 0.1 s and 10 MB in 0.4 s
// make 20 MB in 0.5 s, or 40 MB/s, where the mean of 100 and 25 would say 62.5. Pass per-file rows
// only: a row already named "total", such as one from readTsv, would be summed like any file. Rows
// of one section must be adjacent, because totals are added at the end of each run.
std::vector<Row> withTotals(const std::vector<Row>& rows) {
    using Key = std::tuple<std::string, std::string, std::string, std::string>;
    std::map<Key, Row> totals;
    // The map sorts by text, which would put level "12" before "6"; this list keeps the keys in
    // the order they were first seen.
    std::vector<Key> order;
    for (const Row& r : rows) {
        if (r.section != "compress" && r.section != "decompress") continue;
        const Key key{r.section, r.codec, r.level, r.detail};
        auto [it, inserted] = totals.try_emplace(key, r);
        // The new entry is a copy of the first row and already holds its figures, so it must skip
        // the additions below or that row would count twice. Fields that are not summed keep the
        // first row's values.
        if (inserted) {
            order.push_back(key);
            it->second.file = "total";
            continue;
        }
        it->second.originalBytes += r.originalBytes;
        it->second.compressedBytes += r.compressedBytes;
        it->second.seconds += r.seconds;
        // Summed, not averaged: the total stands for one call on each file.
        it->second.faultsPerCall += r.faultsPerCall;
    }
    std::vector<Row> all;
    for (const Row& r : rows) {
        all.push_back(r);
        // The totals of a section follow its last per-file row.
        const bool lastOfSection =
            &r == &rows.back() || (&r + 1)->section != r.section;
        if (!lastOfSection) continue;
        // The map holds the totals of both sections, so only keys of the section that has just
        // ended are added here.
        for (const Key& key : order)
            if (std::get<0>(key) == r.section) all.push_back(totals.at(key));
    }
    return all;
}

// Sets the order of the text tables. The printers skip their table when the section has no rows,
// so no checks are needed here, unlike in printMarkdown.
void printTables(std::ostream& out, const std::vector<Row>& rows) {
    printCompress(out, rows);
    printScaling(out, rows);
    printDecodeScaling(out, rows);
    printDecompress(out, rows);
    printStream(out, rows);
    printSmall(out, rows);
    printMessages(out, rows);
    printChecksum(out, rows);
    printMemory(out, rows);
}

// Names are written without escaping, so they must not contain tabs or line breaks, or readTsv
// would split them wrongly. The column order is shared with readTsv, which reads by position:
// change both together. The checksum is left empty outside its section.
void writeTsv(std::ostream& out, const std::vector<Row>& rows) {
    out << "section\tfile\tcodec\tlevel\tdetail\tspeed\tunit\tratio\toriginal_bytes\tcompressed_bytes\tseconds"
           "\tpeak_rss_kib\theld_bytes\tchecksum\tfaults_per_call\n";
    for (const Row& r : rows)
        out << r.section << '\t' << r.file << '\t' << r.codec << '\t' << r.level << '\t' << r.detail << '\t'
            << fixed(speedOf(r), 3) << '\t' << speedUnitOf(r.section) << '\t' << fixed(ratioOf(r), 4) << '\t'
            << r.originalBytes << '\t' << r.compressedBytes << '\t' << fixed(r.seconds, 9) << '\t' << r.peakKiB
            << '\t' << r.heldBytes << '\t' << (r.section == "checksum" ? hex(r.checksum) : "") << '\t'
            << fixed(r.faultsPerCall, 1) << '\n';
}

// Takes the columns by position and skips speed, unit and ratio, since speedOf and ratioOf derive
// them again from the bytes and seconds. Bad numbers make the std::sto functions throw, so damaged
// input stops the read.
std::vector<Row> readTsv(std::istream& in) {
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        // Splits at each tab and keeps empty fields, including a last one, so n tabs always give n
        // + 1 fields. That matters because level, detail and checksum may be empty and later
        // positions must not shift.
        for (size_t start = 0;;) {
            const size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Runs from before the page-fault column have 14 fields.
        if (f.size() != 14 && f.size() != 15)
            throw std::runtime_error("TSV line with " + std::to_string(f.size()) + " fields, not 15");
        Row row = namedRow(f[0], f[1], f[2], f[3], f[4]);
        row.originalBytes = std::stoull(f[8]);
        row.compressedBytes = std::stoull(f[9]);
        row.seconds = std::stod(f[10]);
        row.peakKiB = std::stoull(f[11]);
        row.heldBytes = std::stoull(f[12]);
        // An empty field means the row has no checksum, and stoul would throw on it, so it becomes
        // 0.
        row.checksum = f[13].empty() ? 0 : static_cast<uint32_t>(std::stoul(f[13], nullptr, 16));
        // With 14 fields the count keeps its default of 0.
        if (f.size() == 15) row.faultsPerCall = std::stod(f[14]);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The checks for rows are required, not just tidy: the scaling and memory tables call front() on
// their section, and others write a heading before knowing whether lines follow.
void printMarkdown(std::ostream& out, const std::vector<Row>& rows) {
    if (!rowsOf(rows, "compress").empty()) {
        markdownCompressTotals(out, rows);
        markdownCompressPerFile(out, rows);
    }
    if (!rowsOf(rows, "scaling").empty()) markdownScaling(out, rows);
    if (!rowsOf(rows, "decode-scaling").empty()) markdownDecodeScaling(out, rows);
    if (!rowsOf(rows, "decompress").empty()) {
        markdownDecompressTotals(out, rows);
        markdownDecompressPerFile(out, rows);
        markdownReusedBuffers(out, rows);
    }
    if (!rowsOf(rows, "stream").empty()) markdownStream(out, rows);
    if (!rowsOf(rows, "small").empty()) markdownSmall(out, rows);
    if (!rowsOf(rows, "messages").empty()) markdownMessages(out, rows);
    if (!rowsOf(rows, "checksum").empty()) markdownChecksums(out, rows);
    if (!rowsOf(rows, "memory").empty()) markdownMemory(out, rows);
}

}  // namespace brovik::bench
