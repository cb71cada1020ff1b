// minifs adapter of the filesystem registry. A MINIFS partition of a loaded image gets a device
// mounted in place over its buffer (so every change lands in the partition's bytes); saving asks
// for a fresh compact image built in memory.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_build.h"
#include "archive/archive_tree.h"
#include "common/bytes.h"
#include "common/image_view.h"
#include "common/message.h"
#include "common/util.h"
#include "flash/fs_layer.h"
#include "minifs/format.h"
#include "minifs/minifs.h"
#include "minifs/minifs_core.h"
#include "minifs/probe.h"
#include "romforge/romforge.h"

namespace romforge {

namespace {

minifs_device* dev_of(void* fs) { return static_cast<minifs_device*>(fs); }

// Paths come as "a/b" or "/a/b"; minifs creates objects only under an absolute path.
std::string absolute(const char* path) {
    std::string p = path ? path : "";
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    return p;
}

void* minifs_load_fs(uint8_t* buf, uint32_t, uint32_t total_size, const char*) {
    // Mounted held: what the scan changes (dropped pages, erased blocks) stays in the device's
    // own copies of those blocks until the partition is known to be sound, so a damaged one
    // keeps exactly the bytes it was loaded with, and the device still reads what it made of them.
    minifs_device* dev = minifs_mount("", "/", buf, total_size, ramdisk_InitHeld);
    // The scan only reads tags and headers; the files' stored streams are read back here once,
    // so a record that no longer checks is known before anything is edited or saved.
    if (dev && dev->damage.empty()) dev->damage = minifs_check(dev);
    if (dev && dev->damage.empty()) ramdisk_commit_held(dev);
    return dev;
}

// The flash core stores the new image into the very buffer the device works in. Laying it there
// first, with the device's state rebuilt from it, keeps the device in step with its bytes, so
// the partition can still be edited and saved again after a save.
bool minifs_serialise(void* fs, std::vector<uint8_t>& out) {
    if (ramdisk_held(dev_of(fs))) return false;  // damaged: its partition keeps its bytes
    if (!minifs_mmap(dev_of(fs), out)) return false;
    minifs_compact_in_place(dev_of(fs), out);
    return true;
}

void minifs_release_fs(void* fs) { minifs_umount(dev_of(fs)); }

int minifs_read_fs(void* fs, const char* path, uint8_t* buf, uint32_t size, uint32_t offset) {
    minifs_Handle* h = minifs_open(dev_of(fs), absolute(path).c_str(), MINIFS_O_RDWR, 0664);
    if (!h) return 0;
    int n = minifs_read(h, buf, size, offset);
    minifs_close(h);
    return n;
}

// A write is stored whole or not at all. The device works in place on the partition's bytes,
// so it is held for the write: the blocks the write changes are copies until the file is stored
// completely, and laid over the partition then; when it cannot be (no room for its pages or its
// header) the copies go and the device's state is rebuilt from the untouched bytes: the device,
// its listing and the next save are exactly as before the write.
int minifs_write_fs(void* fs, const char* path, const uint8_t* buf, uint32_t size) {
    minifs_device* dev = dev_of(fs);
    std::string p = absolute(path);
    std::string leaf = p.substr(p.rfind('/') + 1);
    if (leaf.size() > size_t(MINIFS_MAX_NAME_LENGTH)) {
        msg_error("error: %s: name of %zu bytes, longer than the %d bytes minifs stores\n", p.c_str(),
                  leaf.size(), MINIFS_MAX_NAME_LENGTH);
        return -1;
    }
    if (size > MINIFS_MAX_FILE_SIZE) {
        msg_error("error: %s: %u bytes, more than the %u bytes a minifs file holds\n", p.c_str(), size,
                  unsigned(MINIFS_MAX_FILE_SIZE));
        return -1;
    }
    if (ramdisk_held(dev)) {
        msg_error("error: %s: the partition is damaged, not changed\n", p.c_str());
        return -1;
    }
    const bool held = dev->buffer && ramdisk_hold(dev);
    auto undo = [&] {
        if (!held) return;
        ramdisk_discard_held(dev);
        minifs_rescan(dev);
    };
    int free_pages = dev->FreePages;
    minifs_Handle* h = minifs_open(dev, p.c_str(), MINIFS_O_CREATE | MINIFS_O_RDWR, 0664);
    if (!h) {
        undo();
        return -1;
    }
    int n = size ? minifs_write(h, buf, size, 0) : 0;
    bool stored = n == int(size) && minifs_sync(h) >= 0;
    minifs_close(h);
    if (stored) {
        if (held) ramdisk_commit_held(dev);
        return 0;
    }
    undo();
    msg_error("error: not enough space for %s: %u bytes to store, %u bytes free\n", p.c_str(), size,
              unsigned(free_pages > 0 ? free_pages : 0) * unsigned(MINIFS_DATA_BYTES));
    return -1;
}

fs_entry_stat stat_of(minifs_Object* o) {
    fs_entry_stat st;
    minifs_Object* target = o;
    if (o->Header.type == MINIFS_OBJECT_TYPE_HARDLINK && o->variant.hardLinkVariant.equiv_obj)
        target = o->variant.hardLinkVariant.equiv_obj;
    const minifs_HeldHeader& h = target->Header;
    st.mode = h.yst_mode;
    st.uid = h.yst_uid;
    st.gid = h.yst_gid;
    st.mtime = h.yst_mtime;
    st.ino = target->objectId;
    switch (h.type) {
        case MINIFS_OBJECT_TYPE_FILE:
            st.mode = (st.mode & 07777u) | S_IFREG;
            st.size = h.rawFileSize;  // fileSize counts the stored (possibly compressed) stream
            break;
        case MINIFS_OBJECT_TYPE_DIRECTORY:
            st.mode = (st.mode & 07777u) | S_IFDIR;
            break;
        case MINIFS_OBJECT_TYPE_SYMLINK:
            st.mode = (st.mode & 07777u) | S_IFLNK;
            st.link_target = static_cast<const char*>(h.alias);
            st.size = st.link_target.size();
            break;
        default:
            break;
    }
    return st;
}

int minifs_stat_fs(void* fs, const std::string& path, fs_entry_stat& st) {
    minifs_Object* o = minifs_FindObjectByName(dev_of(fs), absolute(path.c_str()).c_str());
    if (!o) return -1;
    st = stat_of(o);
    return 0;
}

int minifs_list_fs(void* fs, const std::string& path, fs_entry_visit visit, void* ctx) {
    minifs_Object* d = minifs_FindObjectByName(dev_of(fs), absolute(path.c_str()).c_str());
    if (!d || d->Header.type != MINIFS_OBJECT_TYPE_DIRECTORY) return -1;
    list_head* head = &d->variant.dirVariant.children;
    for (list_head* l = head->next; l && l != head; l = l->next) {
        minifs_Object* c = minifs_sibling_object(l);
        if (c->deleted || c->unlinked) continue;
        std::string name(c->Header.name, strnlen(c->Header.name, sizeof c->Header.name));
        if (!visit(ctx, name, stat_of(c))) break;
    }
    return 0;
}

// minifs records no length: an image is whole blocks, the first starting with a header page.
// The first page may hold a header the build deleted and wrote again further on (a large first
// file), so a live header page anywhere in the image will do, when every block looks like one.
uint64_t minifs_probe_fs(const uint8_t* data, size_t size) {
    if (size < size_t(MINIFS_BLOCK_BYTES) || size % MINIFS_BLOCK_BYTES) return 0;
    // One page of every block is read; on a mapped image file the kernel brings in runs of pages
    // around each, which are let go again piece by piece (pages never written only).
    constexpr size_t kPiece = size_t(32) * MINIFS_BLOCK_BYTES;
    bool blocks = true;
    for (size_t at = 0; at < size && blocks; at += kPiece) {
        size_t n = std::min(kPiece, size - at);
        blocks = minifs_probe_blocks(data + at, n).blocks == n;
        image_view_forget_unwritten(data + at, n);
    }
    if (!blocks) return 0;
    for (size_t page = 0; page < size; page += MINIFS_PAGE_BYTES)
        if (minifs_probe_head_page(data + page)) return size;
    return 0;
}

constexpr uint32_t kDefaultMinifsSize = 0x1400000;  // as mkminifs

// A device of the source's size (the mkminifs default when none) holding the whole tree, on
// the image file `out` writes when one is given and can be, else on a RAM disk (*streamed says
// which); nullptr after a message when it cannot be made or the tree does not fit.
minifs_device* device_of(const fs_build_source& src, AtomicFile* out = nullptr, bool* streamed = nullptr) {
    uint32_t size = src.size ? src.size / 0x10000 * 0x10000 : kDefaultMinifsSize;
    minifs_device* dev = out ? minifs_mount_image_file(size, *out) : nullptr;
    if (streamed) *streamed = dev != nullptr;
    if (!dev) dev = minifs_mount("", "/", nullptr, size, nullptr);
    if (!dev) {
        msg_error("error: minifs of %u bytes cannot be made\n", size);
        return nullptr;
    }
    int loaded;
    if (src.archive) {
        archive_node tree;
        loaded = -1;
        if (archive_read_tree(src.path, tree)) {
            archive_warn_unkept_xattrs(tree, src.partition, "minifs");
            loaded = minifs_load_archive(dev, tree, src.partition);
        }
    } else {
        loaded = minifs_load(dev, src.path.c_str(), 1);
    }
    if (loaded != 0) {
        minifs_umount(dev);
        return nullptr;
    }
    return dev;
}

bool minifs_build_fs(const fs_build_source& src, std::vector<uint8_t>& out) {
    minifs_device* dev = device_of(src);
    bool ok = dev && minifs_mmap(dev, out);
    if (dev) minifs_umount(dev);
    return ok;
}

int minifs_make_image_fs(const fs_build_source& src, const char* image_file) {
    AtomicFile out;
    bool streamed = false;
    bool direct = minifs_streams_to(image_file, src.path.c_str()) && out.open(image_file);
    minifs_device* dev = device_of(src, direct ? &out : nullptr, &streamed);
    if (!dev) {
        msg_error("error: mkminifs: %s cannot be stored whole, no image written\n", src.path.c_str());
        return -1;
    }
    if (!streamed) out.abandon();
    int rc =
        streamed ? (minifs_finish_image_file(dev) && out.commit() ? 0 : -1) : minifs_mkimg(dev, image_file);
    minifs_umount(dev);
    return rc < 0 ? -1 : 0;
}

int minifs_rm_fs(void* fs, const char* path) {
    return minifs_rmfile(dev_of(fs), absolute(path).c_str()) > 0 ? 0 : -1;
}

void minifs_ls_fs(void* fs) { minifs_ls(minifs_root(dev_of(fs)), 0); }

int minifs_dump_fs(void* fs, const ConfinedDir& dir, dump_report& report) {
    return minifs_dump(dev_of(fs), dir, "/", report);
}

int minifs_set_attr_fs(void* fs, const char* path, const fs_attr& a) {
    minifs_device* dev = dev_of(fs);
    std::string p = absolute(path);
    minifs_Object* obj = minifs_FindObjectByName(dev, p.c_str());
    if (!obj) {
        msg_error("error: %s: no such entry\n", p.c_str());
        return -1;
    }
    minifs_HeldHeader& h = obj->Header;
    if (a.set_mode) h.yst_mode = (h.yst_mode & ~07777u) | (a.mode & 07777u);
    if (a.set_owner) {
        h.yst_uid = a.uid;
        h.yst_gid = a.gid;
    }
    if (a.set_mtime) h.yst_mtime = a.mtime < 0 ? 0 : a.mtime > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(a.mtime);
    if (obj == dev->root) return 0;  // the root has no header of its own on the medium
    obj->dirty = 1;
    if (minifs_UpdateObjectHeader(obj, nullptr, 1) <= 0) {
        msg_error("error: %s: its header cannot be written\n", p.c_str());
        return -1;
    }
    return 0;
}

int minifs_mkdir_fs(void* fs, const char* path, uint32_t mode) {
    return minifs_mkdir(dev_of(fs), absolute(path).c_str(), mode & 07777u);
}

int minifs_symlink_fs(void* fs, const char* target, const char* path) {
    if (std::strlen(target) > size_t(MINIFS_MAX_ALIAS_LENGTH)) {
        msg_error("error: link target of %zu bytes, longer than the %d bytes minifs stores\n",
                  std::strlen(target), MINIFS_MAX_ALIAS_LENGTH);
        return -1;
    }
    return minifs_symlink(dev_of(fs), target, absolute(path).c_str());
}

int minifs_rename_fs(void* fs, const char* from, const char* to) {
    return minifs_rename(dev_of(fs), absolute(from).c_str(), absolute(to).c_str());
}

const char* minifs_problem_fs(void* fs) {
    return dev_of(fs)->damage.empty() ? nullptr : dev_of(fs)->damage.c_str();
}

// Object headers keep short names and link targets, 32-bit owners and times; files are cut
// into chunks up to a fixed size; blocks are 64 KiB, and a partition starts on one.
constexpr fs_limits minifs_limits = {
    .name_max = MINIFS_MAX_NAME_LENGTH,
    .link_max = MINIFS_MAX_ALIAS_LENGTH,
    .file_max = MINIFS_MAX_FILE_SIZE,
    .uid_max = UINT32_MAX,
    .gid_max = UINT32_MAX,
    .times = true,
    .symlinks = true,
    .xattrs = false,
    .start_align = MINIFS_BLOCK_BYTES,
};

}  // namespace

extern const fs_ops minifs_fs_ops = {
    .type = FS_TYPE_MINIFS,
    .word = "MINIFS",
    .kind = "minifs",
    .load_error = "minifs_load_memory error.",
    .attach_on_conf = false,
    .limits = minifs_limits,
    .probe = minifs_probe_fs,
    .load = minifs_load_fs,
    .serialise = minifs_serialise,
    .release = minifs_release_fs,
    .stat = minifs_stat_fs,
    .list = minifs_list_fs,
    .read = minifs_read_fs,
    .write = minifs_write_fs,
    .rm = minifs_rm_fs,
    .ls = minifs_ls_fs,
    .dump = minifs_dump_fs,
    .problem = minifs_problem_fs,
    .set_attr = minifs_set_attr_fs,
    .mkdir = minifs_mkdir_fs,
    .symlink = minifs_symlink_fs,
    .rename = minifs_rename_fs,
    .build = minifs_build_fs,
    .make_image = minifs_make_image_fs,
    .check = check_read_minifs,
    .write_replaces = true,
    .standalone_room = kDefaultMinifsSize,
    .fills_partition = true,
    .load_keeps_damaged = true,
};

}  // namespace romforge
