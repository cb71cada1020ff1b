/*
 * Finds a compressor's operation row by id or name in a constant table and prepares the chosen one
 * for a new image. Both searches stop at the row whose id is 0, so they return a row even when
 * nothing matches, and callers must test its supported field. Setup changes the settings in the
 * squashfs state in force on the thread, so that state must be in place before the call and stay
 * there for the build.
 */
#include "squashfs/compressor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/message.h"
#include "squashfs/state.h"

namespace romforge {

namespace {

const compressor unknown_compressor = {.name = "unknown"};

// In id order; the "unknown" row ends the table.
const compressor* const compressors[] = {&gzip_compressor,   &lzma_compressor, &lzo_compressor,
                                         &xz_compressor,     &lz4_compressor,  &zstd_compressor,
                                         &unknown_compressor};

}  // namespace

const compressor* lookup_compressor_id(int id) {
    int i = 0;
    // Id 0 fails the loop condition at the last row, so looking up 0 also gives "unknown".
    for (; compressors[i]->id; i++)
        if (compressors[i]->id == id) break;
    return compressors[i];
}

const compressor* lookup_compressor(const char* name) {
    int i = 0;
    for (; compressors[i]->id; i++)
        if (std::strcmp(compressors[i]->name, name) == 0) break;
    return compressors[i];
}

void display_compressors(const char* indent, const char* def_comp) {
    for (int i = 0; compressors[i]->id; i++)
        if (compressors[i]->supported)
            msg_error("%s\t%s%s\n", indent, compressors[i]->name,
                      std::strcmp(compressors[i]->name, def_comp) == 0 ? " (default)" : "");
}

void display_compressor_usage(const char* def_comp) {
    for (int i = 0; compressors[i]->id; i++)
        if (compressors[i]->supported) {
            msg_error("\t%s%s\n", compressors[i]->name,
                      std::strcmp(compressors[i]->name, def_comp) == 0 ? " (default)" : "");
            if (compressors[i]->help) msg_error("%s", compressors[i]->help);
        }
}

int compressor_bad_record(const char* name) {
    msg_error("%s: error reading stored compressor options from filesystem!\n", name);
    return -1;
}

// The whole text must be consumed: with a range of 1 to 9, "5" is taken, while "5k" and "12" are
// refused. On failure out keeps its old value.
bool compressor_number(const char* text, long lo, long hi, long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool squashfs_compressor_setup(const compressor* comp, const std::string& extra, uint32_t block_size,
                               std::vector<uint8_t>& record, std::string& error) {
    record.clear();
    error.clear();
    if (!comp || !comp->supported) {
        error = std::string("compressor ") + (comp ? comp->name : "?") + " is not supported";
        return false;
    }
    // Reset comes before parsing, so options from an earlier setup cannot leak in. A later failure
    // leaves the items already taken set.
    squashfs_state().reset_compressors();
    size_t from = 0;
    while (from <= extra.size() && !extra.empty()) {
        size_t comma = extra.find(',', from);
        std::string item = extra.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // For "level=5,window=12" (17 characters) from goes 0, 8, 18, and 18 ends the loop. A
        // trailing comma yields one empty item, which is skipped.
        from = comma == std::string::npos ? extra.size() + 1 : comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        // A bare key passes null, while "key=" passes an empty string, so the parser can tell them
        // apart.
        int r = comp->parse_option
                    ? comp->parse_option(key.c_str(), eq == std::string::npos ? nullptr : value.c_str())
                    : -1;
        if (r == -1) {
            error = std::string(comp->name) + ": unknown option '" + key + "'";
            return false;
        }
        if (r < 0) {
            error = std::string(comp->name) + ": bad value for '" + key + "'";
            return false;
        }
    }
    // Runs after every item is parsed, since it judges the combined settings against the block
    // size.
    if (comp->options_post && comp->options_post(int(block_size)) != 0) {
        error = std::string(comp->name) + ": options do not fit the block size";
        return false;
    }
    int size = 0;
    const void* rec = comp->dump_options ? comp->dump_options(int(block_size), &size) : nullptr;
    // The record's bytes belong to the compressor state, so they are copied out.
    if (rec && size > 0)
        record.assign(static_cast<const uint8_t*>(rec), static_cast<const uint8_t*>(rec) + size);
    return true;
}

}  // namespace romforge
