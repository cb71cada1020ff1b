// What the 4.0 and 3.x image writers have in common: the settings taken from the superblock,
// byte appends for building records, the in-memory metadata table, tables written with their
// index, owners and symlink sizes as written, the inode bookkeeping (references by inode number
// for the export table), the walk that writes every inode and directory, the placement of the
// tables both versions have and the finish of the image. The regular file and directory inodes,
// the directory headers and entries and the superblock are each version's own records (the
// listing records reach the shared listing writer as a small table); symlink, device, fifo and
// socket inodes are laid out alike but for the width of two numbers. Both versions agree on the
// 1..7 codes of the basic inode types.
//
// Everything here works for one build on the caller's thread; the build object must outlive
// the writers that refer to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "squashfs/build.h"
#include "squashfs/format_common.h"

namespace romforge {

inline void put16(std::vector<uint8_t>& v, uint16_t x) {
    uint8_t t[2];
    put_le16(t, x);
    v.insert(v.end(), t, t + 2);
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
    uint8_t t[4];
    put_le32(t, x);
    v.insert(v.end(), t, t + 4);
}
inline void put64(std::vector<uint8_t>& v, uint64_t x) {
    uint8_t t[8];
    put_le64(t, x);
    v.insert(v.end(), t, t + 8);
}

// Bytes kept in pieces of at most 1 MiB: a table that grows never holds itself twice, as a vector
// does while it moves into a larger buffer.
struct byte_chunks {
    std::vector<std::vector<uint8_t>> pieces;
    size_t total = 0;

    size_t size() const { return total; }
    void append(const uint8_t* p, size_t n);
};

// A metadata table built in memory: full 8192-byte blocks are compressed (with the build's
// codec) as soon as they fill, so the block position of the current write point is always
// known. Each block carries its length word and, with `marker`, the marker byte 0xFF of 3.x
// images with check data. `stream` is borrowed from the caller.
struct metadata_writer {
    metadata_writer(squashfs_build& build, void* codec_stream, bool store_uncompressed,
                    bool with_marker = false, bool codec_says_why = false)
        : b(build),
          stream(codec_stream),
          uncompressed(store_uncompressed),
          marker(with_marker),
          quiet_failure(codec_says_why) {}

    squashfs_build& b;
    void* stream;
    bool uncompressed;
    bool marker;
    bool quiet_failure;  // the codec prints its own message when it fails
    byte_chunks out;
    std::vector<uint8_t> pending;
    uint64_t total = 0;  // uncompressed bytes written

    uint64_t cur_ref() const { return (uint64_t(out.size()) << 16) | pending.size(); }
    uint64_t block_pos() const { return out.size(); }

    void append(const uint8_t* p, size_t n);
    void append(const std::vector<uint8_t>& v) { append(v.data(), v.size()); }
    void flush();
};

// Appends bytes after the placed data; returns where they start.
uint64_t append_bytes(squashfs_build& b, const std::vector<uint8_t>& bytes);
uint64_t append_bytes(squashfs_build& b, const byte_chunks& bytes);

// Appends a table after the placed data as metadata blocks compressed like `like` (or stored
// uncompressed), followed by its index of u64 block positions; returns the index position.
uint64_t write_metadata_table(squashfs_build& b, const metadata_writer& like,
                              const std::vector<uint8_t>& table, bool uncompressed);

// Flushes a metadata table and appends it after the placed data; returns where it starts.
uint64_t place_metadata(squashfs_build& b, metadata_writer& w);

// The fragment table's entries: u64 position, u32 size word, u32 unused.
std::vector<uint8_t> fragment_table_bytes(const squashfs_build& b);

// Takes the block size and the flags both versions have from the superblock of the image being
// rebuilt into the build settings.
void settings_from_super(uint32_t block_size, unsigned flags);

// The owner and group an inode is written with: the build's override, else its own.
uint32_t owner_uid(const inode_info* ii);
uint32_t owner_gid(const inode_info* ii);

// The length of a symlink's target as written: the stored size, cut to the content loaded, and
// an empty target (with a warning) from 64 KiB on, which no symlink inode can hold.
uint64_t symlink_size(const inode_info* ii, const dir_ent* e);

// An entry of a type no inode is written for ends the build.
[[noreturn]] void fail_unknown_type(squashfs_build& b, const inode_info* ii, const dir_ent* e);

// The basic inode type code of st_mode type bits, as stored in directory entries.
int basic_type(int type_bits);

// One index entry of a long directory: where a listing crosses into a new metadata block.
struct dir_index_entry {
    uint32_t index, start_block;
    std::string name;
};

// Writes a directory's listing into `dirs`: one header for a run of entries whose inodes share
// a metadata block and whose numbers lie close enough to the header's. `header(v, count, block,
// base_number)` and `entry(v, e, name, delta)` encode the version's records; names longer than
// the longest stored name are cut with a warning. Returns the index entries of the listing.
template <class Header, class Entry>
std::vector<dir_index_entry> write_listing(squashfs_build& b, metadata_writer& dirs,
                                           const std::vector<dir_ent*>& list, unsigned max_header_entries,
                                           unsigned max_name, Header header, Entry entry) {
    uint64_t start_total = dirs.total;
    uint64_t last_block = dirs.block_pos();
    std::vector<dir_index_entry> index;
    size_t i = 0;
    while (i < list.size()) {
        uint64_t block = list[i]->inode->inode >> 16;
        uint32_t base_number = b.number_of(list[i]->inode);
        size_t j = i;
        while (j < list.size() && j - i < max_header_entries && (list[j]->inode->inode >> 16) == block) {
            int64_t delta = int64_t(b.number_of(list[j]->inode)) - int64_t(base_number);
            if (delta < -32768 || delta > 32767) break;
            j++;
        }
        if (dirs.block_pos() != last_block) {
            last_block = dirs.block_pos();
            index.push_back({uint32_t(dirs.total - start_total), uint32_t(last_block), list[i]->name()});
        }
        std::vector<uint8_t> v;
        header(v, uint32_t(j - i), block, base_number);
        for (size_t k = i; k < j; k++) {
            const dir_ent* e = list[k];
            std::string name = e->name();
            if (name.size() > max_name) {
                msg_error("squashfs error: Filename is greater than %d characters, truncating! ...\n",
                          int(max_name));
                name.resize(max_name);
            }
            entry(v, e, name, int16_t(int64_t(b.number_of(e->inode)) - int64_t(base_number)));
        }
        dirs.append(v);
        i = j;
    }
    return index;
}

// A version's directory listing records, as write_listing takes them: `header(b, v, count,
// block, base_number)` may end the build (through b) when the block cannot be stored.
struct listing_records {
    void (*header)(squashfs_build& b, std::vector<uint8_t>& v, uint32_t count, uint64_t block,
                   uint32_t base_number);
    void (*entry)(std::vector<uint8_t>& v, const dir_ent* e, const std::string& name, int16_t delta);
};

// A directory's listing as written: its reference in the directory table, its length in bytes
// and its index entries.
struct written_listing {
    uint64_t start_ref;
    uint64_t size;
    std::vector<dir_index_entry> index;
};

// The inode side of a writer: the inode and directory tables and, by inode number, where each
// inode went (for the export table).
struct inode_tables {
    squashfs_build& b;
    metadata_writer inodes, dirs;
    std::vector<uint64_t> export_refs;  // by inode number
    uint32_t inodes_written = 0;

    // Writes an inode's bytes and records where it went.
    void commit(inode_info* ii, const std::vector<uint8_t>& v);
    // The export table's entries: the inode reference of every inode number from 1.
    std::vector<uint8_t> export_table_bytes() const;
    // Writes the listing of `d` into the directory table with the version's records.
    written_listing write_dir_listing(const dir_info* d, const listing_records& records);
};

// Where the tables both versions have went, for the superblock.
struct placed_tables {
    uint64_t inode_table_start, directory_table_start, fragment_table_start, lookup_table_start;
};

// Appends the inode and directory tables, the fragment table and (for an exportable build) the
// export table after the data, in that order.
placed_tables place_tables(inode_tables& w);

// Lays the encoded superblock over the start of the image, pads the image to a multiple of
// 4 KiB (not when `loaded`, the context of the tree's loaded image, held an unpadded image),
// ends the build's workers and hands the image over (or, with a sink, ends the file's bytes and
// leaves `image` empty).
void finish_image(squashfs_build& b, const squashfs_data* loaded, const uint8_t* super, size_t super_size,
                  std::vector<uint8_t>& image);

// Symlinks, devices, fifos and sockets are laid out alike by both versions: the version's
// common inode header, the link count, then a symlink's target length and target or a device's
// number, and last the extended attribute index of a node that has attributes (4.0 only; such a
// node takes the extended type, the basic one plus 7). Only the widths of the numbers differ.
struct other_inode_layout {
    unsigned length_bytes;  // a symlink's target length: 2 or 4
    unsigned rdev_bytes;    // a device number: 2 or 4
};

inline void put_width(std::vector<uint8_t>& v, uint64_t x, unsigned bytes) {
    if (bytes == 2)
        put16(v, uint16_t(x));
    else
        put32(v, uint32_t(x));
}

// Encodes the inode of a symlink, device, fifo or socket into `v`; false for any other type.
// `w` has base(v, type, ii), xattr_of(ii) and the constant no_xattr that xattr_of gives for a
// node without attributes.
template <class Writer>
bool encode_other_inode(Writer& w, std::vector<uint8_t>& v, const inode_info* ii, const dir_ent* e,
                        const other_inode_layout& layout) {
    constexpr int extended = 7;
    int type;
    uint64_t len = 0;
    switch (ii->type) {
        case SQFS_IFLNK:
            len = symlink_size(ii, e);
            type = sqfs::SYMLINK_TYPE;
            break;
        case SQFS_IFBLK:
            type = sqfs::BLKDEV_TYPE;
            break;
        case SQFS_IFCHR:
            type = sqfs::CHRDEV_TYPE;
            break;
        case SQFS_IFIFO:
            type = sqfs::FIFO_TYPE;
            break;
        case SQFS_IFSOCK:
            type = sqfs::SOCKET_TYPE;
            break;
        default:
            return false;
    }
    uint32_t xattr = w.xattr_of(ii);
    w.base(v, xattr != Writer::no_xattr ? type + extended : type, ii);
    put32(v, uint32_t(ii->nlink));
    if (ii->type == SQFS_IFLNK) {
        put_width(v, len, layout.length_bytes);
        if (len) v.insert(v.end(), ii->node->content(), ii->node->content() + len);
    } else if (ii->type == SQFS_IFBLK || ii->type == SQFS_IFCHR) {
        // The device number is kept in the encoding it was loaded in, so every number the
        // image could hold comes back unchanged.
        put_width(v, ii->st().st_rdev, layout.rdev_bytes);
    }
    if (xattr != Writer::no_xattr) put32(v, xattr);
    return true;
}

// The third pass: writes the data and inode of every entry not written yet, depth first, each
// directory after its contents. `w` has create_inode(ii, e) and write_dir(d, parent_number).
template <class Writer>
void write_inodes(Writer& w, squashfs_build& b, dir_info* d, uint32_t parent_number) {
    uint32_t own = b.number_of(d->self->inode);
    for (dir_ent* e : d->list) {
        inode_info* ii = e->inode;
        if (dir_info* sub = e->dir()) {
            write_inodes(w, b, sub, own);
        } else if (!ii->written) {
            if (ii->type == SQFS_IFREG) b.write_file(ii);
            w.create_inode(ii, e);
        }
    }
    w.write_dir(d, parent_number);
}

// The data, inodes and directories of the tree below `root`, with the build's workers started;
// the root directory's inode reference.
template <class Writer>
uint64_t write_tree(Writer& w, squashfs_build& b, const squashfs_entry* root, int workers) {
    b.scan(root);
    w.export_refs.reserve(size_t(b.inode_count()) + 1);  // grown once, not by doubling
    b.start(workers);
    write_inodes(w, b, b.root_dir, b.inode_count() + 1);
    uint64_t root_inode = b.root_ent->inode->inode;
    b.finish_data();
    return root_inode;
}

}  // namespace romforge
