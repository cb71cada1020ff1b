// minifs, the system's NAND-style log-structured filesystem: the interface the rest of the
// system uses (the flash layer, the shell and the target-data tools).
//
// A device is created by minifs_mount over a caller's buffer (worked on in place; the buffer is
// borrowed and must outlive the device) or over fresh erased storage, or by
// minifs_mount_image_file over the image file a build is writing, and released by
// minifs_umount after every file opened on it has been closed. Paths are absolute inside the
// device ("/dir/file"; "dir/file" is accepted too). Handles are owned by the device until their
// last minifs_close. A device and its handles are used by one thread at a time; distinct
// devices on distinct threads are independent (the compression streams are per thread, the CRC
// table is a constant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "minifs/minifs_core.h"

namespace romforge {

class AtomicFile;
class ConfinedDir;
struct dump_report;

// ---- Devices ------------------------------------------------------------------------------------

// The device, or none when the storage is below two blocks (128 KiB) or memory runs out.
// `init` replaces the RAM disk driver (none: ramdisk_Init).
minifs_device* minifs_mount(const char* devname, const char* path, uint8_t* buffer, size_t size,
                            romforge::Init init = nullptr);
void minifs_umount(minifs_device* device);
inline minifs_Object* minifs_root(minifs_device* device) { return device->root; }

// ---- Files --------------------------------------------------------------------------------------

// Open flags. Only MINIFS_O_CREATE changes what minifs_open does (the file is replaced or
// created); the access bits callers pass beside it are accepted and have no effect.
constexpr int MINIFS_O_RDWR = 0x2;
constexpr int MINIFS_O_CREATE = 0x100;
constexpr int MINIFS_O_BINARY = 0x8000;

minifs_Handle* minifs_open(minifs_device* device, const char* path, int flags, uint32_t mode);
int minifs_read(minifs_Handle* h, void* buffer_in, uint32_t nbyte, uint32_t offset);
int minifs_write(minifs_Handle* h, const void* buffer_in, uint32_t nbyte, uint32_t offset);
int minifs_sync(minifs_Handle* h);
int minifs_close(minifs_Handle* h);
int minifs_truncate(minifs_Handle* h, uint32_t size);
uint32_t minifs_size(minifs_Handle* h);
int minifs_cache(minifs_Handle* h);
// 1 when the path names an object, 2 when it does not.
int minifs_exists(minifs_device* device, const char* filename);
// 0 when the path names nothing, 1 when it was deleted (with everything below a directory),
// -1 for the root, which is never deleted.
int minifs_rmfile(minifs_device* device, const char* path);

// ---- Directories and trees ----------------------------------------------------------------------

int minifs_mkdir(minifs_device* device, const char* path, uint32_t mode);
int minifs_rmdir(minifs_device* device, const char* path);
int minifs_rename(minifs_device* device, const char* oldPath, const char* newPath);
int minifs_symlink(minifs_device* device, const char* oldPath, const char* newPath);
int minifs_readlink(minifs_device* device, const char* oldPath, char* newPath, size_t size);
int minifs_finfo(minifs_device* device, const char* path);
// Prints the tree below `root` (callers pass the device's root and 0).
int minifs_ls(minifs_Object* root, int level);

// ---- Images and host trees ----------------------------------------------------------------------

// Copies a host directory tree into the device: with `level` above 0 the directory's contents
// become the device's root however its path is written ("tree", "./tree", "a/b/tree", "/abs");
// with 0 they go under the path as given, with their host permission bits (owners, times and
// extended attributes are not kept: one warning says so). Host symbolic links become minifs links. An entry
// that cannot be stored as it is (a name over 32 bytes, a file over 8 MiB, no room left, a
// special file) is named on standard error and left out: 0 when everything was stored, -1
// otherwise (also when the directory cannot be read).
int minifs_load(minifs_device* dev, const char* local_directory, int level);
// The one warning of a build from `label` (a directory, an archive, a partition) whose entries
// hold owners, times or extended attributes, which a built minifs does not keep.
void minifs_warn_unkept(const std::string& label, bool owners, bool times, bool xattrs);
// A device of `size` bytes for a build whose storage is the image file `out` is writing: pages
// go to the file as blocks fill up, and only a window of blocks and the page tags stay in memory.
// None when `out` cannot be read back (a pipe, a special file) or the device cannot be made;
// the caller then builds on a RAM disk. `out` is borrowed and must outlive the device.
minifs_device* minifs_mount_image_file(size_t size, AtomicFile& out);
// Completes the file of a device from minifs_mount_image_file: the compact image minifs_mkimg
// would write from a RAM disk of the same size, byte for byte, waiting for `out`'s commit.
// False (errno set) when any write or read of the file failed.
bool minifs_finish_image_file(minifs_device* dev);
// Whether a build from the host directory (or archive) `source` may write `image` as it goes:
// not when `image` is something other than a regular file (a pipe, a device), nor when its
// directory lies inside `source`, whose walk would meet the half-written temporary. Then the
// build is made on a RAM disk and written at the end.
bool minifs_streams_to(const char* image, const char* source);
// Writes the compact image (every block with a live page) to a file: 0, or -1.
int minifs_mkimg(minifs_device* device, const char* image);
// The same image in memory; false when it cannot be built. An empty device gives an empty image.
bool minifs_mmap(minifs_device* dev, std::vector<uint8_t>& out);
// Lays `image` (a compact image of this device, from minifs_mmap) over the device's storage,
// erases the rest, and rebuilds the in-memory state from it, as a new mount would. Used where
// the owner of a caller-supplied buffer is about to store that same image into it: the device
// then still matches its bytes afterwards. Open files must have been closed. False when the
// image does not fit or the state cannot be rebuilt (the device is then unusable).
bool minifs_compact_in_place(minifs_device* dev, const std::vector<uint8_t>& image);
// Rebuilds the in-memory state from the device's storage as a new mount would. Open files must
// have been closed. False when it cannot be rebuilt (the device is then unusable).
bool minifs_rescan(minifs_device* dev);
// Reads every file's stored stream back (block records, lengths, CRCs of the payloads as
// stored; the payloads are decompressed when a file is read) without keeping it: the first
// problem found, the scan's own first problem if it had one, or "" when every file of the
// device can be read whole.
std::string minifs_check(minifs_device* dev);
// Exports `minifs_dir` into the existing host directory `local_dir`: the number of objects
// visited, or a negative value on the first failure (-1 when `minifs_dir` names nothing).
// Files are written fresh, links created, permission bits and mtimes kept (owners as root);
// nothing is written outside the directory (a link or file where a directory goes is refused).
int minifs_dump(minifs_device* dev, const char* local_dir, const char* minifs_dir);
// The same into an open directory, adding up what could not be done.
int minifs_dump(minifs_device* dev, const ConfinedDir& dir, const char* minifs_dir, dump_report& report);

}  // namespace romforge
