// cramfs adapter of the filesystem registry: a CRAMFS partition is held as an editable tree loaded
// from its bytes (metadata only: file pages are decompressed when read), rebuilt with
// cramfs_mmap when the image is saved, the pages of unchanged files copied as they are stored.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "archive/archive_build.h"
#include "archive/archive_tree.h"
#include "common/message.h"
#include "cramfs/cramfs.h"
#include "cramfs/cramfs_format.h"
#include "cramfs/cramfs_probe.h"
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
        return -1;
    }
    if (size > 0xFFFFFFu) {
        msg_error("error: %s: %u bytes, more than the %u bytes a cramfs file holds\n", path, size, 0xFFFFFFu);
        return -1;
    }
    return cramfs_add_buffer(static_cast<entry*>(fs), path, buf, size) ? 0 : -1;
}

fs_entry_stat stat_of(const entry* e) {
    fs_entry_stat st;
    st.mode = e->mode;
    st.uid = e->uid;
    st.gid = e->gid;
    st.has_mtime = false;
    uint32_t type = e->mode & S_IFMT;
    if (type == S_IFREG || type == S_IFLNK) st.size = e->size;
    if (type == S_IFCHR || type == S_IFBLK) {
        // The size field of a device holds its number in the 16-bit major:minor encoding.
        st.rdev_major = (e->size >> 8) & 0xFF;
        st.rdev_minor = e->size & 0xFF;
    }
    if (type == S_IFLNK && e->has_buf) {
        size_t n = e->size <= e->buf.size() ? e->size : e->buf.size();
        st.link_target.assign(reinterpret_cast<const char*>(e->buf.data()), n);
    }
    return st;
}

const entry* lookup(void* fs, const std::string& path) {
    entry* root = static_cast<entry*>(fs);
    return path.empty() || path == "/" ? root : cramfs_find(root, path.c_str());
}

int cramfs_fs_stat(void* fs, const std::string& path, fs_entry_stat& st) {
    const entry* e = lookup(fs, path);
    if (!e) return -1;
    st = stat_of(e);
    return 0;
}

int cramfs_fs_list(void* fs, const std::string& path, fs_entry_visit visit, void* ctx) {
    const entry* d = lookup(fs, path);
    if (!d || (d->mode & S_IFMT) != S_IFDIR) return -1;
    for (const entry* c = d->child; c; c = c->next)
        if (!visit(ctx, c->name, stat_of(c))) break;
    return 0;
}

// The image length its superblock records, or 0 when the bytes hold no cramfs superblock this
// system reads.
uint64_t cramfs_fs_probe(const uint8_t* data, size_t size) {
    cramfs_probe_info ci;
    return cramfs_probe(data, size, false, ci) && ci.readable ? ci.size : 0;
}

bool cramfs_fs_build(const fs_build_source& src, std::vector<uint8_t>& out) {
    entry* tree = nullptr;
    if (!src.archive) {
        tree = cramfs_parse_directory(src.path.c_str(), nullptr);
    } else {
        archive_node root;
        if (archive_read_tree(src.path, root)) {
            archive_warn_unkept_xattrs(root, src.partition, "cramfs");
            tree = cramfs_tree_from_archive(root);
        }
    }
    bool ok = tree && cramfs_mmap(tree, out);
    cramfs_free(tree);
    return ok;
}

int cramfs_fs_make_image(const fs_build_source& src, const char* image_file) {
    return mkfs_cramfs_source(src.path.c_str(), image_file) == 0 ? 0 : -1;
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

// The inode keeps 16 bits of owner, 8 of group and 24 of size, and no time.
constexpr fs_limits cramfs_limits = {
    .name_max = CRAMFS_MAX_NAMELEN,
    .link_max = 0xFFFFFF,
    .file_max = 0xFFFFFF,
    .uid_max = 0xFFFF,
    .gid_max = 0xFF,
    .times = false,
    .symlinks = true,
    .xattrs = false,
    .start_align = 1,
};

}  // namespace

extern const fs_ops cramfs_fs_ops = {
    .type = FS_TYPE_CRAMFS,
    .word = "CRAMFS",
    .kind = "cramfs",
    .load_error = "cramfs_load_memory error.",
    .attach_on_conf = true,
    .limits = cramfs_limits,
    .probe = cramfs_fs_probe,
    .load = cramfs_fs_load,
    .serialise = cramfs_fs_serialise,
    .release = cramfs_fs_release,
    .stat = cramfs_fs_stat,
    .list = cramfs_fs_list,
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
    .build = cramfs_fs_build,
    .make_image = cramfs_fs_make_image,
    .check = check_read_cramfs,
};

}  // namespace romforge
