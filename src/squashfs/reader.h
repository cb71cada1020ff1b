// Internals shared by the image readers of both versions: the per-load reader state, the
// per-version operation table, decoded directory listings, and the version-independent tree
// scan with its (multi-threaded) content loader. Only the squashfs module includes this.
//
// A load works on the image bytes in memory (borrowed for the duration of the load) and owns
// everything else it makes; when it returns, nothing refers to the image any more.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "squashfs/compressor.h"
#include "squashfs/squashfs.h"

namespace romforge {

struct undir_ent {
    std::string name;
    uint32_t start_block = 0;  // inode metadata block, relative to the inode table start
    uint32_t offset = 0;       // inode offset in that block
    int type = 0;              // directory-entry type code, 1 to 7
};

struct dir {
    uint32_t dir_count = 0;
    uint32_t cur_entry = 0;
    uint32_t mode = 0, uid = 0, guid = 0, mtime = 0, xattr = 0xFFFFFFFF;
    std::vector<undir_ent> dirs;
};

struct squashfs_reader;

// One row per image version. The data-block and fragment operations are called from several
// threads at once during the content load and must only read the reader state.
struct squashfs_operations {
    const char* scan_name;  // name used in scan messages, e.g. "squashfs_dir_scan_4"
    // Reads the inode at (start_block, offset); false after printing a message.
    bool (*read_inode)(squashfs_reader& r, uint32_t start_block, uint32_t offset, inode& out);
    // Decodes a directory listing; the directory's inode is passed back through i.
    bool (*squashfs_opendir)(squashfs_reader& r, uint32_t block_start, uint32_t offset, inode& i, dir& d);
    // Copies `blocks` size words of a file's block list.
    bool (*read_block_list)(squashfs_reader& r, const inode& in, std::vector<uint32_t>& list);
    // A fragment's block position and stored size word; false when the index is not in the table.
    bool (*read_fragment)(const squashfs_reader& r, uint32_t fragment, uint64_t& start, uint32_t& size);
    // Decompresses the data block stored at `start` with size word `size` into `block` (capacity:
    // the block size); the length produced or -1. Messages are appended to `msgs`, not printed,
    // so that they can be printed in scan order afterwards.
    int (*read_data_block)(const squashfs_reader& r, uint64_t start, uint32_t size, uint8_t* block,
                           std::string& msgs);
};

struct squashfs_reader {
    const uint8_t* image = nullptr;
    size_t size = 0;
    squashfs_data* info = nullptr;
    const squashfs_operations* ops = nullptr;
    const compressor* comp = nullptr;
    uint32_t block_size = 0;
    uint16_t flags = 0;
    uint64_t inode_table_start = 0, directory_table_start = 0;
    std::vector<uint8_t> inode_table, directory_table;
    // Block maps: image position of a metadata block -> offset of its content in the table.
    std::unordered_map<uint64_t, uint32_t> inode_map, directory_map;
    std::vector<uint8_t> fragment_table;  // raw 16-byte entries
    uint32_t fragments = 0;
    std::vector<uint32_t> id_table;
    uint32_t root_start_block = 0, root_offset = 0;  // root inode position, set by the opening
    void* version_state = nullptr;  // owned by the version's code (3.x decompression state, ...)
    // 4.0 extended attributes: the decompressed key/value table (with its block map) and the
    // raw 16-byte entries of the id table; empty for an image without them.
    uint64_t xattr_table_start = 0;
    std::vector<uint8_t> xattr_table, xattr_ids;
    std::unordered_map<uint64_t, uint32_t> xattr_map;
    const char* label = nullptr;  // names the image in messages (a partition name), or null
    bool reported = false;        // the opening failed with its own one-line message
};

// Appends a printf-formatted text to a message buffer.
void append_msg(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Builds the tree below `root` from the directory whose inode is at (start_block, offset), then
// loads every file's content. Scan failures print their message and end the process (status 1).
// With `lazy`, the whole tree is judged the same way but no node is made: the root is left to be
// made when it is first visited (squashfs_lazy_find), and the image context gets its lazy state.
void squashfs_scan_tree(squashfs_reader& r, squashfs_entry* root, uint32_t start_block, uint32_t offset,
                        bool lazy = false);

// ---- pieces both versions' operations and openings are made of

// Offset in a decompressed table of the metadata block stored at image position `pos`.
// The extended attributes of xattr id `index` of a 4.0 image, in stored order with their full
// names ("user.", "trusted." or "security." and the stored name). False after a message when the
// index or the table is broken.
bool read_xattrs_4(const squashfs_reader& r, uint32_t index, std::vector<squashfs_xattr>& out);

bool lookup_entry(const std::unordered_map<uint64_t, uint32_t>& map, uint64_t pos, uint32_t& out);

// Checks the block size (a power of two from 4 KiB to 1 MiB that block_log agrees with) and the
// inode and directory table positions, and takes them into the reader: 0, or the site of the
// first check that failed (2: block size, 3: table positions).
int take_geometry(squashfs_reader& r, uint32_t block_size, unsigned block_log, uint16_t flags,
                  uint64_t inode_table_start, uint64_t directory_table_start);

// The end of the metadata table that starts at `start`: the nearest table (or first block of an
// indexed table) placed after it, within the image and its bytes_used.
struct table_bound {
    const squashfs_reader& r;
    uint64_t start, end;
    table_bound(const squashfs_reader& reader, uint64_t bytes_used, uint64_t table_start)
        : r(reader), start(table_start), end(bytes_used < reader.size ? bytes_used : reader.size) {}
    void consider(uint64_t pos) {
        if (pos > start && pos < end) end = pos;
    }
    // An indexed table of `entries` entries of `entry_size` bytes: its index and first block.
    void consider_index(uint64_t index, uint64_t entries, uint64_t entry_size);
};

// Of a regular file's inode whose fragment and size are read, with `br` just after the fixed
// fields: the size, where the block list starts and how many blocks it has. False when the list
// would not lie inside the inode table.
bool take_block_list(const squashfs_reader& r, inode& in, uint64_t size, const ByteReader& br);

// How a version lays out a directory listing: runs of entries, each run behind a header that
// names the inode metadata block its entries share. Both decoders read from `br` and leave the
// bounds check of the fields they read to themselves.
struct listing_layout {
    // A run's header: how many entries follow and their inode block. False when it is damaged.
    bool (*header)(ByteReader& br, uint32_t& entries, uint32_t& start_block);
    // One entry into `e` (its start_block already set): 0, or the site of the check that failed.
    int (*entry)(ByteReader& br, undir_ent& e);
};

// Decodes a directory's listing: reads its inode with `read_inode` into `i`, finds the listing in
// the directory table, fills the directory's own fields of `d` and then its entries in `layout`.
// 0, or the site of the first check that failed (1: the inode, 2: not a directory, 3: listing
// block, 4: listing size, 5: listing outside the table, 6: a run's header, then the entry's own).
int read_listing(squashfs_reader& r, decltype(squashfs_operations::read_inode) read_inode,
                 const listing_layout& layout, uint32_t block_start, uint32_t offset, inode& i, dir& d);

// Reads the root inode named by the superblock and makes the root node; `fail(site)` is the
// version's failure (4: not a directory, 5: reference out of range). A failed inode read gives
// no node (its message is printed).
squashfs_entry* open_root(squashfs_reader& r, uint64_t root_inode,
                          decltype(squashfs_operations::read_inode) read_inode,
                          squashfs_entry* (*fail)(int site));

// The block list and fragment entries are laid out alike in both versions.
bool read_block_list(squashfs_reader& r, const inode& in, std::vector<uint32_t>& list);
bool read_fragment(const squashfs_reader& r, uint32_t fragment, uint64_t& start, uint32_t& size);

// Opening of each version: fills the reader, returns the root node or none (after a message).
squashfs_entry* squashfs_init_memory_4(squashfs_reader& r);
squashfs_entry* squashfs_init_memory_3(squashfs_reader& r);
// Releases what squashfs_init_memory_3 put into version_state.
void squashfs_release_3(squashfs_reader& r);

}  // namespace romforge
