// The editing and building calls of the C API: thin entries into the operation layer
// (fs_op.h) and the filesystem registry, each under api_guard.
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive_tree.h"
#include "common/last_error.h"
#include "common/message.h"
#include "common/util.h"
#include "flash/export.h"
#include "flash/fs_layer.h"
#include "flash/fs_op.h"
#include "romforge/romforge.h"

using namespace romforge;

namespace {

// The handler a build names: the flash.conf word, and for squashfs the version asked for.
const fs_ops* build_handler(const char* word, int squashfs_version) {
    int code = word ? fs_type_of_word(word) : -1;
    const fs_ops* chosen = nullptr;
    for (const fs_ops* ops : fs_rows()) {
        if (ops->type != code || !ops->make_image) continue;
        if (!chosen) chosen = ops;
        // Of the formats that share the word, the 3.x one says so in its name.
        bool v3 = std::strstr(ops->kind, "3.x") != nullptr;
        if (v3 == (squashfs_version == 3)) return ops;
    }
    return chosen;
}

}  // namespace

extern "C" {

int romforge_mkdir(flash* entry, const char* full_dir, uint32_t mode) {
    return api_guard("romforge_mkdir", -1, [&] { return fsop_mkdir(entry, full_dir, mode); });
}

int romforge_symlink(flash* entry, const char* target, const char* full_link) {
    return api_guard("romforge_symlink", -1, [&] { return fsop_symlink(entry, target, full_link); });
}

int romforge_chmod(flash* entry, const char* full_name, uint32_t mode) {
    return api_guard("romforge_chmod", -1, [&] { return fsop_chmod(entry, full_name, mode); });
}

int romforge_chown(flash* entry, const char* full_name, uint32_t uid, uint32_t gid) {
    return api_guard("romforge_chown", -1, [&] { return fsop_chown(entry, full_name, uid, gid); });
}

int romforge_rename(flash* entry, const char* full_from, const char* full_to) {
    return api_guard("romforge_rename", -1, [&] { return fsop_rename(entry, full_from, full_to); });
}

int romforge_export(flash* entry, const char* partition_name, const char* archive_file) {
    return api_guard("romforge_export", -1, [&]() -> int {
        if (!entry || !partition_name || !archive_file) {
            error_set(ERR_ARGUMENT, "no image, partition or archive file given");
            return -1;
        }
        partition_data* p = nullptr;
        const fs_ops* ops = nullptr;
        if (fsop_partition(entry, partition_name, p, ops) != 0) return -1;
        if (flash_export(entry, partition_name, archive_file) != 0) {
            error_set(ERR_FAILED, std::string(partition_name) + ": not exported to " + archive_file);
            return -1;
        }
        return 0;
    });
}

void romforge_free(void* buffer) { std::free(buffer); }

int romforge_build(const char* fs_type, const char* source, const char* image_file,
                   const romforge_build_options* options) {
    return api_guard("romforge_build", -1, [&]() -> int {
        if (!fs_type || !source || !image_file) {
            error_set(ERR_ARGUMENT, "no filesystem type, source or image file given");
            return -1;
        }
        romforge_build_options o{};
        if (options) o = *options;
        const fs_ops* ops = build_handler(fs_type, o.squashfs_version);
        if (!ops) {
            error_set(ERR_ARGUMENT,
                      std::string(fs_type) + ": not a filesystem type (" + fs_words_text() + ")");
            return -1;
        }
        if (!is_directory(source) && !is_archive_file(source)) {
            error_set(ERR_NOT_FOUND, std::string(source) + ": neither a directory nor an archive");
            return -1;
        }
        fs_build_source src;
        src.path = source;
        src.archive = !is_directory(source);
        src.partition = image_file;
        src.size = o.size;
        src.block_size = o.block_size;
        if (o.compressor) src.compressor = o.compressor;
        if (ops->make_image(src, image_file) != 0) {
            error_set(ERR_FAILED,
                      std::string(image_file) + ": no " + ops->kind + " image built from " + source);
            return -1;
        }
        return 0;
    });
}

}  // extern "C"
