// Library services of the C API: version, the last error, the message handler, partition
// iteration, and stat, directory listing, whole-file reads and extended attributes inside
// filesystem partitions.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/last_error.h"
#include "common/message.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_entries.h"
#include "flash/fs_op.h"
#include "romforge/romforge.h"

namespace romforge {

namespace {

// The C API hands out error_code() without translating it, so the internal codes and the public
// macros must stay equal; a mismatch on either side stops the build here.
static_assert(ERR_OK == ROMFORGE_OK && ERR_ARGUMENT == ROMFORGE_ERR_ARGUMENT &&
              ERR_NOT_FOUND == ROMFORGE_ERR_NOT_FOUND && ERR_IO == ROMFORGE_ERR_IO &&
              ERR_FORMAT == ROMFORGE_ERR_FORMAT && ERR_NO_MEMORY == ROMFORGE_ERR_NO_MEMORY &&
              ERR_UNSUPPORTED == ROMFORGE_ERR_UNSUPPORTED && ERR_FAILED == ROMFORGE_ERR_FAILED);
// c_sink passes a level to C callers with a plain int cast, which is only right while these values
// agree.
static_assert(int(msg_level::info) == ROMFORGE_MSG_INFO && int(msg_level::warning) == ROMFORGE_MSG_WARNING &&
              int(msg_level::error) == ROMFORGE_MSG_ERROR);

// Only the file type bits take part: mode 0100644 masks to S_IFREG and gives ROMFORGE_TYPE_FILE,
// whatever the permissions. A mode with no known type gives 0.
int type_of(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return ROMFORGE_TYPE_FILE;
        case S_IFDIR:
            return ROMFORGE_TYPE_DIR;
        case S_IFLNK:
            return ROMFORGE_TYPE_SYMLINK;
        case S_IFCHR:
            return ROMFORGE_TYPE_CHAR;
        case S_IFBLK:
            return ROMFORGE_TYPE_BLOCK;
        case S_IFIFO:
            return ROMFORGE_TYPE_FIFO;
        case S_IFSOCK:
            return ROMFORGE_TYPE_SOCKET;
        default:
            return 0;
    }
}

void to_c(const fs_entry_stat& in, romforge_entry_stat* out) {
    // Clearing the whole record supplies the terminator for link_target and removes what an
    // earlier entry left there when romforge_readdir reuses one record.
    std::memset(out, 0, sizeof *out);
    out->type = type_of(in.mode);
    out->mode = in.mode;
    out->uid = in.uid;
    out->gid = in.gid;
    out->size = in.size;
    out->mtime = in.mtime;
    out->rdev_major = in.rdev_major;
    out->rdev_minor = in.rdev_minor;
    out->ino = in.ino;
    out->nlink = in.nlink;
    // At most one byte less than the array is copied, so the last byte stays zero and the target
    // is always terminated. A longer target is cut off without an error.
    size_t n = in.link_target.size() < sizeof out->link_target - 1 ? in.link_target.size()
                                                                   : sizeof out->link_target - 1;
    std::memcpy(out->link_target, in.link_target.data(), n);
}

// The status of a full name; false with the reason kept when it cannot be had.
bool stat_of_full_name(flash* entry, const char* full_name, fs_entry_stat& s) {
    fsop_quiet quiet;
    return fsop_stat(entry, full_name, s) == 0;
}

// listxattr/getxattr results: the size needed when `size` is 0, else the bytes copied when
// they fit.
int64_t copy_out(const char* full_name, const void* from, size_t n, void* to, size_t size) {
    // The size query comes before the null test, so a caller may pass a null buffer together with
    // size 0.
    if (size == 0) return int64_t(n);
    // Copying is all or nothing: with 10 bytes needed and a buffer of 4, nothing is written and
    // the error text names both sizes.
    if (!to || size < n) {
        error_set(ERR_ARGUMENT, std::string(full_name) + ": buffer of " + std::to_string(size) + " bytes, " +
                                    std::to_string(n) + " needed");
        return -1;
    }
    // An empty container may have a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (n) std::memcpy(to, from, n);
    return int64_t(n);
}

}  // namespace

}  // namespace romforge

using namespace romforge;

extern "C" {

const char* romforge_version(void) { return ROMFORGE_VERSION_STRING; }

const char* romforge_last_error(void) { return error_text(); }
int romforge_last_error_code(void) { return error_code(); }

void romforge_set_message_handler(romforge_message_fn fn, void* ctx) { set_process_msg_sink(fn, ctx); }

int romforge_set_basedir(flash* entry, const char* dir) {
    return api_guard("romforge_set_basedir", -1, [&]() -> int {
        if (!entry || !dir) {
            error_set(ERR_ARGUMENT, "no flash or directory given");
            return -1;
        }
        flash_set_basedir(entry, dir);
        return 0;
    });
}

const char* romforge_fs_type_name(int file_system_type) { return fs_type_word(file_system_type); }

int flash_partition_count(const flash* entry) { return entry ? flash_count(entry) : 0; }

partition_data* flash_partition_at(flash* entry, int index) {
    // The result points into the image's own list, so the caller must not free it or use it after
    // the image is gone.
    if (!entry || index < 0 || index >= flash_count(entry)) return nullptr;
    return &entry->list[index];
}

int romforge_stat(flash* entry, const char* full_name, romforge_entry_stat* st) {
    return api_guard("romforge_stat", -1, [&]() -> int {
        if (!st) {
            error_set(ERR_ARGUMENT, "no stat record given");
            return -1;
        }
        fs_entry_stat s;
        if (!stat_of_full_name(entry, full_name, s)) return -1;
        to_c(s, st);
        return 0;
    });
}

int romforge_readdir(flash* entry, const char* full_dir, romforge_dir_fn fn, void* ctx) {
    return api_guard("romforge_readdir", -1, [&]() -> int {
        if (!fn) {
            error_set(ERR_ARGUMENT, "no callback given");
            return -1;
        }
        std::vector<std::pair<std::string, fs_entry_stat>> found;
        {
            fsop_quiet quiet;
            if (fsop_list(entry, full_dir, found) != 0) return -1;
        }
        romforge_entry_stat st;
        for (const auto& [name, s] : found) {
            to_c(s, &st);
            if (fn(ctx, name.c_str(), &st) != 0) break;
        }
        return 0;
    });
}

int romforge_read_file(flash* entry, const char* full_name, uint8_t** data, size_t* size) {
    return api_guard("romforge_read_file", -1, [&]() -> int {
        if (!data || !size) {
            error_set(ERR_ARGUMENT, "no result pointers given");
            return -1;
        }
        *data = nullptr;
        *size = 0;
        std::vector<uint8_t> bytes;
        {
            fsop_quiet quiet;
            if (fsop_read_file(entry, full_name, bytes) != 0) return -1;
        }
        auto* buf = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (!buf) {
            error_set(ERR_NO_MEMORY, std::string(full_name) + ": out of memory");
            return -1;
        }
        if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
        *data = buf;
        *size = bytes.size();
        return 0;
    });
}

int64_t romforge_listxattr(flash* entry, const char* full_name, char* list, size_t size) {
    return api_guard("romforge_listxattr", int64_t(-1), [&]() -> int64_t {
        fs_entry_stat s;
        if (!stat_of_full_name(entry, full_name, s)) return -1;
        std::string names;
        // The extra byte takes in each name's terminating zero, so "user.a" and "user.b" make a
        // 14-byte list. A file without attributes yields 0.
        for (const fs_xattr& x : s.xattrs) names.append(x.name.c_str(), x.name.size() + 1);
        return copy_out(full_name, names.data(), names.size(), list, size);
    });
}

int64_t romforge_getxattr(flash* entry, const char* full_name, const char* name, void* value, size_t size) {
    return api_guard("romforge_getxattr", int64_t(-1), [&]() -> int64_t {
        // Tested up front because the comparison with x.name below needs a valid string.
        if (!name) {
            error_set(ERR_ARGUMENT, "no attribute name given");
            return -1;
        }
        fs_entry_stat s;
        if (!stat_of_full_name(entry, full_name, s)) return -1;
        // Names must match in full, and the first match wins. An attribute with an empty value
        // returns 0, while a missing one returns -1.
        for (const fs_xattr& x : s.xattrs)
            if (x.name == name) return copy_out(full_name, x.value.data(), x.value.size(), value, size);
        error_set(ERR_NOT_FOUND, std::string(full_name) + ": no extended attribute " + name);
        return -1;
    });
}

}  // extern "C"
