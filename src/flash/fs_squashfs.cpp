// squashfs adapter of the filesystem layer: a SQUASHFS partition's object is the root of its
// squashfs tree, loaded from the partition's used bytes and rebuilt with squashfs_mmap on save.
#include "flash/fs_layer.h"
#include "squashfs/squashfs.h"

namespace romforge {

namespace {

void* sq_load(uint8_t* buf, uint32_t used_size, uint32_t, const char* name) {
    return squashfs_load_memory(buf, used_size, name);
}

bool sq_serialise(void* fs, std::vector<uint8_t>& out) {
    return squashfs_mmap(static_cast<squashfs_entry*>(fs), out);
}

void sq_release(void* fs) { squashfs_free(static_cast<squashfs_entry*>(fs)); }

int sq_read(void* fs, const char* path, uint8_t* buf, uint32_t size, uint32_t offset) {
    return int(squashfs_read(static_cast<squashfs_entry*>(fs), path, buf, size, offset));
}

int sq_write(void* fs, const char* path, const uint8_t* buf, uint32_t size) {
    return squashfs_add_buffer(static_cast<squashfs_entry*>(fs), path, buf, size) ? 1 : 0;
}

int sq_rm(void* fs, const char* path) { return squashfs_rm(static_cast<squashfs_entry*>(fs), path); }

void sq_ls(void* fs) { squashfs_ls(static_cast<squashfs_entry*>(fs), 0); }

int sq_dump(void* fs, const ConfinedDir& dir, dump_report& report) {
    return squashfs_dump(static_cast<squashfs_entry*>(fs), dir, report);
}

const char* sq_problem(void* fs) {
    const squashfs_entry* root = static_cast<const squashfs_entry*>(fs);
    return root->image && !root->image->damage.empty() ? root->image->damage.c_str() : nullptr;
}

}  // namespace

const fs_ops squashfs_fs_ops = {6,
                                "squashfs_load_memory error.",
                                true,
                                sq_load,
                                sq_serialise,
                                sq_release,
                                sq_read,
                                sq_write,
                                sq_rm,
                                sq_ls,
                                sq_dump,
                                sq_problem};

}  // namespace romforge
