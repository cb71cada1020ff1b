// cramfs adapter of the filesystem layer: a CRAMFS partition is held as an editable tree loaded
// from its bytes (metadata only: file pages are decompressed when read), rebuilt with
// cramfs_mmap when the image is saved, the pages of unchanged files copied as they are stored.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common/message.h"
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
    // The inode's size field has 24 bits and its name at most 252 bytes: anything larger would be
    // stored cut.
    const char* leaf = std::strrchr(path, '/');
    leaf = leaf ? leaf + 1 : path;
    if (std::strlen(leaf) > CRAMFS_MAX_NAMELEN) {
        msg_error("error: %s: name of %zu bytes, longer than the %u bytes cramfs stores\n", path,
                  std::strlen(leaf), unsigned(CRAMFS_MAX_NAMELEN));
        return 0;
    }
    if (size > 0xFFFFFFu) {
        msg_error("error: %s: %u bytes, more than the %u bytes a cramfs file holds\n", path, size, 0xFFFFFFu);
        return 0;
    }
    return cramfs_add_buffer(static_cast<entry*>(fs), path, buf, size) ? 1 : 0;
}

int cramfs_fs_rm(void* fs, const char* path) { return cramfs_rm(static_cast<entry*>(fs), path); }

void cramfs_fs_ls(void* fs) { cramfs_ls(static_cast<entry*>(fs), 0); }

int cramfs_fs_dump(void* fs, const ConfinedDir& dir, dump_report& report) {
    return cramfs_dump(static_cast<entry*>(fs), dir, report);
}

const char* cramfs_fs_problem(void* fs) { return cramfs_damage(static_cast<entry*>(fs)); }

int cramfs_fs_set_attr(void* fs, const char* path, const fs_attr& a) {
    entry* root = static_cast<entry*>(fs);
    std::string p = path ? path : "";
    entry* e = p.empty() || p == "/" ? root : cramfs_find(root, p.c_str());
    if (!e) {
        msg_error("error: %s: no such entry\n", p.c_str());
        return -1;
    }
    // The inode holds 16 bits of owner and 8 of group; a larger id would be stored cut.
    if (a.set_owner && (a.uid > 0xFFFF || a.gid > 0xFF)) {
        msg_error("error: %s: owner %u:%u does not fit cramfs (uid up to 65535, gid up to 255)\n", p.c_str(),
                  a.uid, a.gid);
        return -1;
    }
    if (a.set_mode) e->mode = (e->mode & ~07777u) | (a.mode & 07777u);
    if (a.set_owner) {
        e->uid = a.uid;
        e->gid = a.gid;
    }
    return 0;
}

int cramfs_fs_mkdir(void* fs, const char* path, uint32_t mode) {
    entry* e = cramfs_mkdir(static_cast<entry*>(fs), path);
    if (!e) return -1;
    e->mode = S_IFDIR | (mode & 07777u);
    return 0;
}

int cramfs_fs_symlink(void* fs, const char* target, const char* path) {
    size_t len = std::strlen(target);
    if (len > 0xFFFFFFu) return -1;
    entry* e = cramfs_add_buffer(static_cast<entry*>(fs), path, reinterpret_cast<const uint8_t*>(target),
                                 uint32_t(len));
    if (!e) return -1;
    e->mode = S_IFLNK | 0777u;
    return 0;
}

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
    .set_attr = cramfs_fs_set_attr,
    .mkdir = cramfs_fs_mkdir,
    .symlink = cramfs_fs_symlink,
    .rename = nullptr,  // moved by copying and removing
};

}  // namespace romforge
