// Entry attributes of the filesystems inside partitions: stat of one path and the listing of
// one directory, asked of the partition's handler (fs_layer.h). Read-only views of the loaded
// trees; nothing here changes a filesystem. One thread per flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "romforge/romforge.h"

namespace romforge {

// One extended attribute of an entry: full name with its namespace ("security.selinux") and
// the value bytes.
struct fs_xattr {
    std::string name;
    std::vector<uint8_t> value;
};

// What one entry of a filesystem holds, whatever its type stores. Fields a format does not
// store are 0 (cramfs keeps no times; squashfs and minifs keep no atime here).
struct fs_entry_stat {
    uint32_t mode = 0;  // POSIX type bits (S_IFREG, ...) and permission bits
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;  // file content / link target length; 0 for other types
    int64_t mtime = 0;
    uint32_t rdev_major = 0;
    uint32_t rdev_minor = 0;
    uint64_t ino = 0;    // entries sharing an inode (hard links) share this; 0 when unknown
    uint32_t nlink = 0;  // as the format stores it; 0 when it stores none
    std::string link_target;
    std::vector<fs_xattr> xattrs;  // squashfs 4.0 only (the others keep none), in stored order
    bool has_mtime = true;         // false where the format stores no times (cramfs)
};

// An attribute value as getfattr shows it: "text" in double quotes when every byte is printable
// ASCII (a final NUL, as labels often carry, shown as \000; '"' and '\' escaped with '\'),
// otherwise 0x and two hex digits per byte.
std::string fs_xattr_value_text(const std::vector<uint8_t>& value);

struct fs_attr;

// Every attribute an entry can be given (permission bits, owner, time) set as `st` holds them,
// for putting an entry back as it was or copying it.
fs_attr fs_attr_of(const fs_entry_stat& st);

// Called once per entry of a directory, in the filesystem's order; returns false to stop.
using fs_entry_visit = bool (*)(void* ctx, const std::string& name, const fs_entry_stat& st);

// The attributes of `path` ("" or "/" is the root) in partition p. 0, or -1 with the reason in
// `why` (no filesystem object, no such path).
int fs_entry_stat_of(partition_data* p, const std::string& path, fs_entry_stat& st, std::string& why);
// Lists the directory `path`. 0, or -1 with the reason (not found, not a directory).
int fs_entry_list(partition_data* p, const std::string& path, fs_entry_visit visit, void* ctx,
                  std::string& why);

}  // namespace romforge
