// cramfs adapter of the filesystem layer: a CRAMFS partition is held as an editable tree loaded
// from its bytes, rebuilt with cramfs_mmap when the image is saved.
#include "cramfs/cramfs.h"
#include "flash/fs_layer.h"
#include "romforge/romforge.h"

namespace romforge {

namespace {

void* cramfs_fs_load(uint8_t* buf, uint32_t used_size, uint32_t /*total_size*/, const char*) {
    return cramfs_load_memory(buf, used_size);
}

bool cramfs_fs_serialise(void* fs, std::vector<uint8_t>& out) {
    return cramfs_mmap(static_cast<entry*>(fs), out);
}

void cramfs_fs_release(void* fs) { cramfs_free(static_cast<entry*>(fs)); }

int cramfs_fs_read(void* fs, const char* path, uint8_t* buf, uint32_t size, uint32_t offset) {
    return cramfs_read(static_cast<entry*>(fs), path, buf, size, offset);
}

int cramfs_fs_write(void* fs, const char* path, const uint8_t* buf, uint32_t size) {
    return cramfs_add_buffer(static_cast<entry*>(fs), path, buf, size) ? 1 : 0;
}

int cramfs_fs_rm(void* fs, const char* path) { return cramfs_rm(static_cast<entry*>(fs), path); }

void cramfs_fs_ls(void* fs) { cramfs_ls(static_cast<entry*>(fs), 0); }

int cramfs_fs_dump(void* fs, const ConfinedDir& dir, dump_report& report) {
    return cramfs_dump(static_cast<entry*>(fs), dir, report);
}

const char* cramfs_fs_problem(void* fs) { return cramfs_damage(static_cast<entry*>(fs)); }

}  // namespace

const fs_ops cramfs_fs_ops = {
    .type = FS_TYPE_CRAMFS,
    .load_error = "cramfs_load_memory error.",
    .attach_on_conf = true,
    .load = cramfs_fs_load,
    .serialise = cramfs_fs_serialise,
    .release = cramfs_fs_release,
    .read = cramfs_fs_read,
    .write = cramfs_fs_write,
    .rm = cramfs_fs_rm,
    .ls = cramfs_fs_ls,
    .dump = cramfs_fs_dump,
    .problem = cramfs_fs_problem,
};

}  // namespace romforge
