// The parts of reading an image that are the same in 4.0 and 3.x (see reader.h).
#include "squashfs/format_common.h"
#include "squashfs/reader.h"

namespace romforge {

using namespace sqfs;

// Only an exact block position matches, and out keeps its old value on a miss.
bool lookup_entry(const std::unordered_map<uint64_t, uint32_t>& map, uint64_t pos, uint32_t& out) {
    auto it = map.find(pos);
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

int take_geometry(squashfs_reader& r, uint32_t block_size, unsigned block_log, uint16_t flags,
                  uint64_t inode_table_start, uint64_t directory_table_start) {
    // x & (x - 1) is zero only for a power of two, and the log must agree: 131072 goes with 17.
    // The range test on block_log comes first because shifting a 32-bit value by 32 or more is
    // undefined.
    if (block_size < MIN_BLOCK_SIZE || block_size > MAX_BLOCK_SIZE || (block_size & (block_size - 1)) ||
        block_log >= 32 || (1u << block_log) != block_size)
        return 2;
    r.block_size = block_size;
    r.flags = flags;
    r.inode_table_start = inode_table_start;
    r.directory_table_start = directory_table_start;
    // The fields are already stored when 3 is returned. The directory table may start right at the
    // end of the image, the inode table may not.
    if (inode_table_start >= r.size || directory_table_start > r.size ||
        inode_table_start > directory_table_start)
        return 3;
    return 0;
}

void table_bound::consider_index(uint64_t index, uint64_t entries, uint64_t entry_size) {
    if (index == INVALID_BLK) return;
    consider(index);
    // Comparing by subtraction avoids wrapping index + 8, and the division does the same for
    // entries * entry_size; entry_size must not be zero.
    if (entries && index <= r.size && r.size - index >= 8 && entries <= UINT64_MAX / entry_size)
        consider(get_le64(r.image + index));
}

bool take_block_list(const squashfs_reader& r, inode& in, uint64_t size, const ByteReader& br) {
    in.data = int64_t(size);
    // br must count from the start of the inode table, since read_block_list uses this position as
    // an offset into it.
    in.block_ptr = br.pos();
    uint64_t blocks;
    // With 131072-byte blocks, a 300000-byte file with a fragment has 2 blocks and a 37856-byte
    // tail; without one it has 3 blocks, the last partly filled.
    if (in.fragment != INVALID_FRAG) {
        in.frag_bytes = uint32_t(size % r.block_size);
        blocks = size / r.block_size;
    } else {
        blocks = (size + r.block_size - 1) / r.block_size;
    }
    // The block list must lie inside the inode table.
    if (blocks > br.remaining() / 4) return false;
    in.blocks = uint32_t(blocks);
    return true;
}

int read_listing(squashfs_reader& r, decltype(squashfs_operations::read_inode) read_inode,
                 const listing_layout& layout, uint32_t block_start, uint32_t offset, inode& i, dir& d) {
    if (!read_inode(r, block_start, offset, i)) return 1;
    if (i.type != DIR_TYPE && i.type != LDIR_TYPE) return 2;
    uint32_t base;
    // The map is keyed by position in the image, so the table start is added; a negative start
    // would wrap in the cast.
    if (i.start < 0 || !lookup_entry(r.directory_map, r.directory_table_start + uint64_t(i.start), base))
        return 3;
    // A size of exactly 3 is an empty directory; less would wrap the subtraction below.
    if (i.data < 3) return 4;
    uint64_t at = uint64_t(base) + i.offset, bytes = uint64_t(i.data) - 3;
    if (at > r.directory_table.size() || r.directory_table.size() - at < bytes) return 5;
    d = dir();
    d.mode = i.mode;
    d.uid = i.uid;
    d.guid = i.gid;
    d.mtime = i.time;
    d.xattr = i.xattr;
    ByteReader br(r.directory_table.data() + size_t(at), size_t(bytes));
    while (br.remaining() > 0) {
        uint32_t entries, start_block;
        if (!layout.header(br, entries, start_block)) return 6;
        for (uint32_t k = 0; k < entries; k++) {
            undir_ent e;
            e.start_block = start_block;
            // The entry decoder's own non-zero code is passed on, leaving the entries read so far
            // in d.
            if (int site = layout.entry(br, e)) return site;
            d.dirs.push_back(std::move(e));
        }
    }
    d.dir_count = uint32_t(d.dirs.size());
    return 0;
}

squashfs_entry* open_root(squashfs_reader& r, uint64_t root_inode,
                          decltype(squashfs_operations::read_inode) read_inode,
                          squashfs_entry* (*fail)(int site)) {
    inode root;
    // Tested before the cast, which would silently drop the high bits. A root_inode of 0x12340056
    // means block 0x1234, offset 0x56.
    if ((root_inode >> 16) > 0xFFFFFFFFu) return fail(5);
    if (!read_inode(r, uint32_t(root_inode >> 16), uint32_t(root_inode & 0xFFFF), root)) return nullptr;
    if (root.type != DIR_TYPE && root.type != LDIR_TYPE) return fail(4);
    r.root_start_block = uint32_t(root_inode >> 16);
    r.root_offset = uint32_t(root_inode & 0xFFFF);
    return squashfs_entry_new(r.info, "/", &root, nullptr);
}

bool read_block_list(squashfs_reader& r, const inode& in, std::vector<uint32_t>& list) {
    // The first test keeps the subtraction from wrapping; on failure list is untouched.
    if (in.block_ptr > r.inode_table.size() || (r.inode_table.size() - in.block_ptr) / 4 < in.blocks)
        return false;
    list.resize(in.blocks);
    const uint8_t* p = r.inode_table.data() + in.block_ptr;
    for (uint32_t k = 0; k < in.blocks; k++) list[k] = get_le32(p + 4 * k);
    return true;
}

bool read_fragment(const squashfs_reader& r, uint32_t fragment, uint64_t& start, uint32_t& size) {
    // The table must already hold r.fragments whole entries, as only the index is checked here.
    if (fragment >= r.fragments) return false;
    const uint8_t* p = r.fragment_table.data() + size_t(fragment) * FRAGMENT_ENTRY_SIZE;
    start = get_le64(p);
    size = get_le32(p + 8);
    return true;
}

}  // namespace romforge
