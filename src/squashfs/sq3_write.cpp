// The squashfs 3.x writer: rebuilds a tree loaded from a 3.x LZMA-variant image into a complete
// image of that kind in memory, with the block size, s_minor and flags of the image it came
// from. Every block is deflated and also tried with LZMA; the shorter is stored (sq3_lzma.h).
// Data goes through the shared build pipeline (build.h); this file writes the 3.x inodes,
// directories, tables and superblock (layout in sq3_format.h).
#include "squashfs/sq3_write.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/build_time.h"
#include "common/bytes.h"
#include "common/fatal.h"
#include "common/message.h"
#include "squashfs/build.h"
#include "squashfs/sq3_format.h"
#include "squashfs/sq3_lzma.h"
#include "squashfs/state.h"
#include "squashfs/write_common.h"

namespace romforge {

using namespace sqfs3;

namespace {

// One compressing thread's state: a level-9 deflate stream, an LZMA encoder and the options.
struct sq3_stream {
    z_stream z{};
    bool ready = false;
    LzmaBlockEncoder lzma;
    sqlzma_opts opts;
    ~sq3_stream() {
        if (ready) deflateEnd(&z);
    }
};

void zlib_init_message(int res) {
    switch (res) {
        case Z_MEM_ERROR:
            msg_error("%s", "FATAL ERROR:zlib::compress failed, not enough memory\n");
            break;
        case Z_STREAM_ERROR:
            msg_error("%s", "FATAL ERROR:zlib::compress failed, not a valid compression level\n");
            break;
        case Z_VERSION_ERROR:
            msg_error("%s", "FATAL ERROR:zlib::compress failed, incorrect zlib version\n");
            break;
        default:
            msg_error("FATAL ERROR:zlib::compress failed, unknown error %d\n", res);
            break;
    }
}

void* sq3_make(int /*datablock*/, int block_size) {
    auto* s = new (std::nothrow) sq3_stream;
    if (!s) {
        msg_error("%s", "FATAL ERROR:mangle::compress failed, not enough memory\n");
        return nullptr;
    }
    int res = deflateInit(&s->z, 9);
    if (res != Z_OK) {
        zlib_init_message(res);
        delete s;
        return nullptr;
    }
    s->ready = true;
    s->opts.try_lzma = 1;
    s->opts.dicsize = uint32_t(block_size);
    return s;
}

void sq3_free(void* stream) { delete static_cast<sq3_stream*>(stream); }

// The block compression of 3.x: the chosen stream's length when it is shorter than the input,
// 0 to store the block uncompressed, -1 when the stream cannot be reset.
int sq3_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int capacity, int* error) {
    auto* s = static_cast<sq3_stream*>(stream);
    int res = deflateReset(&s->z);
    if (res != Z_OK) {
        msg_error("%s", "FATAL ERROR:zlib::compress failed, stream state inconsistent\n");
        *error = res;
        return -1;
    }
    res = sqlzma_cm(s->opts, &s->z, src, uint32_t(size), dest, uint32_t(capacity), &s->lzma);
    if (res == Z_STREAM_END && s->z.total_out < uLong(size)) return int(s->z.total_out);
    return 0;
}

const block_codec sq3_codec = {"zlib", sq3_make, sq3_free, sq3_compress};

// A listing run's header: entry count less one in a byte, inode block (32 bits here, so an inode
// table past 4 GiB cannot be listed), base inode number.
void listing_header_3(squashfs_build& b, std::vector<uint8_t>& v, uint32_t count, uint64_t block,
                      uint32_t base_number) {
    if (block >= (uint64_t(1) << 32)) b.fail_build("FATAL ERROR:inode table greater than 2^32-1 bytes!\n");
    v.push_back(uint8_t(count - 1));
    put32(v, uint32_t(block));
    put32(v, base_number);
}

// An entry: 13-bit inode offset and 3-bit type in one word, name length less one, number delta.
void listing_entry_3(std::vector<uint8_t>& v, const dir_ent* e, const std::string& name, int16_t delta) {
    put16(v, uint16_t((e->inode->inode & 0x1FFF) | (uint32_t(basic_type(e->inode->type)) << 13)));
    v.push_back(uint8_t(name.size() - 1));
    put16(v, uint16_t(delta));
    v.insert(v.end(), name.begin(), name.end());
}

const listing_records listing3 = {listing_header_3, listing_entry_3};

struct writer3 : inode_tables {
    std::vector<uint32_t> uids, guids;

    // 3.x stores no extended attributes, and its symlink lengths and device numbers in 16 bits.
    static constexpr uint32_t no_xattr = 0xFFFFFFFF;
    static constexpr other_inode_layout other_inodes = {2, 2};
    uint32_t xattr_of(const inode_info*) const { return no_xattr; }

    // The 8-bit counts of the superblock must describe the tables, so at most 255 owners and 255
    // groups are kept; a further id falls back to the first entry with the usual warning.
    static constexpr size_t MAX_UIDS = 255, MAX_GUIDS = 255;

    uint8_t uid_index(uint32_t uid) {
        for (size_t k = 0; k < uids.size(); k++)
            if (uids[k] == uid) return uint8_t(k);
        if (uids.size() >= MAX_UIDS) {
            msg_error("%s", "squashfs error: Out of uids! - using uid 0 - probably not what's wanted!\n");
            return 0;
        }
        uids.push_back(uid);
        return uint8_t(uids.size() - 1);
    }
    uint8_t guid_index(uint32_t gid, uint32_t uid) {
        if (gid == uid) return GUID_SAME_AS_UID;
        for (size_t k = 0; k < guids.size(); k++)
            if (guids[k] == gid) return uint8_t(k);
        if (guids.size() >= MAX_GUIDS) {
            msg_error("%s", "squashfs error: Out of gids! - using gid 0 - probably not what's wanted!\n");
            return GUID_SAME_AS_UID;
        }
        guids.push_back(gid);
        return uint8_t(guids.size() - 1);
    }

    void base(std::vector<uint8_t>& v, int type, const inode_info* ii) {
        uint32_t uid = owner_uid(ii), gid = owner_gid(ii);
        put16(v, uint16_t(type | ((ii->st().st_mode & 0xFFF) << 4)));
        uint8_t u = uid_index(uid);
        v.push_back(u);
        v.push_back(guid_index(gid, uid));
        put32(v, ii->st().st_mtime_s);
        put32(v, b.number_of(ii));
    }

    void create_inode(inode_info* ii, const dir_ent* e) {
        std::vector<uint8_t> v;
        switch (ii->type) {
            case SQFS_IFREG: {
                const file_record* r = ii->record;
                uint32_t frag = r->frag_size ? r->fragment : INVALID_FRAG;
                uint32_t off = r->frag_size ? r->frag_offset : 0;
                if (ii->nlink > 1 || r->file_size > 0xFFFFFFFFu) {
                    base(v, LREG_TYPE, ii);
                    put32(v, uint32_t(ii->nlink));
                    put64(v, r->start);
                    put32(v, frag);
                    put32(v, off);
                    put64(v, r->file_size);
                } else {
                    base(v, FILE_TYPE, ii);
                    put64(v, r->start);
                    put32(v, frag);
                    put32(v, off);
                    put32(v, uint32_t(r->file_size));
                }
                for (uint32_t w : r->block_list) put32(v, w);
                break;
            }
            default:
                if (!encode_other_inode(*this, v, ii, e, other_inodes)) fail_unknown_type(b, ii, e);
        }
        commit(ii, v);
    }

    void write_dir(dir_info* d, uint32_t parent_number) {
        inode_info* self = d->self->inode;
        written_listing l = write_dir_listing(d, listing3);
        uint64_t start_ref = l.start_ref, listing = l.size;
        const std::vector<dir_index_entry>& index = l.index;
        if (listing + 3 >= (uint64_t(1) << 27))
            b.fail_build("FATAL ERROR:directory greater than 2^27-1 bytes!\n");
        uint32_t file_size = uint32_t(listing + 3);
        uint32_t nlink = uint32_t(d->directory_count + 2);
        uint32_t start_block = uint32_t(start_ref >> 16), offset = uint32_t(start_ref & 0xFFFF);
        std::vector<uint8_t> v;
        if (!d->dir_is_ldir && file_size < (1u << 19)) {
            base(v, DIR_TYPE, self);
            put32(v, nlink);
            put32(v, file_size | (offset << 19));
            put32(v, start_block);
            put32(v, parent_number);
        } else {
            base(v, LDIR_TYPE, self);
            put32(v, nlink);
            uint64_t packed = uint64_t(file_size) | (uint64_t(offset) << 27);
            for (int k = 0; k < 5; k++) v.push_back(uint8_t(packed >> (8 * k)));
            put32(v, start_block);
            put16(v, uint16_t(index.size()));
            put32(v, parent_number);
            for (const dir_index_entry& x : index) {
                put32(v, x.index);
                put32(v, x.start_block);
                std::string name = x.name.substr(0, MAX_NAME);
                v.push_back(uint8_t(name.size() - 1));
                v.insert(v.end(), name.begin(), name.end());
            }
        }
        commit(self, v);
    }

    // Appends raw 32-bit ids; returns their position, 0 when there are none.
    uint64_t write_ids(const std::vector<uint32_t>& ids) {
        if (ids.empty()) return 0;
        std::vector<uint8_t> raw;
        for (uint32_t id : ids) put32(raw, id);
        return append_bytes(b, raw);
    }
};

}  // namespace

void squashfs_mmap_3(const squashfs_entry* root, std::vector<uint8_t>& image, squashfs_sink* sink) {
    squashfs_build_state own;  // this build's settings, shared with its workers
    squashfs_build_settings& s = squashfs_state().build;
    super_block in;
    decode_super(root->image->super3.data(), in);

    settings_from_super(in.block_size, in.flags);
    int check_data = (in.flags & CHECK) != 0;

    squashfs_build b(sq3_codec);
    b.sink = sink;
    b.block_size = s.block_size;
    b.name_entry_size = DIR_ENTRY_SIZE;
    std::unique_ptr<sq3_stream> meta(static_cast<sq3_stream*>(sq3_make(0, int(s.block_size))));
    if (!meta) fatal(1);

    // The 3.x codec prints its own message when a block cannot be compressed.
    writer3 w{{b,
               {b, meta.get(), s.noI != 0, check_data != 0, true},
               {b, meta.get(), s.noI != 0, check_data != 0, true},
               {},
               0},
              {},
              {}};

    // No compressor options in 3.x: data start right after the superblock.
    b.bytes = SUPER_SIZE;
    b.write_destination(0, nullptr, 0);

    uint64_t root_inode = write_tree(w, b, root, squashfs_state().worker_count());

    super_block out{};
    out.s_magic = MAGIC;
    out.inodes = w.inodes_written;
    out.s_major = 3;
    out.s_minor = in.s_minor;
    out.block_size = s.block_size;
    out.block_log = uint16_t(s.block_log);
    out.flags = uint8_t(s.noI | s.noD << 1 | check_data << 2 | s.noF << 3 | s.no_fragments << 4 |
                        s.always_use_fragments << 5 | s.duplicate_checking << 6 | s.exportable << 7);
    out.mkfs_time = build_time_now();
    out.root_inode = root_inode;

    placed_tables t = place_tables(w);
    out.inode_table_start = t.inode_table_start;
    out.directory_table_start = t.directory_table_start;
    out.fragments = b.fragments;
    out.fragment_table_start = t.fragment_table_start;
    out.lookup_table_start = t.lookup_table_start;
    out.no_uids = uint8_t(w.uids.size());
    out.no_guids = uint8_t(w.guids.size());
    out.uid_start = w.write_ids(w.uids);
    out.guid_start = w.write_ids(w.guids);
    out.bytes_used = b.bytes;

    uint8_t super[SUPER_SIZE];
    encode_super(super, out);
    finish_image(b, root->image, super, SUPER_SIZE, image);
}

}  // namespace romforge
