// The squashfs 4.0 reader: superblock, id and fragment tables, the inode and directory tables
// (decompressed whole, with block maps from image positions to table offsets), inodes,
// directory listings and data blocks. Every value taken from the image is checked against the
// image or the table it indexes before it is used.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "common/parallel.h"
#include "common/util.h"
#include "squashfs/format4.h"
#include "squashfs/reader.h"

namespace romforge {

using namespace sqfs4;

namespace {

// Reads the metadata block at image position `start` into `block` (capacity 8192): the length
// produced, -1 after a message. `next` receives the position after the block.
int read_block(const squashfs_reader& r, uint64_t start, uint64_t* next, uint8_t* block) {
    unsigned long long at = (unsigned long long)start;
    if (start > r.size || r.size - start < 2) {
        msg_error("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n", "read_block", 1, at);
        return -1;
    }
    uint16_t word = get_le16(r.image + start);
    bool uncompressed = word & COMPRESSED_BIT;
    uint32_t len = word & 0x7FFF;
    if (len == 0) len = 32768;
    uint64_t data = start + 2 + ((r.flags & CHECK) ? 1 : 0);
    if (data > r.size || r.size - data < len || (uncompressed && len > METADATA_SIZE)) {
        msg_error("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n", "read_block", 2, at);
        return -1;
    }
    int produced;
    if (uncompressed) {
        std::memcpy(block, r.image + data, len);
        produced = int(len);
    } else {
        int error = 0;
        produced = r.comp->uncompress(block, r.image + data, int(len), int(METADATA_SIZE), &error);
        if (produced < 0) {
            msg_error("squashfs error: [%s %d] %s uncompress failed with error code %d\n", "read_block", 3,
                      r.comp->name, error);
            msg_error("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n", "read_block", 4,
                      at);
            return -1;
        }
    }
    if (next) *next = data + len;
    return produced;
}

// Loads a table of `bytes` bytes stored as metadata blocks listed by the index at `index_start`.
// The blocks must follow each other and end at or before the index, so that every stored block
// is read once and the table cannot be made larger than its stored bytes justify.
bool read_indexed_table(const squashfs_reader& r, uint64_t index_start, uint64_t bytes,
                        std::vector<uint8_t>& out) {
    out.clear();
    if (bytes == 0) return true;
    uint64_t blocks = (bytes + METADATA_SIZE - 1) / METADATA_SIZE;
    if (index_start > r.size || (r.size - index_start) / 8 < blocks) return false;
    uint8_t block[METADATA_SIZE];
    uint64_t expect = 0;
    for (uint64_t i = 0; i < blocks; i++) {
        uint64_t pos = get_le64(r.image + index_start + 8 * i);
        if (i > 0 && pos != expect) return false;
        uint64_t next = 0;
        int n = read_block(r, pos, &next, block);
        uint64_t want = i + 1 < blocks ? METADATA_SIZE : bytes - i * METADATA_SIZE;
        if (n < 0 || uint64_t(n) != want || next > index_start) return false;
        out.insert(out.end(), block, block + n);
        expect = next;
    }
    return true;
}

// Decompresses the metadata blocks from `start` up to `end` into one table, recording where each
// block's content begins.
// With many blocks, the workers decompress them: the blocks' places are found from their headers
// alone (cheap), each block is decompressed into its own slot, and the table is put together in
// order. Anything that fails there is done again one block after the other below, which says
// what failed.
bool load_table_parallel(const squashfs_reader& r, uint64_t start, uint64_t end, std::vector<uint8_t>& table,
                         std::unordered_map<uint64_t, uint32_t>& map) {
    struct stored {
        uint64_t pos, data;
        uint32_t len;
        bool uncompressed;
    };
    std::vector<stored> blocks;
    for (uint64_t pos = start; pos < end;) {
        if (pos > r.size || r.size - pos < 2) return false;
        uint16_t word = get_le16(r.image + pos);
        bool uncompressed = word & COMPRESSED_BIT;
        uint32_t len = word & 0x7FFF;
        if (len == 0) len = 32768;
        uint64_t data = pos + 2 + ((r.flags & CHECK) ? 1 : 0);
        if (data > r.size || r.size - data < len || (uncompressed && len > METADATA_SIZE) || data + len > end)
            return false;
        blocks.push_back({pos, data, len, uncompressed});
        pos = data + len;
    }
    // A few blocks each at least, so that a small table does not start a thread per block.
    const unsigned threads = unsigned(std::min<size_t>(cpu_worker_count(), blocks.size() / 8));
    if (blocks.size() < 16 || threads < 2) return false;
    std::vector<uint8_t> slots(blocks.size() * METADATA_SIZE);
    std::vector<int> produced(blocks.size(), -1);
    parallel_for(blocks.size(), threads, [&](unsigned, size_t k) {
        const stored& b = blocks[k];
        uint8_t* out = slots.data() + k * METADATA_SIZE;
        if (b.uncompressed) {
            std::memcpy(out, r.image + b.data, b.len);
            produced[k] = int(b.len);
        } else {
            int error = 0;
            produced[k] = r.comp->uncompress(out, r.image + b.data, int(b.len), int(METADATA_SIZE), &error);
        }
    });
    uint64_t total = 0;
    for (int n : produced) {
        if (n < 0) return false;
        total += uint64_t(n);
    }
    if (total > 0xFFFFFFFFu) return false;
    table.reserve(table.size() + size_t(total));
    for (size_t k = 0; k < blocks.size(); ++k) {
        map.emplace(blocks[k].pos, uint32_t(table.size()));
        const uint8_t* p = slots.data() + k * METADATA_SIZE;
        table.insert(table.end(), p, p + produced[k]);
    }
    return true;
}

bool load_table(const squashfs_reader& r, uint64_t start, uint64_t end, std::vector<uint8_t>& table,
                std::unordered_map<uint64_t, uint32_t>& map) {
    // (The parallel attempt leaves both untouched when it gives up.)
    if (load_table_parallel(r, start, end, table, map)) return true;
    uint8_t block[METADATA_SIZE];
    uint64_t pos = start;
    while (pos < end) {
        uint64_t next = 0;
        int n = read_block(r, pos, &next, block);
        if (n < 0 || next > end || table.size() + size_t(n) > 0xFFFFFFFFu) return false;
        map.emplace(pos, uint32_t(table.size()));
        table.insert(table.end(), block, block + n);
        pos = next;
    }
    return true;
}

bool inode_fail(int site) {
    msg_error("squashfs error: [%s %d]\n", "read_inode_4", site);
    return false;
}

bool read_inode_4(squashfs_reader& r, uint32_t start_block, uint32_t offset, inode& in) {
    uint32_t base;
    if (!lookup_entry(r.inode_map, r.inode_table_start + start_block, base)) return inode_fail(1);
    if (uint64_t(base) + offset > r.inode_table.size()) return inode_fail(2);
    ByteReader br(r.inode_table.data(), r.inode_table.size());
    br.seek(size_t(base) + offset);
    in = inode();
    in.type = br.le16();
    uint32_t perm = br.le16();
    uint32_t uid_idx = br.le16(), gid_idx = br.le16();
    in.time = br.le32();
    in.inode_number = br.le32();
    if (!br.ok()) return inode_fail(3);
    uint16_t bits = type_bits(in.type);
    if (!bits) return inode_fail(4);
    if (uid_idx >= r.id_table.size() || gid_idx >= r.id_table.size()) return inode_fail(5);
    in.uid = r.id_table[uid_idx];
    in.gid = r.id_table[gid_idx];
    in.mode = (perm & 0xFFF) | bits;
    switch (in.type) {
        case DIR_TYPE:
            in.start = br.le32();
            in.nlink = br.le32();
            in.data = br.le16();
            in.offset = br.le16();
            br.le32();  // parent inode
            break;
        case LDIR_TYPE:
            in.nlink = br.le32();
            in.data = br.le32();
            in.start = br.le32();
            br.le32();  // parent inode
            br.le16();  // index count: the index only speeds up lookups by name
            in.offset = br.le16();
            in.xattr = br.le32();
            break;
        case FILE_TYPE:
        case LREG_TYPE: {
            uint64_t size;
            if (in.type == FILE_TYPE) {
                in.start = br.le32();
                in.fragment = br.le32();
                in.offset = br.le32();
                size = br.le32();
            } else {
                uint64_t start = br.le64();
                size = br.le64();
                in.sparse = br.le64() != 0;
                in.nlink = br.le32();
                in.fragment = br.le32();
                in.offset = br.le32();
                in.xattr = br.le32();
                if (start > r.size || size > INT64_MAX) return inode_fail(6);
                in.start = int64_t(start);
            }
            if (!br.ok()) return inode_fail(7);
            if (!take_block_list(r, in, size, br)) return inode_fail(8);
            break;
        }
        case SYMLINK_TYPE:
        case LSYMLINK_TYPE: {
            in.nlink = br.le32();
            uint32_t len = br.le32();
            const uint8_t* target = br.span(len);
            if (!target) return inode_fail(9);
            in.symlink.assign(reinterpret_cast<const char*>(target), len);
            in.data = len;
            if (in.type == LSYMLINK_TYPE) in.xattr = br.le32();
            break;
        }
        case BLKDEV_TYPE:
        case CHRDEV_TYPE:
        case LBLKDEV_TYPE:
        case LCHRDEV_TYPE:
            in.nlink = br.le32();
            in.data = br.le32();
            if (in.type >= LBLKDEV_TYPE) in.xattr = br.le32();
            break;
        default:  // fifos and sockets
            in.nlink = br.le32();
            if (in.type >= LFIFO_TYPE) in.xattr = br.le32();
            in.data = 0;
            break;
    }
    if (!br.ok()) return inode_fail(10);
    return true;
}

bool opendir_fail(int site) {
    msg_error("squashfs error: [%s %d]\n", "squashfs_opendir_4", site);
    return false;
}

// A run's header holds one less than its entry count, which may not reach 256.
bool listing_header_4(ByteReader& br, uint32_t& entries, uint32_t& start_block) {
    uint32_t count = br.le32();
    start_block = br.le32();
    br.le32();  // base inode number
    if (!br.ok() || count >= MAX_DIR_HEADER_ENTRIES) return false;
    entries = count + 1;
    return true;
}

int listing_entry_4(ByteReader& br, undir_ent& e) {
    e.offset = br.le16();
    br.le16();  // inode number delta
    e.type = br.le16();
    uint32_t name_len = uint32_t(br.le16()) + 1;
    if (!br.ok() || name_len > MAX_NAME) return 7;
    const uint8_t* name = br.span(name_len);
    if (!name || e.type < DIR_TYPE || e.type > SOCKET_TYPE) return 8;
    e.name.assign(reinterpret_cast<const char*>(name), name_len);
    // A name is a C string everywhere else (paths, the host): one with a NUL in it
    // cannot be carried and means the listing is damaged.
    if (e.name.find('\0') != std::string::npos) return 9;
    return 0;
}

const listing_layout listing4 = {listing_header_4, listing_entry_4};

bool squashfs_opendir_4(squashfs_reader& r, uint32_t block_start, uint32_t offset, inode& i, dir& d) {
    if (int site = read_listing(r, read_inode_4, listing4, block_start, offset, i, d))
        return opendir_fail(site);
    return true;
}

int read_data_block_4(const squashfs_reader& r, uint64_t start, uint32_t size, uint8_t* block,
                      std::string& msgs) {
    uint32_t len = size & ~COMPRESSED_BIT_BLOCK;
    bool uncompressed = size & COMPRESSED_BIT_BLOCK;
    if (len > r.block_size || start > r.size || r.size - start < len) {
        append_msg(msgs, "squashfs error: [%s %d] read_data_block: failed to read block @0x%llx, size %d\n",
                   "read_data_block", 1, (unsigned long long)start, int(len));
        return -1;
    }
    if (uncompressed) {
        std::memcpy(block, r.image + start, len);
        return int(len);
    }
    int error = 0;
    int n = r.comp->uncompress(block, r.image + start, int(len), int(r.block_size), &error);
    if (n < 0) {
        append_msg(msgs, "squashfs error: [%s %d] %s uncompress failed with error code %d\n",
                   "read_data_block", 2, r.comp->name, error);
        append_msg(msgs, "squashfs error: [%s %d] read_data_block: failed to read block @0x%llx, size %d\n",
                   "read_data_block", 3, (unsigned long long)start, int(len));
    }
    return n;
}

const squashfs_operations ops4 = {"squashfs_dir_scan_4", read_inode_4,  squashfs_opendir_4,
                                  read_block_list,       read_fragment, read_data_block_4};

squashfs_entry* init_fail(int site) {
    msg_error("squashfs error: [%s %d]\n", "squashfs_init_memory_4", site);
    return nullptr;
}

// End of the metadata table that starts at `start`: the nearest table (or the first block of an
// indexed table) placed after it.
uint64_t table_end(const squashfs_reader& r, const squashfs_super_block_4& sb, uint64_t start) {
    table_bound t(r, sb.bytes_used, start);
    t.consider(sb.directory_table_start);
    t.consider_index(sb.fragment_table_start, sb.fragments, FRAGMENT_ENTRY_SIZE);
    t.consider_index(sb.lookup_table_start, sb.inodes, 8);
    t.consider_index(sb.id_table_start, sb.no_ids, 4);
    if (sb.xattr_id_table_start != INVALID_BLK) t.consider(sb.xattr_id_table_start);
    return t.end;
}

// The xattr id table: at xattr_id_table_start a 16-byte header (u64 start of the key/value
// table, u32 id count, u32 unused) and the index of the id entries' metadata blocks; each id
// entry is u64 reference of its first key in the key/value table, u32 count, u32 total size.
// The key/value table runs from its start up to the first id block.
bool load_xattr_tables(squashfs_reader& r, const squashfs_super_block_4& sb) {
    uint64_t at = sb.xattr_id_table_start;
    if (at > r.size || r.size - at < 16) return false;
    uint64_t kv_start = get_le64(r.image + at);
    uint32_t ids = get_le32(r.image + at + 8);
    if (!read_indexed_table(r, at + 16, uint64_t(ids) * 16, r.xattr_ids)) return false;
    uint64_t kv_end = ids ? get_le64(r.image + at + 16) : at;
    if (kv_start > kv_end || kv_end > at) return false;
    r.xattr_table_start = kv_start;
    return load_table(r, kv_start, kv_end, r.xattr_table, r.xattr_map);
}

}  // namespace

bool read_xattrs_4(const squashfs_reader& r, uint32_t index, std::vector<squashfs_xattr>& out) {
    static const char* const prefixes[] = {"user.", "trusted.", "security."};
    auto fail = [](int site) {
        msg_error("squashfs error: [%s %d]\n", "read_xattrs_4", site);
        return false;
    };
    out.clear();
    if (uint64_t(index) * 16 + 16 > r.xattr_ids.size()) return fail(2);
    const uint8_t* id = r.xattr_ids.data() + size_t(index) * 16;
    uint64_t ref = get_le64(id);
    uint32_t count = get_le32(id + 8);
    // Where a reference into the key/value table points, as an offset in the decompressed table.
    auto locate = [&](uint64_t reference, size_t& pos) {
        uint32_t base;
        if ((reference >> 16) > r.size ||
            !lookup_entry(r.xattr_map, r.xattr_table_start + (reference >> 16), base))
            return false;
        pos = size_t(base) + (reference & 0xFFFF);
        return pos <= r.xattr_table.size();
    };
    size_t pos;
    if (!locate(ref, pos)) return fail(3);
    ByteReader br(r.xattr_table.data(), r.xattr_table.size());
    br.seek(pos);
    // Each entry takes at least 8 bytes, so a count larger than the table is a lie.
    if (count > r.xattr_table.size() / 8) return fail(4);
    for (uint32_t k = 0; k < count; k++) {
        uint16_t type = br.le16(), name_size = br.le16();
        if (!br.ok() || (type & 0xFF) > 2 || (type & ~0x1FF) || br.remaining() < name_size) return fail(5);
        squashfs_xattr x;
        x.name = prefixes[type & 0xFF];
        x.name.append(reinterpret_cast<const char*>(r.xattr_table.data() + br.pos()), name_size);
        br.seek(br.pos() + name_size);
        uint32_t vsize = br.le32();
        if (!br.ok() || br.remaining() < vsize) return fail(6);
        if (type & 0x100) {
            // Out of line: the value stands elsewhere in the table, behind an 8-byte reference.
            if (vsize != 8) return fail(7);
            uint64_t vref = br.le64();
            size_t vpos;
            if (!locate(vref, vpos)) return fail(8);
            ByteReader vr(r.xattr_table.data(), r.xattr_table.size());
            vr.seek(vpos);
            uint32_t n = vr.le32();
            if (!vr.ok() || vr.remaining() < n) return fail(9);
            x.value.assign(r.xattr_table.data() + vr.pos(), r.xattr_table.data() + vr.pos() + n);
        } else {
            x.value.assign(r.xattr_table.data() + br.pos(), r.xattr_table.data() + br.pos() + vsize);
            br.seek(br.pos() + vsize);
        }
        out.push_back(std::move(x));
    }
    return true;
}

squashfs_entry* squashfs_init_memory_4(squashfs_reader& r) {
    if (r.size < SUPER_SIZE) return nullptr;
    squashfs_super_block_4 sb;
    decode_super(r.image, sb);
    if (sb.s_magic != MAGIC || sb.s_major != 4 || sb.s_minor != 0) return nullptr;
    r.ops = &ops4;
    r.info->super4 = sb;
    r.comp = lookup_compressor_id(sb.compression);
    if (!r.comp->supported) {
        // One line that names what is missing; the caller keeps the partition as it is.
        if (r.label && *r.label)
            msg_error("%s: squashfs compressor %d (%s) is not supported\n", r.label, int(sb.compression),
                      r.comp->name);
        else
            msg_error("squashfs compressor %d (%s) is not supported\n", int(sb.compression), r.comp->name);
        r.reported = true;
        return nullptr;
    }
    // Block sizes are powers of two from 4 KiB to 1 MiB, and block_log must agree.
    if (int site = take_geometry(r, sb.block_size, sb.block_log, sb.flags, sb.inode_table_start,
                                 sb.directory_table_start))
        return init_fail(site);
    // Counts and sizes the image cannot hold are refused before anything is sized by them.
    if (sb.bytes_used > r.size) {
        msg_error("squashfs error: bytes_used %llu is larger than the image (%llu bytes)\n",
                  (unsigned long long)sb.bytes_used, (unsigned long long)r.size);
        r.reported = true;
        return nullptr;
    }
    {
        // Each metadata block takes at least 3 stored bytes and unpacks to at most 8 KiB; the
        // smallest inode takes 20 of them.
        uint64_t blocks = (sb.directory_table_start - sb.inode_table_start) / 3 + 1;
        uint64_t most = blocks * ((METADATA_SIZE + 19) / 20);
        if (sb.inodes > most) {
            msg_error("squashfs error: inode count %u cannot fit the inode table (at most %llu inodes)\n",
                      unsigned(sb.inodes), (unsigned long long)most);
            r.reported = true;
            return nullptr;
        }
    }

    std::vector<uint8_t> raw;
    if (!read_indexed_table(r, sb.id_table_start, uint64_t(sb.no_ids) * 4, raw)) {
        msg_error("squashfs error: [%s %d]\n", "read_uids_guids_4", 1);
        return nullptr;
    }
    r.id_table.resize(sb.no_ids);
    for (size_t k = 0; k < r.id_table.size(); k++) r.id_table[k] = get_le32(raw.data() + 4 * k);

    if (!read_indexed_table(r, sb.fragment_table_start, uint64_t(sb.fragments) * FRAGMENT_ENTRY_SIZE,
                            r.fragment_table)) {
        msg_error("squashfs error: [%s %d]\n", "read_fragment_table_4", 1);
        return nullptr;
    }
    r.fragments = sb.fragments;

    if (!load_table(r, sb.inode_table_start, sb.directory_table_start, r.inode_table, r.inode_map)) {
        msg_error("squashfs error: [%s %d]\n", "uncompress_inode_table", 1);
        return nullptr;
    }
    if (!load_table(r, sb.directory_table_start, table_end(r, sb, sb.directory_table_start),
                    r.directory_table, r.directory_map)) {
        msg_error("squashfs error: [%s %d]\n", "uncompress_directory_table", 1);
        return nullptr;
    }
    if (sb.xattr_id_table_start != INVALID_BLK && !load_xattr_tables(r, sb)) {
        msg_error("squashfs error: [%s %d]\n", "read_xattrs_4", 1);
        return nullptr;
    }
    r.info->super4.xattr_id_table_start = INVALID_BLK;

    if (sb.flags & COMP_OPT) {
        r.info->buffer.assign(METADATA_SIZE, 0);
        std::vector<uint8_t> block(METADATA_SIZE);
        int n = read_block(r, SUPER_SIZE, nullptr, block.data());
        if (n > 0) {
            std::memcpy(r.info->buffer.data(), block.data(), size_t(n));
            r.info->comp_options.assign(block.begin(), block.begin() + n);
        }
    }

    return open_root(r, sb.root_inode, read_inode_4, init_fail);
}

}  // namespace romforge
