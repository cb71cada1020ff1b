#include "squashfs/write_common.h"

#include <algorithm>
#include <cstdio>

#include "common/message.h"
#include "squashfs/format_common.h"
#include "squashfs/state.h"

namespace romforge {

using namespace sqfs;

void byte_chunks::append(const uint8_t* p, size_t n) {
    constexpr size_t piece = size_t(1) << 20;
    total += n;
    while (n) {
        if (pieces.empty() || pieces.back().size() == piece) pieces.emplace_back().reserve(piece);
        std::vector<uint8_t>& last = pieces.back();
        size_t k = std::min(n, piece - last.size());
        last.insert(last.end(), p, p + k);
        p += k;
        n -= k;
    }
}

void metadata_writer::append(const uint8_t* p, size_t n) {
    total += n;
    while (n) {
        // Takes only what still fits: with 8000 bytes pending, a 500-byte record puts 192 in this
        // block and 308 in the next, so records may straddle blocks.
        size_t k = std::min(n, size_t(METADATA_SIZE) - pending.size());
        pending.insert(pending.end(), p, p + k);
        p += k;
        n -= k;
        // Flushing at exactly full keeps pending below METADATA_SIZE between calls, so the offset
        // half of cur_ref() is always inside a block.
        if (pending.size() == METADATA_SIZE) flush();
    }
}

void metadata_writer::flush() {
    if (pending.empty()) return;
    uint8_t packed[METADATA_SIZE];
    int r = 0, error = 0;
    if (!uncompressed)
        r = b.codec.compress(stream, packed, pending.data(), int(pending.size()), int(METADATA_SIZE), &error);
    if (r < 0) {
        if (quiet_failure) b.fail_build("");
        char text[160];
        std::snprintf(text, sizeof text, "FATAL ERROR:mangle2:: %s compress failed with error code %d\n",
                      b.codec.name, error);
        b.fail_build(text);
    }
    uint8_t word[2];
    bool keep = r > 0 && size_t(r) < pending.size();
    put_le16(word, uint16_t(keep ? uint32_t(r) : (pending.size() | COMPRESSED_BIT)));
    out.append(word, 2);
    if (marker) {
        const uint8_t m = MARKER_BYTE;
        out.append(&m, 1);
    }
    if (keep)
        out.append(packed, size_t(r));
    else
        out.append(pending.data(), pending.size());
    pending.clear();
}

uint64_t append_bytes(squashfs_build& b, const std::vector<uint8_t>& bytes) {
    uint64_t pos = b.bytes;
    b.write_destination(pos, bytes.data(), bytes.size());
    b.bytes += bytes.size();
    return pos;
}

uint64_t append_bytes(squashfs_build& b, const byte_chunks& bytes) {
    uint64_t pos = b.bytes;
    for (const std::vector<uint8_t>& piece : bytes.pieces) {
        b.write_destination(b.bytes, piece.data(), piece.size());
        b.bytes += piece.size();
    }
    return pos;
}

uint64_t write_metadata_table(squashfs_build& b, const metadata_writer& like,
                              const std::vector<uint8_t>& table, bool uncompressed) {
    metadata_writer w(b, like.stream, uncompressed, like.marker, like.quiet_failure);
    std::vector<uint64_t> positions;
    uint64_t pos = b.bytes;
    for (size_t at = 0; at < table.size(); at += METADATA_SIZE) {
        // Taken before the block is added, and final only because nothing else moves b.bytes until
        // w.out is appended. A 20000-byte table gives blocks of 8192, 8192 and 3616 bytes and a
        // 24-byte index; an empty one adds nothing and returns the current end.
        positions.push_back(pos + w.out.size());
        w.append(table.data() + at, std::min(table.size() - at, size_t(METADATA_SIZE)));
        w.flush();
    }
    append_bytes(b, w.out);
    std::vector<uint8_t> idx;
    for (uint64_t p : positions) put64(idx, p);
    return append_bytes(b, idx);
}

uint64_t place_metadata(squashfs_build& b, metadata_writer& w) {
    // The partly filled last block would otherwise be left out. The output is not cleared, so each
    // table is placed just once.
    w.flush();
    return append_bytes(b, w.out);
}

std::vector<uint8_t> fragment_table_bytes(const squashfs_build& b) {
    std::vector<uint8_t> table;
    for (auto& f : b.fragment_table) {
        uint8_t e[FRAGMENT_ENTRY_SIZE] = {};
        put_le64(e, f.first);
        put_le32(e + 8, f.second);
        table.insert(table.end(), e, e + FRAGMENT_ENTRY_SIZE);
    }
    return table;
}

void settings_from_super(uint32_t block_size, unsigned flags) {
    squashfs_build_settings& s = squashfs_state().build;
    s.block_size = block_size;
    s.block_log = 0;
    for (int n = 12; n <= 20; n++)
        if ((1u << n) == s.block_size) s.block_log = n;
    s.noI = (flags & NOI) != 0;
    s.noD = (flags & NOD) != 0;
    s.noF = (flags & NOF) != 0;
    s.no_fragments = (flags & NO_FRAG) != 0;
    s.always_use_fragments = (flags & ALWAYS_FRAG) != 0;
    s.duplicate_checking = (flags & DUPLICATE) != 0;
    s.exportable = (flags & EXPORT) != 0;
}

uint32_t owner_uid(const inode_info* ii) {
    const squashfs_build_settings& s = squashfs_state().build;
    return s.global_uid >= 0 ? uint32_t(s.global_uid) : ii->st().st_uid;
}

uint32_t owner_gid(const inode_info* ii) {
    const squashfs_build_settings& s = squashfs_state().build;
    return s.global_gid >= 0 ? uint32_t(s.global_gid) : ii->st().st_gid;
}

uint64_t symlink_size(const inode_info* ii, const dir_ent* e) {
    const squashfs_entry* node = ii->node;
    uint64_t len = uint64_t(std::max<int64_t>(node->cur_inode.data, 0));
    if (len > node->content_size()) len = node->content_size();
    if (len >= 65536) {
        msg_error("squashfs error: Symlink %s is greater than 65536 bytes! Creating empty symlink\n",
                  e->pathname().c_str());
        len = 0;
    }
    return len;
}

void fail_unknown_type(squashfs_build& b, const inode_info* ii, const dir_ent* e) {
    char text[600];
    std::snprintf(text, sizeof text, "FATAL ERROR:%s unrecognised file type, mode is %x\n",
                  e->pathname().c_str(), unsigned(ii->st().st_mode));
    b.fail_build(text);
}

int basic_type(int type_bits) {
    switch (type_bits) {
        case SQFS_IFDIR:
            return DIR_TYPE;
        case SQFS_IFREG:
            return FILE_TYPE;
        case SQFS_IFLNK:
            return SYMLINK_TYPE;
        case SQFS_IFBLK:
            return BLKDEV_TYPE;
        case SQFS_IFCHR:
            return CHRDEV_TYPE;
        case SQFS_IFIFO:
            return FIFO_TYPE;
        default:
            return SOCKET_TYPE;
    }
}

void inode_tables::commit(inode_info* ii, const std::vector<uint8_t>& v) {
    // Must be read before the append, which moves the write point past this inode. Listings later
    // split the reference into block and offset.
    ii->inode = inodes.cur_ref();
    ii->written = true;
    inodes.append(v);
    inodes_written++;
    uint32_t n = b.number_of(ii);
    // Numbers can arrive in any order, so the table grows to fit: number 5 needs six slots, slot 0
    // staying unused.
    if (n >= export_refs.size()) export_refs.resize(size_t(n) + 1);
    export_refs[n] = ii->inode;
}

std::vector<uint8_t> inode_tables::export_table_bytes() const {
    std::vector<uint8_t> table;
    // Entry n lands at byte (n - 1) * 8, which relies on inode numbers running from 1 to
    // inodes_written.
    for (uint32_t n = 1; n <= inodes_written; n++) put64(table, n < export_refs.size() ? export_refs[n] : 0);
    return table;
}

written_listing inode_tables::write_dir_listing(const dir_info* d, const listing_records& records) {
    uint64_t start_ref = dirs.cur_ref();
    uint64_t start_total = dirs.total;
    std::vector<dir_index_entry> index = write_listing(
        b, dirs, d->list, MAX_DIR_HEADER_ENTRIES, MAX_NAME,
        [this, &records](std::vector<uint8_t>& v, uint32_t count, uint64_t block, uint32_t base_number) {
            records.header(b, v, count, block, base_number);
        },
        records.entry);
    // The size is a difference of uncompressed totals, since blocks flushed meanwhile may have
    // shrunk in the output.
    return {start_ref, dirs.total - start_total, std::move(index)};
}

placed_tables place_tables(inode_tables& w) {
    const squashfs_build_settings& s = squashfs_state().build;
    placed_tables t;
    t.inode_table_start = place_metadata(w.b, w.inodes);
    t.directory_table_start = place_metadata(w.b, w.dirs);
    t.fragment_table_start = write_metadata_table(w.b, w.inodes, fragment_table_bytes(w.b), s.noF != 0);
    t.lookup_table_start = INVALID_BLK;
    if (s.exportable)
        t.lookup_table_start = write_metadata_table(w.b, w.inodes, w.export_table_bytes(), s.noI != 0);
    return t;
}

void finish_image(squashfs_build& b, const squashfs_data* loaded, const uint8_t* super, size_t super_size,
                  std::vector<uint8_t>& image) {
    b.write_destination(0, super, super_size);
    // Padded to 4 KiB, unless the loaded image was not: an unchanged image must still fit the
    // partition it came from, which may be no larger than the image.
    bool pad = !(loaded && loaded->source && loaded->source_size % 4096 != 0);
    uint64_t padded = pad ? (b.bytes + 4095) / 4096 * 4096 : b.bytes;
    b.stop();
    if (b.sink) {
        const uint8_t zeros[4096] = {};
        b.sink->write(b.bytes, zeros, size_t(padded - b.bytes));
        b.sink->flush();
        image.clear();
        return;
    }
    b.dest.resize(size_t(padded), 0);
    image = std::move(b.dest);
}

}  // namespace romforge
