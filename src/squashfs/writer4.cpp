// The squashfs 4.x writer: rebuilds a loaded 4.0 tree into a complete image in memory with the
// block size, flags, compressor and compressor options of the image it came from. Data goes through the build
// pipeline (build.h); this file writes the 4.0 inodes, directories, tables and superblock.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "common/build_time.h"
#include "common/bytes.h"
#include "common/fatal.h"
#include "common/message.h"
#include "squashfs/build.h"
#include "squashfs/compressor.h"
#include "squashfs/format4.h"
#include "squashfs/state.h"
#include "squashfs/write_common.h"
#include "squashfs/xz_wrapper.h"

namespace romforge {

using namespace sqfs4;

namespace {

// One block codec per compressor id, so the build pipeline can make streams of the image's own
// compressor without knowing the table.
template <int ID>
void* codec_make(int datablock, int block_size) {
    void* s = nullptr;
    return lookup_compressor_id(ID)->init(&s, block_size, datablock) == 0 ? s : nullptr;
}
template <int ID>
void codec_free(void* s) {
    if (s) lookup_compressor_id(ID)->free_stream(s);
}
template <int ID>
int codec_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int capacity, int* error) {
    return lookup_compressor_id(ID)->compress(stream, dest, src, size, capacity, error);
}
template <int ID>
block_codec codec_row(const char* name) {
    return {name, codec_make<ID>, codec_free<ID>, codec_compress<ID>};
}

const block_codec* codec_for(int id) {
    static const block_codec codecs[] = {codec_row<SQUASHFS_GZIP>("gzip"), codec_row<SQUASHFS_LZMA>("lzma"),
                                         codec_row<SQUASHFS_LZO>("lzo"),   codec_row<SQUASHFS_XZ>("xz"),
                                         codec_row<SQUASHFS_LZ4>("lz4"),   codec_row<SQUASHFS_ZSTD>("zstd")};
    return id >= 1 && id <= 6 ? &codecs[id - 1] : nullptr;
}

// The options record of a loaded image: as read, or (for a tree whose options block was filled
// in directly) the record length of its compressor taken from the decompressed block.
std::vector<uint8_t> stored_options_record(const squashfs_data& info, int id) {
    if (!info.comp_options.empty()) return info.comp_options;
    size_t n = id == SQUASHFS_ZSTD ? 4 : id == SQUASHFS_LZMA ? 0 : 8;
    if (info.buffer.size() < n) return {};
    return std::vector<uint8_t>(info.buffer.begin(), info.buffer.begin() + std::ptrdiff_t(n));
}

// The extended attribute tables of one build. Each distinct set of attributes is written once
// to the key/value table, and gets one id entry: u64 reference of its first key, u32 count,
// u32 size (the bytes listxattr hands out: every full name and its terminator). Values are
// stored inline; names outside the three namespaces the format knows are left out.
struct xattr_tables {
    metadata_writer kv;
    std::vector<uint8_t> ids;  // 16-byte id entries
    std::map<std::vector<uint8_t>, uint32_t> by_set;

    static int prefix_code(const std::string& name, size_t& prefix_len) {
        static const char* const prefixes[] = {"user.", "trusted.", "security."};
        for (int k = 0; k < 3; k++) {
            size_t n = std::strlen(prefixes[k]);
            if (name.size() > n && name.compare(0, n, prefixes[k]) == 0) {
                prefix_len = n;
                return k;
            }
        }
        return -1;
    }

    // The id of a node's attribute set, or INVALID_XATTR when it has none to store.
    uint32_t index_of(const std::vector<squashfs_xattr>& xs) {
        std::vector<uint8_t> bytes;
        uint32_t count = 0, size = 0;
        for (const squashfs_xattr& x : xs) {
            size_t plen = 0;
            int code = prefix_code(x.name, plen);
            if (code < 0 || x.name.size() - plen > 0xFFFF || x.value.size() > 0xFFFFFFFFu) continue;
            put16(bytes, uint16_t(code));
            put16(bytes, uint16_t(x.name.size() - plen));
            bytes.insert(bytes.end(), x.name.begin() + long(plen), x.name.end());
            put32(bytes, uint32_t(x.value.size()));
            bytes.insert(bytes.end(), x.value.begin(), x.value.end());
            count++;
            size += uint32_t(x.name.size() + 1);
        }
        if (!count) return INVALID_XATTR;
        auto it = by_set.find(bytes);
        if (it != by_set.end()) return it->second;
        uint32_t index = uint32_t(ids.size() / 16);
        put64(ids, kv.cur_ref());
        put32(ids, count);
        put32(ids, size);
        kv.append(bytes);
        by_set.emplace(std::move(bytes), index);
        return index;
    }

    // Appends both tables; the position of the id table's header, which the superblock names.
    uint64_t place(squashfs_build& b) {
        uint64_t kv_start = place_metadata(b, kv);
        metadata_writer w(b, kv.stream, kv.uncompressed);
        std::vector<uint64_t> positions;
        for (size_t at = 0; at < ids.size(); at += METADATA_SIZE) {
            positions.push_back(b.bytes + w.out.size());
            w.append(ids.data() + at, std::min(ids.size() - at, size_t(METADATA_SIZE)));
            w.flush();
        }
        append_bytes(b, w.out);
        std::vector<uint8_t> head;
        put64(head, kv_start);
        put32(head, uint32_t(ids.size() / 16));
        put32(head, 0);
        for (uint64_t pos : positions) put64(head, pos);
        return append_bytes(b, head);
    }
};

// A listing run's header: entry count less one, inode block, base inode number.
void listing_header_4(squashfs_build&, std::vector<uint8_t>& v, uint32_t count, uint64_t block,
                      uint32_t base_number) {
    put32(v, count - 1);
    put32(v, uint32_t(block));
    put32(v, base_number);
}

void listing_entry_4(std::vector<uint8_t>& v, const dir_ent* e, const std::string& name, int16_t delta) {
    put16(v, uint16_t(e->inode->inode & 0xFFFF));
    put16(v, uint16_t(delta));
    put16(v, uint16_t(basic_type(e->inode->type)));
    put16(v, uint16_t(name.size() - 1));
    v.insert(v.end(), name.begin(), name.end());
}

const listing_records listing4 = {listing_header_4, listing_entry_4};

struct writer4 : inode_tables {
    std::vector<uint32_t> ids;
    std::unordered_map<uint32_t, uint16_t> id_index;
    xattr_tables* xattrs = nullptr;

    static constexpr uint32_t no_xattr = INVALID_XATTR;
    static constexpr other_inode_layout other_inodes = {4, 4};

    uint32_t xattr_of(const inode_info* ii) {
        return ii->node && !ii->node->xattrs.empty() ? xattrs->index_of(ii->node->xattrs) : INVALID_XATTR;
    }

    uint16_t get_id(uint32_t id, bool group) {
        auto it = id_index.find(id);
        if (it != id_index.end()) return it->second;
        // The superblock counts ids in 16 bits.
        if (ids.size() >= 65535)
            b.fail_build(group ? "FATAL ERROR:Out of gids!\n" : "FATAL ERROR:Out of uids!\n");
        id_index.emplace(id, uint16_t(ids.size()));
        ids.push_back(id);
        return uint16_t(ids.size() - 1);
    }

    void base(std::vector<uint8_t>& v, int type, const inode_info* ii) {
        uint32_t uid = owner_uid(ii), gid = owner_gid(ii);
        put16(v, uint16_t(type));
        put16(v, ii->st().st_mode & 0xFFF);
        put16(v, get_id(uid, false));
        put16(v, get_id(gid, true));
        put32(v, ii->st().st_mtime_s);
        put32(v, b.number_of(ii));
    }

    void create_inode(inode_info* ii, const dir_ent* e) {
        std::vector<uint8_t> v;
        switch (ii->type) {
            case SQFS_IFREG: {
                const file_record* r = ii->record;
                bool holes = false;
                for (uint32_t w : r->block_list) holes |= w == 0;
                uint32_t frag = r->frag_size ? r->fragment : INVALID_FRAG;
                uint32_t off = r->frag_size ? r->frag_offset : 0;
                uint32_t xattr = xattr_of(ii);
                // A file without blocks has no start: 0 keeps the inodes of small files alike,
                // which the metadata compressor rewards.
                const uint64_t start = r->block_list.empty() ? 0 : r->start;
                if (ii->nlink > 1 || start > 0xFFFFFFFFu || r->file_size > 0xFFFFFFFFu || holes ||
                    xattr != INVALID_XATTR) {
                    base(v, LREG_TYPE, ii);
                    put64(v, start);
                    put64(v, r->file_size);
                    put64(v, r->sparse);
                    put32(v, uint32_t(ii->nlink));
                    put32(v, frag);
                    put32(v, off);
                    put32(v, xattr);
                } else {
                    base(v, FILE_TYPE, ii);
                    put32(v, uint32_t(start));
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
        written_listing l = write_dir_listing(d, listing4);
        uint64_t start_ref = l.start_ref, listing = l.size;
        const std::vector<dir_index_entry>& index = l.index;
        if (listing >= (uint64_t(1) << 27))
            b.fail_build("FATAL ERROR:directory greater than 2^27-1 bytes!\n");
        uint32_t file_size = uint32_t(listing + 3);
        // As the other 4.0 writers store them: a directory counts "." and ".." and each of its
        // entries, and keeps the basic inode (no index) whenever its listing size fits 16 bits,
        // however many entries it has. The index is a lookup aid the readers do not need.
        uint32_t nlink = uint32_t(d->count + 2);
        uint32_t xattr = xattr_of(self);
        std::vector<uint8_t> v;
        if (file_size <= 0xFFFF && xattr == INVALID_XATTR) {
            base(v, DIR_TYPE, self);
            put32(v, uint32_t(start_ref >> 16));
            put32(v, nlink);
            put16(v, uint16_t(file_size));
            put16(v, uint16_t(start_ref & 0xFFFF));
            put32(v, parent_number);
        } else {
            base(v, LDIR_TYPE, self);
            put32(v, nlink);
            put32(v, file_size);
            put32(v, uint32_t(start_ref >> 16));
            put32(v, parent_number);
            put16(v, uint16_t(index.size()));
            put16(v, uint16_t(start_ref & 0xFFFF));
            put32(v, xattr);
            for (const dir_index_entry& x : index) {
                put32(v, x.index);
                put32(v, x.start_block);
                std::string name = x.name.substr(0, MAX_NAME);
                put32(v, uint32_t(name.size() - 1));
                v.insert(v.end(), name.begin(), name.end());
            }
        }
        commit(self, v);
    }
};

// The settings the rebuild takes from the superblock of the image it came from.
void settings_from_super_4(const squashfs_super_block_4& sb) {
    squashfs_build_settings& s = squashfs_state().build;
    settings_from_super(sb.block_size, sb.flags);
    s.noX = (sb.flags & NOX) != 0;
    s.no_xattrs = (sb.flags & NO_XATTR) != 0;
    s.comp_opts = (sb.flags & COMP_OPT) != 0;
}

// The image's compressor; the build ends when it cannot compress here.
const compressor* image_compressor(const squashfs_super_block_4& sb) {
    const compressor* comp = lookup_compressor_id(sb.compression);
    if (!comp->supported || !codec_for(comp->id)) {
        msg_error("%s", "FATAL ERROR:compressor_init failed\n");
        fatal(1);
    }
    return comp;
}

// Sets the compressor's options as the image was made: from the stored options `record` when
// `stored`, else the defaults. Ends the build when they cannot be taken.
void set_up_options(const compressor* comp, const std::vector<uint8_t>& record, bool stored) {
    const squashfs_build_settings& s = squashfs_state().build;
    if (comp->id == SQUASHFS_XZ) {
        // The record came from the image: one of another length cannot be read as the two
        // words an xz record holds.
        if (stored && record.size() != 8) {
            compressor_bad_record("xz");
            fatal(1);
        }
        if (stored) {
            uint32_t dict = get_le32(record.data()), filters = get_le32(record.data() + 4);
            std::string num;
            if (dict != 0) {
                num = std::to_string(int32_t(dict));
                const char* argv[] = {"-Xdict-size", num.c_str()};
                if (comp->options(argv, 2) < 0) fatal(1);
            }
            if (filters != 0) {
                num = std::to_string(int32_t(filters));
                const char* argv[] = {"-Xbcj", num.c_str()};
                if (comp->options(argv, 2) < 0) fatal(1);
            }
        }
        // Images made elsewhere may store a dictionary larger than their block size (a 4 KiB-block
        // image with an 8 KiB dictionary, say). Such an image is valid and its options are kept
        // as they were stored, up to the largest block size (the encoder's memory grows with the
        // dictionary); the size rules apply to everything else.
        const xz_settings& xz = squashfs_state().xz;
        bool stored_larger = xz.dictionary_size > s.block_size && xz.dictionary_size <= MAX_BLOCK_SIZE &&
                             xz.dictionary_percent == 0 && xz_storable_dictionary(xz.dictionary_size);
        if (!stored_larger && comp->options_post(int(s.block_size)) == -1) fatal(1);
    } else if (comp->extract_options(int(s.block_size), stored ? record.data() : nullptr,
                                     stored ? int(record.size()) : 0) != 0) {
        fatal(1);
    }
}

// Compressor options follow the superblock as an uncompressed metadata block: the stored record
// when there is one, else what the compressor says of its settings (nothing when they are all
// defaults). Places the data start after it and notes in the settings whether it was written.
void write_options_block(squashfs_build& b, const compressor* comp, const std::vector<uint8_t>& record,
                         bool stored) {
    squashfs_build_settings& s = squashfs_state().build;
    b.bytes = SUPER_SIZE;
    int opt_len = 0;
    const void* opts = nullptr;
    if (stored) {
        opts = record.data();
        opt_len = int(record.size());
    } else if (comp->dump_options) {
        opts = comp->dump_options(int(s.block_size), &opt_len);
    }
    if (opts) {
        uint8_t word[2];
        put_le16(word, uint16_t(opt_len | COMPRESSED_BIT));
        b.write_destination(SUPER_SIZE, word, 2);
        b.write_destination(SUPER_SIZE + 2, static_cast<const uint8_t*>(opts), size_t(opt_len));
        b.bytes = SUPER_SIZE + 2 + uint64_t(opt_len);
        s.comp_opts = 1;
    } else {
        s.comp_opts = 0;
        b.write_destination(0, nullptr, 0);
    }
}

// After the data and inodes: places the tables and gives the superblock that names them.
squashfs_super_block_4 super_block_4(squashfs_build& b, writer4& w, xattr_tables& xattrs,
                                     const compressor* comp, uint64_t root_inode) {
    const squashfs_build_settings& s = squashfs_state().build;
    squashfs_super_block_4 out{};
    out.s_magic = MAGIC;
    out.inodes = w.inodes_written;
    out.block_size = s.block_size;
    out.block_log = uint16_t(s.block_log);
    out.flags = uint16_t(s.noI | s.noD << 1 | s.noF << 3 | s.no_fragments << 4 | s.always_use_fragments << 5 |
                         s.duplicate_checking << 6 | s.exportable << 7 | s.noX << 8 | s.no_xattrs << 9 |
                         s.comp_opts << 10);
    out.mkfs_time = build_time_now();
    out.s_major = 4;
    out.s_minor = 0;
    out.compression = uint16_t(comp->id);
    out.root_inode = root_inode;
    out.xattr_id_table_start = INVALID_BLK;

    placed_tables t = place_tables(w);
    out.inode_table_start = t.inode_table_start;
    out.directory_table_start = t.directory_table_start;
    out.fragments = b.fragments;
    out.fragment_table_start = t.fragment_table_start;
    out.lookup_table_start = t.lookup_table_start;
    std::vector<uint8_t> table;
    for (uint32_t id : w.ids) {
        uint8_t e[4];
        put_le32(e, id);
        table.insert(table.end(), e, e + 4);
    }
    out.no_ids = uint16_t(w.ids.size());
    out.id_table_start = write_metadata_table(b, w.inodes, table, s.noI != 0);
    if (!xattrs.ids.empty()) {
        out.xattr_id_table_start = xattrs.place(b);
        out.flags = uint16_t(out.flags & ~NO_XATTR);
    }
    out.bytes_used = b.bytes;
    return out;
}

}  // namespace

void squashfs_mmap_4(const squashfs_entry* root, std::vector<uint8_t>& image, squashfs_sink* sink) {
    squashfs_build_state own;  // this build's settings, shared with its workers
    const squashfs_build_settings& s = squashfs_state().build;
    const squashfs_data* info = root->image;
    const squashfs_super_block_4& sb = info->super4;

    settings_from_super_4(sb);
    const compressor* comp = image_compressor(sb);
    const block_codec* codec = codec_for(comp->id);
    // The options the image was made with: its stored record (kept byte for byte, even when it
    // only says what the defaults say), or the defaults when it stored none.
    const std::vector<uint8_t> record = stored_options_record(*info, comp->id);
    bool stored = s.comp_opts && !record.empty();
    set_up_options(comp, record, stored);

    squashfs_build b(*codec);
    b.sink = sink;
    b.block_size = s.block_size;
    b.name_entry_size = 8;
    b.empty_files_share = true;  // create_inode writes start 0 for a file without blocks
    void* meta = codec->make_stream(0, int(METADATA_SIZE));
    if (!meta) {
        msg_error("%s", "FATAL ERROR:compressor_init failed\n");
        fatal(1);
    }
    struct stream_release {
        const block_codec* c;
        void* s;
        ~stream_release() { c->free_stream(s); }
    } meta_release{codec, meta};

    xattr_tables xattrs{{b, meta, s.noX != 0}, {}, {}};
    writer4 w{{b, {b, meta, s.noI != 0}, {b, meta, s.noI != 0}, {}, 0}, {}, {}, &xattrs};

    write_options_block(b, comp, record, stored);

    uint64_t root_inode = write_tree(w, b, root, squashfs_state().worker_count());
    uint8_t super[SUPER_SIZE];
    encode_super(super, super_block_4(b, w, xattrs, comp, root_inode));
    finish_image(b, info, super, SUPER_SIZE, image);
}

}  // namespace romforge
