// The exported functions of romforge.h that can fail, each running its body (api_impl.h) under
// api_guard: the library never ends or unwinds into its caller, and every failure leaves its
// reason for romforge_last_error(). A function that returns nothing reports a failure through
// romforge_last_error() only.
#include "common/last_error.h"
#include "flash/api_impl.h"

using romforge::api_guard;

namespace {
// For the functions without a result: the guard needs a value to tell success from failure.
template <class F>
void guarded_void(const char* func, F&& body) {
    // The 0 only gives the guard a result of the same int type as the -1 beside it; both are
    // dropped here. Capturing body by reference is enough because the guard runs the lambda before
    // it returns.
    api_guard(func, -1, [&] {
        body();
        return 0;
    });
}
}  // namespace

// A bare nullptr has the type std::nullptr_t, so the cast gives the failure value the body's own
// result type, flash*. Null covers a body that returns nullptr itself, as for a null conf or a
// file that cannot be opened, and a layout mistake that ends in fatal(). On success the flash
// belongs to the caller, who releases it with flash_free.
flash* flash_load_conf(const char* conf) {
    return api_guard("flash_load_conf", static_cast<flash*>(nullptr),
                     [&] { return flash_load_conf_impl(conf); });
}
// Also called from inside flash_load_conf_impl when a step fails, so this guard can run nested
// within that of flash_load_conf. A null entry gives 0, not -1.
int flash_free(flash* entry) {
    return api_guard("flash_free", -1, [&] { return flash_free_impl(entry); });
}
// The result points into entry->list and is not the caller's to free: it dies with flash_free, and
// flash_sort moves slots, after which the same pointer may show another partition. Null means
// either no match or a failure.
partition_data* flash_get_partition(flash* entry, const char* partition_name) {
    return api_guard("flash_get_partition", static_cast<partition_data*>(nullptr),
                     [&] { return flash_get_partition_impl(entry, partition_name); });
}
int flash_save(flash* entry, const char* filename, int unchanged_fs) {
    return api_guard("flash_save", -1, [&] { return flash_save_impl(entry, filename, unchanged_fs); });
}
int flash_simple_save(flash* entry, const char* filename) {
    return api_guard("flash_simple_save", -1, [&] { return flash_simple_save_impl(entry, filename); });
}
flash* flash_load_bin(const char* filename) {
    return api_guard("flash_load_bin", static_cast<flash*>(nullptr),
                     [&] { return flash_load_bin_impl(filename); });
}
// The flash comes without filesystem objects, so flash_export, for one, refuses its partitions at
// the check of p->fs.
flash* flash_simple_load_bin(const char* filename) {
    return api_guard("flash_simple_load_bin", static_cast<flash*>(nullptr),
                     [&] { return flash_simple_load_bin_impl(filename); });
}
int flash_update(flash* entry, const char* partition_name, const void* buf, uint32_t size) {
    return api_guard("flash_update", -1, [&] { return flash_update_impl(entry, partition_name, buf, size); });
}
int flash_update_f(flash* entry, const char* partition_name, const char* filename) {
    return api_guard("flash_update_f", -1,
                     [&] { return flash_update_f_impl(entry, partition_name, filename); });
}
// size and offset are both uint32_t, so swapping them here would still compile; the body takes
// size first.
int flash_read(flash* entry, const char* full_file, void* buf, uint32_t size, uint32_t offset) {
    return api_guard("flash_read", -1, [&] { return flash_read_impl(entry, full_file, buf, size, offset); });
}
int flash_write(flash* entry, const char* full_file, const void* buf, uint32_t size) {
    return api_guard("flash_write", -1, [&] { return flash_write_impl(entry, full_file, buf, size); });
}
int flash_add(flash* entry, const char* full_file, const char* local_file) {
    return api_guard("flash_add", -1, [&] { return flash_add_impl(entry, full_file, local_file); });
}
int flash_rm(flash* entry, const char* full_file) {
    return api_guard("flash_rm", -1, [&] { return flash_rm_impl(entry, full_file); });
}
int flash_dump(flash* entry, const char* path) {
    return api_guard("flash_dump", -1, [&] { return flash_dump_impl(entry, path); });
}
// As in flash_update_f, partition_name and filename have the same type, so only their order keeps
// them apart.
int flash_partition_dump(flash* entry, const char* partition_name, const char* filename) {
    return api_guard("flash_partition_dump", -1,
                     [&] { return flash_partition_dump_impl(entry, partition_name, filename); });
}
void flash_printf(flash* entry) {
    guarded_void("flash_printf", [&] { flash_printf_impl(entry); });
}
// With the linkage spelled out on the definition, the name stays unmangled even where no earlier
// extern "C" declaration is in scope.
extern "C" int flash_add_release(flash* entry, int release_flag, const char* str) {
    return api_guard("flash_add_release", -1,
                     [&] { return flash_add_release_impl(entry, release_flag, str); });
}
int tools_dbcopy(flash* entry, const char* dir) {
    return api_guard("tools_dbcopy", -1, [&] { return tools_dbcopy_impl(entry, dir); });
}
int tools_dbtodef(flash* entry) {
    return api_guard("tools_dbtodef", -1, [&] { return tools_dbtodef_impl(entry); });
}
int tools_language(flash* entry, const char* language) {
    return api_guard("tools_language", -1, [&] { return tools_language_impl(entry, language); });
}
int tools_keymap(flash* entry, const char* filename) {
    return api_guard("tools_keymap", -1, [&] { return tools_keymap_impl(entry, filename); });
}
int tools_default_db(flash* entry, const char* filename) {
    return api_guard("tools_default_db", -1, [&] { return tools_default_db_impl(entry, filename); });
}
int tools_datareset(flash* entry) {
    return api_guard("tools_datareset", -1, [&] { return tools_datareset_impl(entry); });
}
void berkeley_2_default(const char* path, const char* default_file) {
    guarded_void("berkeley_2_default", [&] { berkeley_2_default_impl(path, default_file); });
}
