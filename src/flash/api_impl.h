// The bodies of the exported functions of romforge.h that can fail. Each exported function
// (api_guarded.cpp) runs its body under api_guard, so a fatal() or an exception below it becomes
// the function's failure value with its reason kept for romforge_last_error(); the bodies live
// beside the code they belong to (flash_conf.cpp, flash_image.cpp, flash_fs.cpp, merge.cpp,
// tools.cpp, minidb/default_data.cpp). Call the exported names, not these.
#pragma once

#include "romforge/romforge.h"

// C linkage, as the exported names they stand behind (hidden: they never leave the library).
extern "C" {

flash* flash_load_conf_impl(const char* conf);
int flash_free_impl(flash* entry);
partition_data* flash_get_partition_impl(flash* entry, const char* partition_name);
int flash_save_impl(flash* entry, const char* filename, int unchanged_fs);
int flash_simple_save_impl(flash* entry, const char* filename);
flash* flash_load_bin_impl(const char* filename);
flash* flash_simple_load_bin_impl(const char* filename);
int flash_update_impl(flash* entry, const char* partition_name, const void* buf, uint32_t size);
int flash_update_f_impl(flash* entry, const char* partition_name, const char* filename);
int flash_read_impl(flash* entry, const char* full_file, void* buf, uint32_t size, uint32_t offset);
int flash_write_impl(flash* entry, const char* full_file, const void* buf, uint32_t size);
int flash_add_impl(flash* entry, const char* full_file, const char* local_file);
int flash_rm_impl(flash* entry, const char* full_file);
int flash_dump_impl(flash* entry, const char* path_arg);
int flash_partition_dump_impl(flash* entry, const char* partition_name, const char* filename);
void flash_printf_impl(flash* entry);
int flash_add_release_impl(flash* entry, int release_flag, const char* str);
int tools_dbcopy_impl(flash* entry, const char* dir);
int tools_dbtodef_impl(flash* entry);
int tools_language_impl(flash* entry, const char* language);
int tools_keymap_impl(flash* entry, const char* filename);
int tools_default_db_impl(flash* entry, const char* filename);
int tools_datareset_impl(flash* entry);
void berkeley_2_default_impl(const char* path, const char* default_file);

}  // extern "C"
