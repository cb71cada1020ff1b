// The table of recognisers scan searches with: one row per magic (a format with several magics
// or byte orders has several rows sharing a probe). The search finds each row's magic at any
// offset; the row's cheap check (when it has one) runs right there on the search thread, and the
// probe then validates the candidate by the format's structure and fills the finding (offset,
// exact length where the format tells it, type word, one line of description).
//
// Rows are stateless; probes use only the scratch they are given and, for rows marked serial,
// the filesystem readers (calling thread only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/scan.h"
#include "inspect/scan_streams.h"

namespace romforge {
class ConfinedDir;
}

namespace romforge::inspect {

// Per-thread scratch of the probes.
struct probe_scratch {
    stream_decoder decoder;
};

struct probe_input {
    const uint8_t* data;  // the whole scanned buffer
    size_t size;
    uint64_t off;  // where the row's object would start (magic position minus magic_at)
    bool deep;
    probe_scratch* scratch;
    const std::vector<uint64_t>* zip_ends = nullptr;  // every end-of-central-directory record, sorted
};

// What an unpack into a directory did.
struct unpack_result {
    uint64_t bytes = 0;  // file bytes written
    uint64_t files = 0;
    int failures = 0;   // entries refused or not written (each reported when it happened)
    std::string error;  // set when nothing was unpacked; "budget" when over the budget given
};
using unpack_fn = bool (*)(const uint8_t* p, size_t n, const ConfinedDir& dir, uint64_t budget,
                           unpack_result& r);

enum row_flags : uint8_t {
    ROW_SERIAL = 1,       // probed on the calling thread, before the others, in offset order
    ROW_OPAQUE = 2,       // nothing inside a finding of this row is listed (compressed bytes)
    ROW_ABSORBS_OWN = 4,  // magics of the same family inside a finding are its own records
    ROW_FIRST = 8,        // probed before every other serial row (flash images)
};

struct recogniser {
    const char* family;      // type word or family of type words ("squashfs", "cpio"...)
    std::string_view magic;  // bytes searched for (one byte: minifs's flag byte, see the search)
    uint32_t magic_at;       // offset of the magic from the object's start
    uint8_t flags;
    scan_expand expand;
    // Cheap test at the candidate (object start `p`, `avail` bytes from there; may be null).
    bool (*precheck)(const uint8_t* p, size_t avail);
    bool (*probe)(const probe_input& in, finding& f);  // null: an index row (see the search)
    // Writes what the finding holds into `dir` (filesystems, flash images, merge containers;
    // null for the rest). `budget`: bytes it may write at most (refused beforehand when more).
    unpack_fn unpack = nullptr;
};

const std::vector<recogniser>& recognisers();

// Rows the box's own formats give (flash tables, merge containers, cramfs, squashfs, minifs):
// in scan_boxfs.cpp, thin rows over the format modules' probes.
void add_box_recognisers(std::vector<recogniser>& rows);

// Stream kind of a stream finding's type word; false for other words.
bool stream_kind_of(const std::string& kind, stream_kind& k);

// Helpers shared by the probes.
std::string count_word(uint64_t n, const char* one, const char* many);
// Printable ASCII of a name field up to its first NUL (at most `max` bytes), '?' for the rest.
std::string field_text(const uint8_t* p, size_t max);

}  // namespace romforge::inspect
