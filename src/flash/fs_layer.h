// The filesystem registry: one handler per filesystem type (cramfs, squashfs 4.0, squashfs 3.x,
// minifs), each defined in its adapter file (fs_cramfs.cpp, fs_squashfs.cpp, fs_minifs.cpp) and
// listed once in fs_layer.cpp. Everything that depends on the type asks its handler: attach,
// serialise and release; stat, readdir, read, write, rm, mkdir, symlink, attributes, rename; the
// limits of what the format stores; building an image from a host tree or an archive; the full
// reader of check and inspect; the magic probe that standalone opening and scan use; the
// flash.conf word and the table code. Outside the registry and the adapters no code names a
// filesystem type code: adding a format is a module, an adapter and one row of the table.
//
// The handler functions are the raw format operations. Path resolution, the rule for damaged
// partitions, changed marks and error reasons belong to the operation layer above (fs_op.h),
// which is what the shell, the C API and the Python module call.
//
// The object pointer is opaque to the core. Ownership: the partition slot owns the object and
// releases it with `release`. A minifs device works in place on the partition buffer, so the
// buffer must outlive the object (the core releases objects before buffers). Handlers are
// immutable tables: safe to share between threads; the objects they make are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flash/fs_check.h"
#include "flash/fs_entries.h"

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

// What a format can hold. The operation layer refuses, with the limit named, what a handler
// would otherwise store cut or not at all.
struct fs_limits {
    uint32_t name_max = 255;         // bytes of one name
    uint32_t link_max = 4095;        // bytes of a link target
    uint64_t file_max = UINT64_MAX;  // bytes of one file
    uint32_t uid_max = UINT32_MAX;   // largest owner and group ids
    uint32_t gid_max = UINT32_MAX;
    bool times = true;         // modification times are stored
    bool symlinks = true;      // symbolic links can be made
    bool xattrs = false;       // extended attributes are stored
    uint32_t start_align = 1;  // a partition of this type starts at a multiple of this
};

// Where a build takes its tree from: a host directory, or an archive file (tar, cpio, zip, ...).
struct fs_build_source {
    std::string path;
    bool archive = false;
    const char* partition = "";  // names the result in messages ("ROOT"), or the image file
    uint32_t size = 0;           // the image size where the format has a fixed one (minifs); 0: default
    std::string compressor;      // squashfs 4.0: its compressor ("" for xz)
    uint32_t block_size = 0;     // squashfs: bytes per block (0 for 128 KiB)
};

// One read of read_many: `size` bytes of the file at `path` from `offset` into `out` (borrowed,
// room for `size` bytes); `ok` tells whether they were read.
struct fs_read_request {
    std::string path;
    uint64_t offset = 0;
    size_t size = 0;
    uint8_t* out = nullptr;
    bool ok = false;
};

struct fs_ops {
    int type;                // file_system_type code (table column, stored on media)
    const char* word;        // flash.conf word, and the partition name of a standalone image
    const char* kind;        // the format's name in messages: "cramfs", "squashfs", ...
    const char* load_error;  // dump line when the partition has no object, e.g. "cramfs_load_memory error."
    bool attach_on_conf;     // also attached when a flash is built from a configuration
    fs_limits limits;

    // The length of the image at `data` when its first bytes are this format's superblock (the
    // whole `size` where the format records no length), else 0. Reads at most `size` bytes.
    uint64_t (*probe)(const uint8_t* data, size_t size);

    // Builds the object for a partition's bytes: `buf` is the partition buffer of `total_size`
    // bytes whose first `used_size` bytes are the content; `name` (the partition's, or null)
    // names it in the loader's messages. nullptr when the bytes do not hold a usable filesystem.
    void* (*load)(uint8_t* buf, uint32_t used_size, uint32_t total_size, const char* name);
    // A fresh image of the object; false means "no new image" (the partition keeps its content).
    bool (*serialise)(void* fs, std::vector<uint8_t>& out);
    void (*release)(void* fs);

    // Attributes of the entry at `path` ("" or "/" is the root): 0, or -1 when there is none.
    int (*stat)(void* fs, const std::string& path, fs_entry_stat& st);
    // Calls `visit` for each entry of the directory `path` in the format's order: 0, or -1 when
    // `path` is no directory.
    int (*list)(void* fs, const std::string& path, fs_entry_visit visit, void* ctx);

    // Content bytes of the file at `path` from `offset`: the count read (0 at the end), or -1
    // when its data does not decode (after the reader's message).
    int (*read)(void* fs, const char* path, uint8_t* buf, uint32_t size, uint32_t offset);
    // A new regular file at a free name whose directory exists (the caller checks both and the
    // limits; see write_replaces): 0, or -1 after a message; a failed write leaves the tree as
    // it was.
    int (*write)(void* fs, const char* path, const uint8_t* buf, uint32_t size);
    // Removes an existing entry (a directory with everything below it): 0 or -1.
    int (*rm)(void* fs, const char* path);
    void (*ls)(void* fs);  // listing of the whole filesystem (shell "ls P")
    // Writes the filesystem into an open host directory, confined to it; adds up refusals and
    // skipped device nodes in the report.
    int (*dump)(void* fs, const ConfinedDir& dir, dump_report& report);
    // The first problem met while loading an object that did load (a page that does not decode,
    // a CRC mismatch); nullptr when the object holds its bytes completely. A null pointer here:
    // the type either loads completely or not at all.
    const char* (*problem)(void* fs);
    // Sets the marked attributes of an existing entry: 0, or -1 after a message.
    int (*set_attr)(void* fs, const char* path, const fs_attr& attr);
    // New objects at a path whose directory exists and whose name is free (the caller checks):
    // a directory with the permission bits `mode`, a symbolic link to `target`. 0 or -1.
    int (*mkdir)(void* fs, const char* path, uint32_t mode);
    int (*symlink)(void* fs, const char* target, const char* path);
    // Moves an entry (a whole subtree for a directory) to a free name whose directory exists;
    // null for types moved by copying and removing. 0 or -1.
    int (*rename)(void* fs, const char* from, const char* to);

    // An image of this format built from a host directory or an archive; false after a message.
    bool (*build)(const fs_build_source& src, std::vector<uint8_t>& out);
    // The same written to an image file as the format's builder command writes it (replaced
    // only when complete): 0, or -1 after a message. `src.archive` is found from the content.
    int (*make_image)(const fs_build_source& src, const char* image_file);
    // Reads an image in full for check, inspect and diff (fs_check.h): never changes `data`.
    fs_summary (*check)(const uint8_t* data, size_t size, const fs_check_options& opt,
                        std::vector<romforge::problem>& out);

    // The type's objects keep reading the partition buffer they were loaded from (contents are
    // decompressed when read): a save that puts a new image into the partition releases the
    // object first and loads it again from the new image afterwards.
    bool reads_buffer = false;
    // `write` onto an existing file replaces it in one step, and a refused write leaves the old
    // file (minifs); otherwise the operation layer takes the old file out and puts it back.
    bool write_replaces = false;
    // A bare image of this format is worked on in at least this many bytes (its free space):
    // minifs images are stored cut to their written blocks, and a device needs room to write.
    uint32_t standalone_room = 0;
    // The format works over its whole partition (its free space is part of it), not only over
    // the used bytes: its readers get the partition's full area.
    bool fills_partition = false;
    // `load` never changes the buffer of a partition it finds damaged (`problem` set), so the
    // core needs no copy of the bytes to put back.
    bool load_keeps_damaged = false;

    // Several reads at once, for a reader that knows which files it wants next (export): each
    // request's bytes or its failure, read on up to `threads` threads. Nothing is printed: a
    // failed request is read again with `read` for its message. Null: the type is read one
    // piece at a time with `read`.
    void (*read_many)(void* fs, fs_read_request* requests, size_t count, unsigned threads) = nullptr;
};

// ---- The registry ------------------------------------------------------------------------------

// Every handler, in rebuild order (cramfs, squashfs 4.0, squashfs 3.x, minifs).
std::span<const fs_ops* const> fs_rows();
// Replaces the rows with stand-ins (tests of the dispatch); an empty span restores the table.
void fs_override_rows(std::span<const fs_ops* const> rows);

// Handlers that share a code (squashfs 4.0 and 3.x) share their object type: their load, release
// and entry functions are the same, and they differ in probe, limits, build and check.
//
// The first handler of a file_system_type code, or nullptr for codes without a filesystem.
const fs_ops* fs_ops_for(int file_system_type);
// The handler of a partition: of its type code and, where several formats share the code
// (squashfs 4.0 and 3.x), the one whose probe accepts the partition's bytes.
const fs_ops* flash_partition_fs(const partition_data* p);
// The same choice for a type code and the content bytes of a partition.
const fs_ops* fs_handler_for_bytes(int file_system_type, const uint8_t* data, size_t used);
// The handler whose probe accepts the bytes (a standalone image), with the image's length in
// *length; nullptr when none does.
const fs_ops* fs_probe_image(const uint8_t* data, size_t size, uint64_t* length = nullptr);

// The table code of a flash.conf word (case-insensitive), or -1 for a word no type has.
int fs_type_of_word(const std::string& word);
// The configuration word of a type code ("CRAMFS"), or nullptr for a code no word selects.
const char* fs_type_word(int code);
// The name the partition listing shows for a code ("UNKNOWN" for codes it does not name).
const char* get_fstype(int code);
// The configuration words of every type with a filesystem, as a list for messages:
// "CRAMFS, SQUASHFS or MINIFS" (lower case with `lower`).
std::string fs_words_text(bool lower = false);
// True for codes the table format defines (with or without a filesystem handler).
bool fs_type_known(int code);
// The alignment a partition of this type must start at (1 for types without a rule).
uint32_t fs_start_align(int code);

}  // namespace romforge
