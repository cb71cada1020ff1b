// The squashfs 3.x reader (3.1 layout, LZMA-variant magic): superblock, owner tables, fragment
// table, the inode and directory tables (decompressed whole, with block maps from image
// positions to table offsets), inodes, directory listings and data blocks, for the shared tree
// scan of reader.h. Blocks are zlib streams or LZMA blocks (sq3_lzma.h).
//
// Everything taken from the image is checked against the image or the table it indexes before
// it is used; where a failure ends the process, it does so only after such a check.
//
// Threads: read_data_block runs on several threads at once during the content load; each call
// borrows a decompression state of its own from the pool in the reader's version state.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/message.h"
#include "squashfs/reader.h"
#include "squashfs/sq3_format.h"
#include "squashfs/sq3_lzma.h"

namespace romforge {

using namespace sqfs3;

namespace {

// Per-load state of the 3.x reader, kept in squashfs_reader::version_state.
struct sq3_reader_state {
    super_block sb;
    struct sqlzma_un un;  // metadata blocks (caller's thread only)
    std::vector<uint32_t> uid_table, guid_table;
    std::mutex pool_mutex;
    std::vector<std::unique_ptr<struct sqlzma_un>> pool;  // data-block states, free ones
    ~sq3_reader_state() {
        sqlzma_fin(&un);
        for (auto& u : pool) sqlzma_fin(u.get());
    }
};

sq3_reader_state& state_of(const squashfs_reader& r) {
    return *static_cast<sq3_reader_state*>(r.version_state);
}

// A decompression state for one data block, returned to the pool afterwards.
struct borrowed_un {
    sq3_reader_state& st;
    std::unique_ptr<struct sqlzma_un> un;
    explicit borrowed_un(sq3_reader_state& s) : st(s) {
        {
            std::lock_guard<std::mutex> lock(st.pool_mutex);
            if (!st.pool.empty()) {
                un = std::move(st.pool.back());
                st.pool.pop_back();
            }
        }
        if (!un) {
            un = std::make_unique<struct sqlzma_un>();
            if (sqlzma_init(un.get(), 1, 0) != 0) un.reset();
        }
    }
    ~borrowed_un() {
        if (!un) return;
        std::lock_guard<std::mutex> lock(st.pool_mutex);
        st.pool.push_back(std::move(un));
    }
};

// Positioned read of image bytes: the 3.x read failure when they are not all in the image.
bool image_span(const squashfs_reader& r, uint64_t pos, uint64_t len, std::string* msgs = nullptr) {
    if (pos <= r.size && len <= r.size - pos) return true;
    char line[160];
    std::snprintf(line, sizeof line, "squashfs error: Read on destination failed because %s\n",
                  std::strerror(EIO));
    if (msgs)
        msgs->append(line);
    else
        msg_error("%s", line);
    return false;
}

// Reads the metadata block at `start` into `block` (capacity 8192): the length produced or -1.
// `next` receives the position after the block.
int read_block(const squashfs_reader& r, uint64_t start, uint64_t* next, uint8_t* block) {
    sq3_reader_state& st = state_of(r);
    if (!image_span(r, start, 2)) return -1;
    uint16_t word = get_le16(r.image + start);
    bool uncompressed = word & COMPRESSED_BIT;
    uint32_t len = word & 0x7FFF;
    if (len == 0) len = 32768;
    uint64_t data = start + 2 + ((st.sb.flags & CHECK) ? 1 : 0);
    if (!image_span(r, data, len)) return -1;
    int produced;
    if (uncompressed) {
        // A stored block larger than a metadata block cannot be one.
        if (len > METADATA_SIZE) return -1;
        std::memcpy(block, r.image + data, len);
        produced = int(len);
    } else {
        produced = sqlzma_un(&st.un, sized_buf{len, const_cast<uint8_t*>(r.image + data)},
                             sized_buf{METADATA_SIZE, block});
        if (produced < 0) return -1;
    }
    if (next) *next = data + len;
    return produced;
}

// Decompresses the metadata blocks from `start` up to `end` into one table, recording where each
// block's content begins. Failures end the process with the table's message.
void load_table(const squashfs_reader& r, uint64_t start, uint64_t end, std::vector<uint8_t>& table,
                std::unordered_map<uint64_t, uint32_t>& map, const char* name) {
    uint8_t block[METADATA_SIZE];
    uint64_t pos = start;
    while (pos < end) {
        uint64_t next = 0;
        int n = read_block(r, pos, &next, block);
        if (n < 0 || next > end) {
            msg_error("squashfs error aborting: %s: failed to read block\n", name);
            fatal(1);
        }
        if (table.size() + size_t(n) > 0xFFFFFFFFu) {
            msg_error("squashfs error aborting: %s: out of memory in realloc\n", name);
            fatal(1);
        }
        try {
            map.emplace(pos, uint32_t(table.size()));
            table.insert(table.end(), block, block + n);
        } catch (const std::bad_alloc&) {
            msg_error("squashfs error aborting: %s: out of memory in realloc\n", name);
            fatal(1);
        }
        pos = next;
    }
}

uint16_t type_bits(int type) {
    static const uint16_t bits[] = {SQFS_IFDIR, SQFS_IFREG,  SQFS_IFLNK, SQFS_IFBLK, SQFS_IFCHR,
                                    SQFS_IFIFO, SQFS_IFSOCK, SQFS_IFDIR, SQFS_IFREG};
    return type >= 1 && type <= 9 ? bits[type - 1] : 0;
}

bool inode_fail(int site) {
    msg_error("squashfs error: [%s %d]\n", "read_inode", site);
    return false;
}

bool read_inode_3(squashfs_reader& r, uint32_t start_block, uint32_t offset, inode& in) {
    sq3_reader_state& st = state_of(r);
    uint32_t base;
    if (!lookup_entry(r.inode_map, r.inode_table_start + start_block, base)) return false;
    if (uint64_t(base) + offset > r.inode_table.size()) return false;
    ByteReader br(r.inode_table.data(), r.inode_table.size());
    br.seek(size_t(base) + offset);
    in = inode();
    uint16_t w = br.le16();
    uint8_t uid_idx = br.u8(), gid_idx = br.u8();
    in.time = br.le32();
    in.inode_number = br.le32();
    if (!br.ok()) return inode_fail(1);
    in.type = w & 0xF;
    uint16_t bits = type_bits(in.type);
    if (!bits) {
        msg_error("squashfs error: Unknown inode type %d in read_inode!\n", in.type);
        return false;
    }
    // Owner and group indexes must lie inside their tables; 255 as group means "the owner's".
    if (uid_idx >= st.uid_table.size()) return inode_fail(2);
    in.uid = st.uid_table[uid_idx];
    if (gid_idx == GUID_SAME_AS_UID)
        in.gid = in.uid;
    else if (gid_idx < st.guid_table.size())
        in.gid = st.guid_table[gid_idx];
    else
        return inode_fail(3);
    in.mode = uint32_t(w >> 4) | bits;
    switch (in.type) {
        case DIR_TYPE: {
            in.nlink = br.le32();
            uint32_t packed = br.le32();
            in.data = packed & 0x7FFFF;
            in.offset = packed >> 19;
            in.start = br.le32();
            br.le32();  // parent inode
            break;
        }
        case LDIR_TYPE: {
            in.nlink = br.le32();
            uint64_t packed = 0;
            for (int k = 0; k < 5; k++) packed |= uint64_t(br.u8()) << (8 * k);
            in.data = int64_t(packed & 0x7FFFFFF);
            in.offset = uint32_t(packed >> 27) & 0x1FFF;
            in.start = br.le32();
            br.le16();  // index count: the index only speeds up lookups by name
            br.le32();  // parent inode
            break;
        }
        case FILE_TYPE:
        case LREG_TYPE: {
            uint64_t start, size;
            if (in.type == FILE_TYPE) {
                start = br.le64();
                in.fragment = br.le32();
                in.offset = br.le32();
                size = br.le32();
            } else {
                in.nlink = br.le32();
                start = br.le64();
                in.fragment = br.le32();
                in.offset = br.le32();
                size = br.le64();
            }
            if (!br.ok()) return inode_fail(4);
            if (start > r.size || size > INT64_MAX) return inode_fail(5);
            in.start = int64_t(start);
            if (!take_block_list(r, in, size, br)) return inode_fail(6);
            break;
        }
        case SYMLINK_TYPE: {
            in.nlink = br.le32();
            uint32_t len = br.le16();
            const uint8_t* target = br.span(len);
            if (!target) return inode_fail(7);
            try {
                in.symlink.assign(reinterpret_cast<const char*>(target), len);
            } catch (const std::bad_alloc&) {
                msg_error("squashfs error aborting: read_inode: failed to malloc symlink data\n");
                fatal(1);
            }
            in.data = len;
            break;
        }
        case BLKDEV_TYPE:
        case CHRDEV_TYPE:
            in.nlink = br.le32();
            in.data = br.le16();
            break;
        default:  // fifos and sockets
            in.nlink = br.le32();
            in.data = 0;
            break;
    }
    if (!br.ok()) return inode_fail(8);
    return true;
}

bool opendir_fail(int site) {
    msg_error("squashfs error: [%s %d]\n", "squashfs_opendir", site);
    return false;
}

// A run's header holds one less than its entry count in a byte.
bool listing_header_3(ByteReader& br, uint32_t& entries, uint32_t& start_block) {
    entries = uint32_t(br.u8()) + 1;
    start_block = br.le32();
    br.le32();  // base inode number
    return br.ok();
}

int listing_entry_3(ByteReader& br, undir_ent& e) {
    uint16_t ew = br.le16();
    uint32_t name_len = uint32_t(br.u8()) + 1;
    br.le16();  // inode number difference
    const uint8_t* name = br.span(name_len);
    if (!name) return 7;
    e.offset = ew & 0x1FFF;
    e.type = ew >> 13;
    if (e.type < DIR_TYPE || e.type > SOCKET_TYPE) return 8;
    e.name.assign(reinterpret_cast<const char*>(name), name_len);
    // Names become path components on the host when dumped: a name that is empty, holds a
    // "/" or a NUL, or is "." or "..", could reach outside the node's directory.
    if (e.name.empty() || e.name.find('/') != std::string::npos || e.name.find('\0') != std::string::npos ||
        e.name == "." || e.name == "..")
        return 9;
    return 0;
}

const listing_layout listing3 = {listing_header_3, listing_entry_3};

bool squashfs_opendir_3(squashfs_reader& r, uint32_t block_start, uint32_t offset, inode& i, dir& d) {
    if (int site = read_listing(r, read_inode_3, listing3, block_start, offset, i, d))
        return opendir_fail(site);
    return true;
}

int read_data_block_3(const squashfs_reader& r, uint64_t start, uint32_t size, uint8_t* block,
                      std::string& msgs) {
    uint32_t len = size & ~COMPRESSED_BIT_BLOCK;
    bool uncompressed = size & COMPRESSED_BIT_BLOCK;
    if (len > r.block_size) {
        append_msg(msgs, "squashfs error: [%s %d]\n", "read_data_block", 1);
        return -1;
    }
    if (!image_span(r, start, len, &msgs)) return -1;
    if (uncompressed) {
        std::memcpy(block, r.image + start, len);
        return int(len);
    }
    borrowed_un un(state_of(r));
    if (!un.un) {
        append_msg(msgs, "squashfs error: [%s %d]\n", "read_data_block", 2);
        return -1;
    }
    return sqlzma_un(un.un.get(), sized_buf{len, const_cast<uint8_t*>(r.image + start)},
                     sized_buf{r.block_size, block}, &msgs);
}

const squashfs_operations ops3 = {"squashfs_dir_scan_3", read_inode_3,  squashfs_opendir_3,
                                  read_block_list,       read_fragment, read_data_block_3};

// End of the directory table: the nearest table (or first block of an indexed table) placed after
// its start, so a listing can never be decoded out of another table's bytes.
uint64_t table_end(const squashfs_reader& r, const super_block& sb, uint64_t start) {
    table_bound t(r, sb.bytes_used, start);
    t.consider_index(sb.fragment_table_start, sb.fragments, FRAGMENT_ENTRY_SIZE);
    t.consider_index(sb.lookup_table_start, sb.inodes, 8);
    if (sb.no_uids) t.consider(sb.uid_start);
    if (sb.no_guids) t.consider(sb.guid_start);
    return t.end;
}

// Owner tables: `count` 32-bit ids stored uncompressed at `pos`.
void read_ids(const squashfs_reader& r, uint64_t pos, uint32_t count, std::vector<uint32_t>& out) {
    if (count && !(pos <= r.size && uint64_t(count) * 4 <= r.size - pos)) {
        msg_error("squashfs error aborting: read_uids_guids: failed to read uid/gid table\n");
        fatal(1);
    }
    try {
        out.resize(count);
    } catch (const std::bad_alloc&) {
        msg_error("squashfs error aborting: read_uids_guids: failed to allocate uid/gid table\n");
        fatal(1);
    }
    for (uint32_t k = 0; k < count; k++) out[k] = get_le32(r.image + pos + 4 * k);
}

// Fragment table: `fragments` 16-byte entries in metadata blocks listed by the index at
// `fragment_table_start`.
bool read_fragment_table(squashfs_reader& r, const super_block& sb) {
    uint64_t bytes = uint64_t(sb.fragments) * FRAGMENT_ENTRY_SIZE;
    r.fragment_table.clear();
    r.fragments = 0;
    if (bytes == 0) return true;
    uint64_t blocks = (bytes + METADATA_SIZE - 1) / METADATA_SIZE;
    // Each block of entries takes at least 3 stored bytes, so the count is bounded by the image.
    if (sb.fragment_table_start > r.size || (r.size - sb.fragment_table_start) / 8 < blocks) return false;
    uint8_t block[METADATA_SIZE];
    for (uint64_t i = 0; i < blocks; i++) {
        uint64_t pos = get_le64(r.image + sb.fragment_table_start + 8 * i);
        int n = read_block(r, pos, nullptr, block);
        uint64_t want = i + 1 < blocks ? METADATA_SIZE : bytes - i * METADATA_SIZE;
        if (n < 0 || uint64_t(n) < want) return false;
        r.fragment_table.insert(r.fragment_table.end(), block, block + want);
    }
    r.fragments = sb.fragments;
    return true;
}

}  // namespace

squashfs_entry* squashfs_init_memory_3(squashfs_reader& r) {
    if (r.size < SUPER_SIZE) return nullptr;
    super_block sb;
    decode_super(r.image, sb);
    if (sb.s_magic != MAGIC) return nullptr;
    if (sb.s_major != 3 || sb.s_minor > 1) {
        msg_error("squashfs error: Filesystem on %s is (%d:%d), ", r.info->imagefile.c_str(), sb.s_major,
                  sb.s_minor);
        msg_error("squashfs error: which is a later filesystem version than I support!\n");
        return nullptr;
    }
    auto* st = new (std::nothrow) sq3_reader_state;
    if (!st) {
        msg_error("squashfs error aborting: failed to allocate data\n");
        fatal(1);
    }
    r.version_state = st;
    st->sb = sb;
    r.ops = &ops3;
    std::memcpy(r.info->super3.data(), r.image, SUPER_SIZE);
    if (sqlzma_init(&st->un, 1, 0) != 0) {
        msg_error("sqlzma_init failed");
        fatal(1);
    }
    // Block sizes are powers of two from 4 KiB to 1 MiB, and block_log must agree; anything else
    // would make the scratch and content sizes meaningless.
    if (take_geometry(r, sb.block_size, sb.block_log, sb.flags, sb.inode_table_start,
                      sb.directory_table_start))
        return nullptr;

    read_ids(r, sb.uid_start, sb.no_uids, st->uid_table);
    read_ids(r, sb.guid_start, sb.no_guids, st->guid_table);
    if (!read_fragment_table(r, sb)) {
        msg_error("squashfs error: [%s %d]\n", "read_fragment_table", 1);
        return nullptr;
    }
    load_table(r, sb.inode_table_start, sb.directory_table_start, r.inode_table, r.inode_map,
               "uncompress_inode_table");
    load_table(r, sb.directory_table_start, table_end(r, sb, sb.directory_table_start), r.directory_table,
               r.directory_map, "uncompress_directory_table");

    return open_root(r, sb.root_inode, read_inode_3, [](int) -> squashfs_entry* { return nullptr; });
}

void squashfs_release_3(squashfs_reader& r) {
    delete static_cast<sq3_reader_state*>(r.version_state);
    r.version_state = nullptr;
}

}  // namespace romforge
