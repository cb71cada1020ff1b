// Looking inside images without changing them: a read-only view of a flat flash image (its
// table, every partition's bytes and CRC verdict, and what its filesystem holds), and on top of
// it the five inspection jobs: check, inspect (plain and JSON), diff, the SVG layout map and the
// scan of raw dumps for embedded tables and filesystems.
//
// Every input is outside data. A view only borrows the bytes it was made from (the caller keeps
// them alive while the view is used); all reads are bounded by them, nothing is written back,
// and failures of the filesystem readers (including their process-ending paths, turned into
// exceptions for the duration of the call) become problems of the view, never a crash.
//
// Not thread-safe: the filesystem readers use process-wide state, and the view redirects the
// process's standard output and error while a reader runs (their own lines become the details
// of the problems found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/fs_check.h"
#include "inspect/scan.h"
#include "romforge/romforge.h"

namespace romforge::inspect {

// The findings of the filesystem readers (flash/fs_check.h), under the names the jobs use.
using romforge::fs_file;
using romforge::fs_summary;
using romforge::problem;

struct partition_view {
    partition_info info{};          // decoded descriptor (partition_size derived)
    int table_index = 0;            // position in the table
    const uint8_t* data = nullptr;  // the partition's bytes inside the image (bounded by avail)
    uint64_t avail = 0;             // bytes of the partition present in the file (total_size or less)
    uint32_t crc_computed = 0;      // CRC-32 of the used bytes (when they are all present)
    bool crc_ok = false;            // stored CRC equals the computed one
    bool damaged = false;           // any problem was found in this partition
    std::optional<fs_summary> fs;
};

struct image_view {
    bool is_flash = false;  // a table magic was found at a 512-byte boundary
    // No table, but the file is a bare filesystem image: one partition over the whole file,
    // named by its type word ("SQUASHFS"), as the loader opens it.
    bool standalone = false;
    int table_version = 0;  // 1 or 2
    uint64_t table_offset = 0;
    uint32_t table_size = 0;  // 512 or 1024
    partition_table table{};
    uint32_t table_crc_computed = 0;
    bool table_crc_ok = false;
    bool current_revision = false;  // revision above 101: ids and CRC are meaningful
    uint64_t file_size = 0;
    std::vector<partition_view> partitions;  // in start-address order
    std::vector<problem> problems;
};

// Builds the view. `read_fs`: read every filesystem in full (check, inspect, diff); `files`:
// keep every entry of the listings. The bytes must outlive the view.
image_view view_image(const uint8_t* data, size_t size, bool read_fs, bool files);
// A flash image or a standalone filesystem image: what the loader opens.
inline bool view_opens(const image_view& v) { return v.is_flash || v.standalone; }

// Display name of a file_system_type code ("RAW", "CRAMFS", ...).
std::string fs_type_name(int code);
// "1.50 KiB", "3.00 MiB", "512 B".
std::string human_size(uint64_t n);
// "0x1f000": offsets and sizes as the reports print them.
std::string hex(uint64_t v);
// A partition's name as the reports print it: the name field up to its first NUL, any byte that
// is not printable ASCII shown as '?'.
std::string partition_name(const partition_info& pi);

// ---- check ----
// Prints one verdict line per partition, every problem and a summary. 0 sound, 1 problems
// found, 2 not a flash image.
int check_print(const image_view& v, const std::string& label);

// ---- inspect ----
// The JSON document (docs/json-report.md), serialised with two-space indentation.
std::string inspect_json(const image_view& v, bool files);
void inspect_print(const image_view& v, bool files);
inline constexpr int inspect_json_version = 1;

// ---- diff ----
struct difference {
    std::string scope;  // "table", "partition" or "file"
    std::string partition;
    std::string path;
    std::string what;   // "added", "removed", "moved", "resized", "changed", "content", "metadata"
    std::string field;  // changed field, when one
    std::string old_value, new_value;
    std::string detail;  // free text (e.g. byte ranges)
};
std::vector<difference> diff_views(const image_view& a, const image_view& b);
void diff_print(const std::vector<difference>& d);
std::string diff_json(const std::vector<difference>& d, const std::string& a, const std::string& b);

// ---- map ----
// The SVG picture of the layout.
std::string map_svg(const image_view& v, const std::string& title);

}  // namespace romforge::inspect
