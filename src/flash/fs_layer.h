// The seam between the flash image core and the partition filesystems. Each filesystem type
// that gets an object (cramfs, squashfs, minifs) is described by one fs_ops row, defined in its
// adapter file (fs_cramfs.cpp, fs_squashfs.cpp, fs_minifs.cpp); the flash core dispatches
// attach-on-load, rebuild-on-save, release, file access, listing and dumping through the row.
// A row whose function pointers are null is a type that is not plugged in: its partitions stay
// raw bytes and their file access gives -1.
//
// The object pointer is opaque to the core. Ownership: the partition slot owns the object and
// releases it with `release`. A minifs device works in place on the partition buffer, so the
// buffer must outlive the object (the core releases objects before buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace romforge {

class ConfinedDir;
struct dump_report;

// Attributes to set on an entry; only the parts marked are changed.
struct fs_attr {
    bool set_mode = false;
    uint32_t mode = 0;  // permission bits (07777); the type stays
    bool set_owner = false;
    uint32_t uid = 0, gid = 0;
    bool set_mtime = false;
    int64_t mtime = 0;  // ignored by types that store no times (cramfs)
};

struct fs_ops {
    int type;                // file_system_type code: FS_TYPE_CRAMFS, FS_TYPE_SQUASHFS, FS_TYPE_MINIFS
    const char* load_error;  // dump line when the partition has no object, e.g. "cramfs_load_memory error."
    bool attach_on_conf;     // also attached when a flash is built from a configuration

    // Builds the object for a partition's bytes: `buf` is the partition buffer of `total_size`
    // bytes whose first `used_size` bytes are the content; `name` (the partition's, or null)
    // names it in the loader's messages. nullptr when the bytes do not hold a usable filesystem.
    void* (*load)(uint8_t* buf, uint32_t used_size, uint32_t total_size, const char* name);
    // A fresh image of the object; false means "no new image" (the partition keeps its content).
    bool (*serialise)(void* fs, std::vector<uint8_t>& out);
    void (*release)(void* fs);

    // File access by path inside the filesystem; results as the flash core hands them on.
    int (*read)(void* fs, const char* path, uint8_t* buf, uint32_t size, uint32_t offset);
    int (*write)(void* fs, const char* path, const uint8_t* buf, uint32_t size);
    int (*rm)(void* fs, const char* path);
    void (*ls)(void* fs);  // listing of the whole filesystem (shell "ls P")
    // Writes the filesystem into an open host directory, confined to it; adds up refusals and
    // skipped device nodes in the report.
    int (*dump)(void* fs, const ConfinedDir& dir, dump_report& report);
    // The first problem met while loading an object that did load (a page that does not decode,
    // a CRC mismatch); nullptr when the object holds its bytes completely. A null pointer here:
    // the type either loads completely or not at all.
    const char* (*problem)(void* fs);
    // Sets the marked attributes of an existing entry: 0, or -1 after a message (no such entry,
    // an owner the format cannot store).
    int (*set_attr)(void* fs, const char* path, const fs_attr& attr);
    // New objects at a path whose directory exists and whose name is free (the caller checks):
    // a directory with the permission bits `mode`, a symbolic link to `target`. 0 or -1.
    int (*mkdir)(void* fs, const char* path, uint32_t mode);
    int (*symlink)(void* fs, const char* target, const char* path);
    // Moves an entry (a whole subtree for a directory) to a free name whose directory exists;
    // null for types moved by copying and removing. 0 or -1.
    int (*rename)(void* fs, const char* from, const char* to);
    // The type's objects keep reading the partition buffer they were loaded from (contents are
    // decompressed when read): a save that puts a new image into the partition releases the
    // object first and loads it again from the new image afterwards.
    bool reads_buffer = false;
};

// The rows, one per type; defined by the adapters.
extern const fs_ops cramfs_fs_ops;
extern const fs_ops squashfs_fs_ops;
extern const fs_ops minifs_fs_ops;

// The row for a file_system_type, or nullptr for types without filesystem objects.
const fs_ops* fs_ops_for(int file_system_type);

// Rows in rebuild order (cramfs, squashfs, minifs).
inline constexpr size_t FS_ROW_COUNT = 3;
extern const fs_ops* const fs_table[FS_ROW_COUNT];

}  // namespace romforge
