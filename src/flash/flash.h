// Internal interface of the flash image core, beside the exported C API of romforge.h: the
// table settings and base directory of a flash, the configuration helpers, content replacement,
// the filesystem-layer helpers the shell uses, and the merge container.
//
// Everything a flash's loads and saves depend on lives in the flash (its table version, its
// romforge_flash_state record): distinct flashes on distinct threads share nothing mutable. One flash is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "romforge/romforge.h"

namespace romforge {

struct fs_ops;

// Owns a flash and releases it with flash_free when it goes: how C++ code (the shell, tools,
// tests) holds a flash it is responsible for. `.get()` lends the flash to the C API calls.
struct flash_deleter {
    void operator()(flash* f) const { flash_free(f); }
};
using flash_ptr = std::unique_ptr<flash, flash_deleter>;

// Table-version settings. Do not change the values: they are the on-flash table formats.
struct table_ver_adapt {
    int version;     // 1 or 2
    uint32_t magic;  // 0xaabcdefa / 0xdd1c2bfa
    uint32_t size;   // table bytes: 512 / 1024
    int part_num;    // partition limit: 12 / 24
};

inline constexpr table_ver_adapt table_v1 = {1, 0xaabcdefau, 512, 12};
inline constexpr table_ver_adapt table_v2 = {2, 0xdd1c2bfau, 1024, 24};

// The table-version settings of a flash: the version 2 row when its table_version is 2, the
// version 1 row for anything else (a configuration without the key, a bare filesystem image).
inline const table_ver_adapt& table_sect_of_version(int version) {
    return version == 2 ? table_v2 : table_v1;
}
inline const table_ver_adapt& table_sect(const flash* f) { return table_sect_of_version(f->table_version); }

// The base directory of a flash's content and table files: the configuration's directory for a
// flash made from one, "." for an image loaded from a file until the owner sets it (the shell's
// save sets it to the directory of the image it writes).
void flash_set_basedir(flash* f, const std::string& dir);
const std::string& flash_basedir(const flash* f);

// 1 when the value is "true" in any case, else 0.
int str2bool(const char* value);

// The configuration word of a file system type code ("CRAMFS"), or nullptr for a code no word
// selects; the name the partition listing shows for a code ("UNKNOWN" for codes it does not
// name). Both come from the filesystem registry (fs_layer.h).
const char* fs_type_word(int code);
const char* get_fstype(int code);

// Sorts the first `count` slots of list by start address (tables keeps its order).
void flash_sort(flash* entry);

// Size text of the listing: "%6.2f MB", "%6.2f KB" or "%6d  B". `size_str` must hold at least
// 16 bytes; it is returned.
char* get_size_str(char* size_str, uint32_t size);
std::string get_size_str(uint32_t size);

// Replaces a slot's content with size bytes (buf may be null: only the 0xFF fill). 0 or -1.
int partition_update(partition_data* p, const void* buf, uint32_t size);

// Loads a flat image from memory; the bytes are copied, not kept. `simple` skips the CRC
// verdicts and the filesystem objects. flash_load_bin and flash_simple_load_bin use it.
flash* flash_load_bin_memory(const uint8_t* data, size_t size, bool simple);

// Merge container: packs a configuration, its table file and its content files into one file
// (`file_name`, ".merge" appended unless present). 0, or -1 when a file cannot be created.
int image_merge(const char* conf_file_name, flash* entry, const char* file_name);

// Unpacks a merge container into `dir` (or file_name + ".split" when dir is null). 0 or -1;
// an unreadable container ends the process.
int image_split(const char* file_name, const char* dir);

// The release string stamped into a partition's bytes (`usable` = its partition_size): the
// 256-byte block 512 bytes before the end of the usable area. 1 with the string in `out`, 0
// when the block holds no stamp (erased, cleared, or the partition too small), -1 when it holds
// the stamp's magic but its CRC does not match (`out` then holds what the block says).
int release_string_of(const uint8_t* part, size_t usable, std::string& out);
// The same for the first partition of a loaded flash, where flash_add_release puts it.
int flash_release_string(const flash* entry, std::string& out);

}  // namespace romforge

// The library's own state of one flash (romforge.h: flash::state), made with the flash by
// flash_alloc and released by flash_free. A flash without one (made by a caller) behaves as a
// fresh one.
struct romforge_flash_state {
    std::string basedir = ".";                   // content files are read and table files written here
    std::optional<std::string> table_file_name;  // table file name a configuration left for the first save
};
