// scan: what a raw file holds (a flash chip read, an mtd dump, an update file): every container
// the table of recognisers knows, found at any offset, each validated by its structure (header
// checksums, field sanity, a trial decode of its first block) so that random bytes give no
// finding, with the regions between findings told apart by kind; its report as text, JSON
// (docs/scan-json.md) and an SVG picture; and a recursive extraction into a directory.
//
// Findings nest: a finding that lies inside another one whose bytes are stored as they are (a
// flash image's partitions, a tar member, a U-Boot image's payload) is listed as its child.
// Inside a compressed stream or a compressing filesystem nothing is listed: what those hold is
// reached by decompressing or unpacking them (the extraction does).
//
// The search runs on several threads; recognisers that need the filesystem readers (which use
// process-wide state and capture standard output) run on the calling thread, so a scan is not
// thread-safe as a whole. Every input is outside data: reads stay inside the buffer, work and
// output are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace romforge::inspect {

// How the extraction takes a finding apart (a property of its recogniser).
enum class scan_expand : uint8_t {
    none,        // carved only (its children, when it has any, are extracted from its bytes)
    stream,      // decompressed, the result scanned again
    archive,     // tar, cpio, zip: unpacked into a directory, every file scanned again
    filesystem,  // squashfs, cramfs, minifs this system reads: unpacked likewise
    flash,       // a flash image: its partitions written out and scanned again
    merge,       // a merge container: its sub-files written out and scanned again
    payload,     // a U-Boot image: its payload written out and scanned again
};

struct finding {
    uint64_t offset = 0;     // in the scanned bytes
    uint64_t size = 0;       // bytes it covers (cut at the end of the input when it runs past it)
    std::string kind;        // type word: "gzip", "squashfs-4.0", "flash-v2", ...
    std::string summary;     // one line
    bool size_exact = true;  // the format gives the length (or decoding found its end)
    int parent = -1;         // index of the finding holding this one, -1 at the top
    int depth = 0;           // 0 at the top
    scan_expand expand = scan_expand::none;
    int row = -1;                                   // the recogniser that found it
    uint64_t payload_offset = 0, payload_size = 0;  // payload: relative to `offset`
};

enum class region_kind : uint8_t { erased, zeros, text, high_entropy, other };
// "erased", "zeros", "text", "high-entropy", "other".
const char* region_word(region_kind k);

// A stretch between top-level findings, of one kind.
struct region {
    uint64_t offset = 0;
    uint64_t size = 0;
    region_kind kind = region_kind::other;
    double entropy = 0;  // bits per byte, over the whole region
};

struct scan_options {
    bool deep = false;     // also checksum contents (every file of every filesystem, stream CRCs)
    unsigned threads = 0;  // 0: every core
};

struct scan_report {
    std::vector<finding> findings;  // by offset, a parent before its children
    std::vector<region> regions;    // by offset, between top-level findings
};

scan_report scan_dump(const uint8_t* data, size_t size, const scan_options& opt = {});

// The top-level findings only.
std::vector<finding> scan_buffer(const uint8_t* data, size_t size);

// The file name an extracted finding gets ("0x<offset>.<kind>.bin"), made only from numbers and
// our own kind words, never from the input.
std::string finding_file_name(const finding& f);

struct extract_summary;

// ---- reports ----
inline constexpr int scan_json_version = 1;
// The listing: one line per finding (nested ones indented under their parent) and per region.
void scan_print(const scan_report& r, const std::string& label, uint64_t size);
std::string scan_json(const scan_report& r, const std::string& label, uint64_t size, bool deep,
                      const extract_summary* ex = nullptr);
std::string scan_svg(const scan_report& r, const std::string& label, uint64_t size);

// ---- extraction ----
struct extract_limits {
    int max_depth = 8;     // levels of decompressing / unpacking below the input
    uint64_t budget = 0;   // total bytes written; 0: 8 times the input
    bool deep = false;     // passed to every scan
    unsigned threads = 0;  // passed to every scan
};

struct extract_item {
    std::string path;  // relative to the target directory
    std::string kind;
    uint64_t bytes = 0;
    std::string what;  // "carved", "decompressed", "unpacked", "payload", "partition", "sub-file"
};
struct extract_skip {
    std::string path;  // what would have been written, relative to the target directory
    std::string kind;
    std::string reason;  // "depth", "budget", "error: ..."
};
struct extract_summary {
    std::string dir;
    std::vector<extract_item> written;
    std::vector<extract_skip> skipped;
    uint64_t bytes = 0;  // written in all
    uint64_t budget = 0;
    int max_depth = 0;
    bool failed = false;  // a write failed or a name already stood in the target
};

// Extracts what `report` found in `data` into the directory `dir` (created when missing), and
// recursively what those hold. Every write is confined to `dir`; an entry already standing at a
// name we carve is never replaced (the extraction fails there). Prints a line per file written
// or skipped when `verbose`.
extract_summary scan_extract(const uint8_t* data, size_t size, const scan_report& report,
                             const std::string& dir, const extract_limits& limits, bool verbose);
void extract_print(const extract_summary& s);

}  // namespace romforge::inspect
