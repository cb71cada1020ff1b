// Superblock probe of the squashfs family (see probe.h).
#include "squashfs/probe.h"

#include "common/bytes.h"
#include "squashfs/format4.h"
#include "squashfs/sq3_format.h"

namespace romforge {

namespace {

// Reads fields in the byte order the magic revealed. It checks no bounds: squashfs_probe tests the
// length once before making one.
struct field_reader {
    const uint8_t* p;
    bool be;
    uint16_t u16(size_t at) const { return be ? get_be16(p + at) : get_le16(p + at); }
    uint32_t u32(size_t at) const { return be ? get_be32(p + at) : get_le32(p + at); }
    uint64_t u64(size_t at) const { return be ? get_be64(p + at) : get_le64(p + at); }
};

}  // namespace

// Ids index the table directly, so 0 gives its "unknown" row and 7 or more falls past the end.
const char* squashfs_compressor_word(uint32_t id) {
    static const char* const names[] = {"unknown", "gzip", "lzma", "lzo", "xz", "lz4", "zstd"};
    return id < sizeof names / sizeof names[0] ? names[id] : "unknown";
}

// Fields are gathered in a local record and copied to `out` only after the last check, so a false
// result leaves the caller's record untouched.
bool squashfs_probe(const uint8_t* p, size_t avail, squashfs_probe_info& out) {
    if (avail < sqfs3::SUPER_SIZE) return false;
    uint32_t le = get_le32(p), be = get_be32(p);
    squashfs_probe_info i;
    // The magic is read both ways: whichever order matches also settles how every later field is
    // read.
    if (le == sqfs4::MAGIC || le == sqfs3::MAGIC) {
        i.lzma_variant = le == sqfs3::MAGIC;
    } else if (be == sqfs4::MAGIC || be == sqfs3::MAGIC) {
        i.big_endian = true;
        i.lzma_variant = be == sqfs3::MAGIC;
    } else {
        return false;
    }
    field_reader r{p, i.big_endian};
    i.major = r.u16(28);
    i.minor = r.u16(30);
    i.inodes = r.u32(4);
    uint64_t inode_table = 0, dir_table = 0;
    unsigned log = 0;
    // The version fields and inode count sit at the same offsets in both layouts; the rest depends
    // on the version. A variant magic with major 4 fails this test and the next, and is refused.
    if (i.major == 4 && i.minor == 0 && !i.lzma_variant) {
        i.block_size = r.u32(12);
        i.compression = r.u16(20);
        log = r.u16(22);
        i.bytes_used = r.u64(40);
        inode_table = r.u64(64);
        dir_table = r.u64(72);
        if (i.compression < 1 || i.compression > 6 || r.u64(48) >= i.bytes_used) return false;
        if (i.bytes_used < sqfs4::SUPER_SIZE) return false;
    } else if (i.major == 3 && i.minor <= 1) {
        i.block_size = r.u32(51);
        log = r.u16(34);
        i.bytes_used = r.u64(63);
        inode_table = r.u64(87);
        dir_table = r.u64(95);
        if (i.bytes_used < sqfs3::SUPER_SIZE) return false;
    } else {
        return false;
    }
    // The range is tested first, which keeps the shift defined. A logarithm of 17 demands a block
    // size of 131072.
    if (log < 12 || log > 20 || i.block_size != (1u << log)) return false;
    if (i.inodes == 0 || inode_table >= dir_table || dir_table >= i.bytes_used) return false;
    if (i.bytes_used > avail) return false;
    // A 4.0 image that gets here has the ordinary magic, so its major number is enough; plain 3.x
    // is recognised but not marked readable.
    i.readable = !i.big_endian && (i.major == 4 || i.lzma_variant);
    out = i;
    return true;
}

}  // namespace romforge
