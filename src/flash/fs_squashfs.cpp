// squashfs adapter of the filesystem layer: a SQUASHFS partition's object is the root of its
// squashfs tree, loaded from the partition's used bytes and rebuilt with squashfs_mmap on save.
#include <cstring>
#include <string>

#include "common/message.h"
#include "flash/fs_layer.h"
#include "romforge/romforge.h"
#include "squashfs/squashfs.h"

namespace romforge {

namespace {

// The tree reads its contents from the partition buffer, which the flash keeps unchanged while
// the tree exists (see reads_buffer).
void* sq_load(uint8_t* buf, uint32_t used_size, uint32_t, const char* name) {
    return squashfs_load_memory(buf, used_size, name, true);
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

int sq_set_attr(void* fs, const char* path, const fs_attr& a) {
    auto* root = static_cast<squashfs_entry*>(fs);
    std::string p = path ? path : "";
    squashfs_entry* e = p.empty() || p == "/" ? root : squashfs_find(root, p);
    if (!e) {
        msg_error("error: %s: no such entry\n", p.c_str());
        return -1;
    }
    if (a.set_mode) {
        e->stbuf.st_mode = uint16_t((e->stbuf.st_mode & ~07777u) | (a.mode & 07777u));
        e->cur_inode.mode = (e->cur_inode.mode & ~07777u) | (a.mode & 07777u);
    }
    if (a.set_owner) {
        e->stbuf.st_uid = e->cur_inode.uid = a.uid;
        e->stbuf.st_gid = e->cur_inode.gid = a.gid;
    }
    if (a.set_mtime) {
        uint32_t t = a.mtime < 0 ? 0 : a.mtime > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(a.mtime);
        e->stbuf.st_mtime_s = t;
        e->cur_inode.time = t;
    }
    return 0;
}

int sq_mkdir(void* fs, const char* path, uint32_t mode) {
    squashfs_entry* e = squashfs_mkdir(static_cast<squashfs_entry*>(fs), path);
    if (!e) return -1;
    e->stbuf.st_mode = uint16_t(SQFS_IFDIR | (mode & 07777u));
    e->cur_inode.mode = SQFS_IFDIR | (mode & 07777u);
    return 0;
}

// A link is held as its target and a terminator, with the target's length as its size.
int sq_symlink(void* fs, const char* target, const char* path) {
    size_t len = std::strlen(target);
    if (len >= 65536) return -1;
    squashfs_entry* e = squashfs_add_buffer(static_cast<squashfs_entry*>(fs), path,
                                            reinterpret_cast<const uint8_t*>(target), len + 1);
    if (!e) return -1;
    e->stbuf.st_mode = uint16_t(SQFS_IFLNK | 0777u);
    e->stbuf.st_size = int64_t(len);
    e->cur_inode.type = 3;
    e->cur_inode.mode = SQFS_IFLNK | 0777u;
    e->cur_inode.data = int64_t(len);
    return 0;
}

int sq_dump(void* fs, const ConfinedDir& dir, dump_report& report) {
    return squashfs_dump(static_cast<squashfs_entry*>(fs), dir, report);
}

const char* sq_problem(void* fs) {
    const squashfs_entry* root = static_cast<const squashfs_entry*>(fs);
    return root->image && !root->image->damage.empty() ? root->image->damage.c_str() : nullptr;
}

}  // namespace

const fs_ops squashfs_fs_ops = {
    .type = FS_TYPE_SQUASHFS,
    .load_error = "squashfs_load_memory error.",
    .attach_on_conf = true,
    .load = sq_load,
    .serialise = sq_serialise,
    .release = sq_release,
    .read = sq_read,
    .write = sq_write,
    .rm = sq_rm,
    .ls = sq_ls,
    .dump = sq_dump,
    .problem = sq_problem,
    .set_attr = sq_set_attr,
    .mkdir = sq_mkdir,
    .symlink = sq_symlink,
    .rename = nullptr,  // moved by copying and removing
    .reads_buffer = true,
};

}  // namespace romforge
