// minifs adapter of the filesystem layer. A MINIFS partition of a loaded image gets a device
// mounted in place over its buffer (so every change lands in the partition's bytes); saving asks
// for a fresh compact image built in memory.
#include <string>

#include "flash/fs_layer.h"
#include "minifs/minifs.h"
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
    minifs_device* dev = minifs_mount("", "/", buf, total_size, nullptr);
    // The scan only reads tags and headers; the files' stored streams are read back here once,
    // so a page that no longer decodes is known before anything is edited or saved.
    if (dev && dev->damage.empty()) dev->damage = minifs_check(dev);
    return dev;
}

// The flash core stores the new image into the very buffer the device works in. Laying it there
// first, with the device's state rebuilt from it, keeps the device in step with its bytes, so
// the partition can still be edited and saved again after a save.
bool minifs_serialise(void* fs, std::vector<uint8_t>& out) {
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

int minifs_write_fs(void* fs, const char* path, const uint8_t* buf, uint32_t size) {
    minifs_Handle* h = minifs_open(dev_of(fs), absolute(path).c_str(), MINIFS_O_CREATE | MINIFS_O_RDWR, 0664);
    if (!h) return -1;
    int n = minifs_write(h, buf, size, 0);
    minifs_close(h);
    return n;
}

int minifs_rm_fs(void* fs, const char* path) { return minifs_rmfile(dev_of(fs), absolute(path).c_str()); }

void minifs_ls_fs(void* fs) { minifs_ls(minifs_root(dev_of(fs)), 0); }

int minifs_dump_fs(void* fs, const ConfinedDir& dir, dump_report& report) {
    return minifs_dump(dev_of(fs), dir, "/", report);
}

const char* minifs_problem_fs(void* fs) { return dev_of(fs)->damage.empty() ? nullptr : dev_of(fs)->damage.c_str(); }

}  // namespace

const fs_ops minifs_fs_ops = {
    .type = FS_TYPE_MINIFS,
    .load_error = "minifs_load_memory error.",
    .attach_on_conf = false,
    .load = minifs_load_fs,
    .serialise = minifs_serialise,
    .release = minifs_release_fs,
    .read = minifs_read_fs,
    .write = minifs_write_fs,
    .rm = minifs_rm_fs,
    .ls = minifs_ls_fs,
    .dump = minifs_dump_fs,
    .problem = minifs_problem_fs,
};

}  // namespace romforge
