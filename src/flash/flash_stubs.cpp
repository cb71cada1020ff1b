// Placeholder bodies so that callers of the flash core link while it is being written.
#include "flash/flash.h"
#include "flash/table.h"

namespace romforge {

// Answers calls into the flash core with fixed results and reads none of the bytes, names or
// structures passed in. Loads and lookups yield nullptr and most operations -1, so a caller runs
// its failure path, while a few calls report 0 or 1. Only the table setting and the base directory
// are really stored, in flash_state. That object, its two setters and flash_partition_fs are also
// defined in flash_state.cpp and fs_layer.cpp, so a program can link only one set.
flash_process_state flash_state;
void init_table_sect(int version) { flash_state.table_sect = version == 2 ? table_v2 : table_v1; }
void flash_set_basedir(const std::string& dir) { flash_state.basedir = dir; }
int str2bool(const char*) { return 0; }
const char* get_fstype(int) { return "UNKNOWN"; }
void flash_sort(flash*) {}
// Ends the string at its first byte, so s needs room for one char and can be printed at once.
char* get_size_str(char* s, uint32_t) { s[0] = 0; return s; }
std::string get_size_str(uint32_t) { return {}; }
int parse_filename(const char*, std::string&, std::string&) { return -1; }
int partition_update(partition_data*, const void*, uint32_t) { return -1; }
const fs_ops* flash_partition_fs(const partition_data*) { return nullptr; }
int flash_partition_ls(flash*, const char*) { return -1; }
flash* flash_load_bin_memory(const uint8_t*, size_t, bool) { return nullptr; }
int image_merge(const char*, flash*, const char*) { return -1; }
int image_split(const char*, const char*) { return -1; }
int flash_table_write(partition_table*, uint8_t*, size_t) { return -1; }
int flash_table_v2_write(partition_table*, uint8_t*, size_t) { return -1; }
int flash_table_read(partition_table*, const uint8_t*, size_t) { return -1; }
int flash_table_v2_read(partition_table*, const uint8_t*, size_t) { return -1; }
int check_table_crc(const partition_table*, const uint8_t*, size_t) { return 1; }
// The destination keeps whatever it held before the call.
void int32tochar(uint8_t*, uint32_t) {}
void int16tochar(uint8_t*, uint16_t) {}
uint32_t char2int32(const uint8_t*) { return 0; }
uint16_t char2int16(const uint8_t*) { return 0; }

}  // namespace romforge

using namespace romforge;
extern "C" {
// C linkage leaves parameter types out of the symbol, so a definition that drifts from its
// callers' declaration would still link.
flash* flash_load_conf(const char*) { return nullptr; }
int flash_free(flash*) { return 0; }
partition_data* flash_get_partition(flash*, const char*) { return nullptr; }
int flash_save(flash*, const char*, int) { return -1; }
int flash_simple_save(flash*, const char*) { return -1; }
flash* flash_load_bin(const char*) { return nullptr; }
flash* flash_simple_load_bin(const char*) { return nullptr; }
int flash_update(flash*, const char*, const void*, uint32_t) { return -1; }
int flash_update_f(flash*, const char*, const char*) { return -1; }
// The caller's buffer stays unwritten, so its contents mean nothing after the -1.
int flash_read(flash*, const char*, void*, uint32_t, uint32_t) { return -1; }
int flash_write(flash*, const char*, const void*, uint32_t) { return -1; }
int flash_add(flash*, const char*, const char*) { return -1; }
int flash_rm(flash*, const char*) { return -1; }
int flash_dump(flash*, const char*) { return 0; }
int flash_partition_dump(flash*, const char*, const char*) { return -1; }
void flash_printf(flash*) {}
int flash_add_release(flash*, int, const char*) { return -1; }
}
