// squashfs adapter of the filesystem registry: two handlers, 4.0 and the 3.x LZMA variant, that
// share the table code, the configuration word and the object. A SQUASHFS partition's object is
// the root of its squashfs tree, loaded from the partition's used bytes (either version) and
// rebuilt on save by the writer of the version it was loaded from.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "archive/archive_build.h"
#include "archive/archive_tree.h"
#include "common/bytes.h"
#include "common/message.h"
#include "flash/fs_layer.h"
#include "romforge/romforge.h"
#include "squashfs/format4.h"
#include "squashfs/mkfs.h"
#include "squashfs/probe.h"
#include "squashfs/sq3_format.h"
#include "squashfs/squashfs.h"

namespace romforge {

namespace {

// The tree reads its contents from the partition buffer, which the flash keeps unchanged while
// the tree exists (see reads_buffer).
// It is loaded lazily: the load judges the whole image, but a directory's nodes are made only
// when an edit or a read goes through it; listings and attributes are shown without nodes.
void* sq_load(uint8_t* buf, uint32_t used_size, uint32_t, const char* name) {
    return squashfs_load_memory(buf, used_size, name, true, true);
}

bool sq_serialise(void* fs, std::vector<uint8_t>& out) {
    return squashfs_mmap(static_cast<squashfs_entry*>(fs), out);
}

void sq_release(void* fs) { squashfs_free(static_cast<squashfs_entry*>(fs)); }

int sq_read(void* fs, const char* path, uint8_t* buf, uint32_t size, uint32_t offset) {
    return int(squashfs_read(static_cast<squashfs_entry*>(fs), path, buf, size, offset));
}

// The nodes are found first, on this thread (finding makes nodes of a lazy tree); their
// contents are then decompressed by the workers.
void sq_read_many(void* fs, fs_read_request* requests, size_t count, unsigned threads) {
    std::vector<squashfs_piece> pieces(count);
    for (size_t k = 0; k < count; ++k) {
        const squashfs_entry* e = squashfs_find(static_cast<squashfs_entry*>(fs), requests[k].path);
        bool file = e && (e->stbuf.st_mode & SQFS_IFMT) == SQFS_IFREG;
        pieces[k] = {file ? e : nullptr, requests[k].offset, requests[k].size, requests[k].out, false};
    }
    squashfs_read_pieces(pieces.data(), count, threads);
    for (size_t k = 0; k < count; ++k) requests[k].ok = pieces[k].ok;
}

int sq_write(void* fs, const char* path, const uint8_t* buf, uint32_t size) {
    return squashfs_add_buffer(static_cast<squashfs_entry*>(fs), path, buf, size) ? 0 : -1;
}

int sq_rm(void* fs, const char* path) { return squashfs_rm(static_cast<squashfs_entry*>(fs), path); }

fs_entry_stat stat_of(const squashfs_entry* e) {
    fs_entry_stat st;
    const squashfs_stat& s = e->stbuf;
    uint32_t type = s.st_mode & SQFS_IFMT;
    // Block devices carry 0x3000 inside the squashfs code; callers see the POSIX value.
    st.mode = (type == 0x3000 ? uint32_t(S_IFBLK) : type) | (s.st_mode & 07777u);
    st.uid = s.st_uid;
    st.gid = s.st_gid;
    st.mtime = s.st_mtime_s;
    st.ino = s.st_ino;
    st.nlink = s.st_nlink > 0 ? uint32_t(s.st_nlink) : 0;
    uint32_t t = st.mode & S_IFMT;
    if (t == S_IFREG) st.size = uint64_t(s.st_size > 0 ? s.st_size : 0);
    if (t == S_IFCHR || t == S_IFBLK) {
        uint32_t r = s.st_rdev;
        st.rdev_major = (r >> 8) & 0xFFF;
        st.rdev_minor = (r & 0xFF) | ((r >> 12) & 0xFFF00);
    }
    if (t == S_IFLNK && e->content()) {
        const char* c = reinterpret_cast<const char*>(e->content());
        st.link_target.assign(c, strnlen(c, e->content_size()));
        st.size = st.link_target.size();
    }
    st.xattrs.reserve(e->xattrs.size());
    for (const squashfs_xattr& x : e->xattrs) st.xattrs.push_back({x.name, x.value});
    return st;
}

int sq_stat(void* fs, const std::string& path, fs_entry_stat& st) {
    return squashfs_view(static_cast<squashfs_entry*>(fs), path,
                         [&](const squashfs_entry& e) { st = stat_of(&e); })
               ? 0
               : -1;
}

int sq_list(void* fs, const std::string& path, fs_entry_visit visit, void* ctx) {
    bool ok = squashfs_view_list(static_cast<squashfs_entry*>(fs), path,
                                 [&](const squashfs_entry& c) { return visit(ctx, c.name, stat_of(&c)); });
    return ok ? 0 : -1;
}

// The length of an image this system reads (its bytes_used) when its superblock is one of the
// version, else 0.
uint64_t probe_version(const uint8_t* p, size_t size, int major) {
    squashfs_probe_info si;
    return squashfs_probe(p, size, si) && si.readable && si.major == major ? si.bytes_used : 0;
}
uint64_t probe4(const uint8_t* p, size_t size) { return probe_version(p, size, 4); }
uint64_t probe3(const uint8_t* p, size_t size) { return probe_version(p, size, 3); }

squashfs_mkfs_options options_of(const fs_build_source& src, int version);

bool build(const fs_build_source& src, int version, std::vector<uint8_t>& out) {
    squashfs_mkfs_options o = options_of(src, version);
    squashfs_entry* tree = nullptr;
    if (!src.archive) {
        tree = squashfs_scan_host(src.path, o);
    } else {
        archive_node root;
        if (archive_read_tree(src.path, root)) {
            archive_warn_unkept_xattrs(root, src.partition, "squashfs");
            tree = squashfs_tree_from_archive(root, o);
        }
    }
    bool ok = tree && squashfs_build_image(tree, o, out);
    squashfs_free(tree);
    return ok;
}

squashfs_mkfs_options options_of(const fs_build_source& src, int version) {
    squashfs_mkfs_options o;
    o.version = version;
    if (!src.compressor.empty()) o.compressor = src.compressor;
    if (src.block_size) o.block_size = src.block_size;
    return o;
}

int make_image(const fs_build_source& src, int version, const char* image_file) {
    squashfs_mkfs_options o = options_of(src, version);
    std::string why;
    if (!squashfs_mkfs_check(o, why)) {
        msg_error("mksqfs: %s\n", why.c_str());
        return -1;
    }
    return mkfs_squashfs_source(src.path, image_file, o) == 0 ? 0 : -1;
}

int make_image4(const fs_build_source& src, const char* image_file) { return make_image(src, 4, image_file); }
int make_image3(const fs_build_source& src, const char* image_file) { return make_image(src, 3, image_file); }

bool build4(const fs_build_source& src, std::vector<uint8_t>& out) { return build(src, 4, out); }
bool build3(const fs_build_source& src, std::vector<uint8_t>& out) { return build(src, 3, out); }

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

// Both versions store names up to 256 bytes, 32-bit owners (through the id table) and times;
// only 4.0 keeps extended attributes.
constexpr fs_limits squashfs_limits(bool xattrs) {
    return fs_limits{
        .name_max = 256,
        .link_max = 65535,
        .file_max = UINT64_MAX,
        .uid_max = UINT32_MAX,
        .gid_max = UINT32_MAX,
        .times = true,
        .symlinks = true,
        .xattrs = xattrs,
        .start_align = 1,
    };
}

// The two versions share the code, the word and the object; they differ in how their bytes
// are recognised, what they store and how a new image is built.
constexpr fs_ops squashfs_row(const char* kind, bool xattrs, uint64_t (*probe)(const uint8_t*, size_t),
                              bool (*build)(const fs_build_source&, std::vector<uint8_t>&),
                              int (*make_image)(const fs_build_source&, const char*)) {
    return fs_ops{
        .type = FS_TYPE_SQUASHFS,
        .word = "SQUASHFS",
        .kind = kind,
        .load_error = "squashfs_load_memory error.",
        .attach_on_conf = true,
        .limits = squashfs_limits(xattrs),
        .probe = probe,
        .load = sq_load,
        .serialise = sq_serialise,
        .release = sq_release,
        .stat = sq_stat,
        .list = sq_list,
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
        .build = build,
        .make_image = make_image,
        .check = check_read_squashfs,
        .reads_buffer = true,
        .read_many = sq_read_many,
    };
}

}  // namespace

extern const fs_ops squashfs_fs_ops = squashfs_row("squashfs", true, probe4, build4, make_image4);
extern const fs_ops squashfs3_fs_ops = squashfs_row("squashfs 3.x", false, probe3, build3, make_image3);

}  // namespace romforge
