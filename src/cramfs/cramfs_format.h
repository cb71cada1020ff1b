// The cramfs image format as romforge writes and reads it: the version 2 layout of the Linux
// compressed ROM filesystem, 4096-byte pages each compressed as its own zlib stream, sorted
// directories, a CRC-32 over the whole image. Every multi-byte field is little-endian. This header
// is the one place the layout is written down; the reader and the writer encode and decode
// through the functions below, never by copying structs. Stateless; usable from any thread.
//
// Do not change the constants or the layouts: they are stored on media.
//
// Image:  superblock at 0 (or at 512, reader only) | directory listings from 76 | file data |
//         zero padding to a multiple of 4096 (that length is the superblock's `size`).
//
// Superblock (76 bytes):
//   off size field          value written
//     0    4 magic          0x28CD3D45
//     4    4 size           image length, multiple of 4096
//     8    4 flags          0x00000003 (fsid version 2 | sorted directories)
//    12    4 future         0
//    16   16 signature      "Compressed ROMFS" (no terminator)
//    32    4 fsid.crc       CRC-32 of bytes [0, size) with this field taken as 0
//    36    4 fsid.edition   0
//    40    4 fsid.blocks    data pages written
//    44    4 fsid.files     inodes: the root plus one per directory entry
//    48   16 name           "Compressed" + six zero bytes
//    64   12 root           root inode (namelen 0, offset 76)
//
// Inode (12 bytes, three 32-bit words):
//   word 0: bits 0-15 mode, bits 16-31 uid (low 16 bits of the owner)
//   word 1: bits 0-23 size (file length, listing length or device number), bits 24-31 gid
//   word 2: bits 0-5 namelen (stored name length / 4), bits 6-31 offset (byte offset / 4)
//
// Directory listing: for each child in sorted order, its inode followed by its name padded with
// zero bytes to a multiple of 4 (no terminator unless the padding supplies one). An empty
// directory has size 0 and offset 0.
//
// Regular file (and symbolic link target) data: `offset` points at a table of
// n = (size - 1) / 4096 + 1 words; word i is the image offset just past page i's compressed
// bytes. Page 0 starts right after the table, page i at word i - 1. A compressed length of 0 is
// a page of 4096 zero bytes. After the last page the position is rounded up to 4 bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace romforge {

constexpr uint32_t CRAMFS_MAGIC = 0x28CD3D45;
constexpr uint32_t CRAMFS_SUPER_SIZE = 76;
constexpr uint32_t CRAMFS_INODE_SIZE = 12;
constexpr uint32_t CRAMFS_ALT_SUPER_OFFSET = 512;  // images padded with a boot sector
constexpr uint32_t CRAMFS_FLAGS_WRITTEN = 0x00000003;
constexpr uint32_t CRAMFS_FLAG_SHIFTED_ROOT_OFFSET = 0x00000400;
constexpr uint32_t CRAMFS_SUPPORTED_FLAGS = 0x000000FF;
constexpr uint32_t blksize = 4096;                     // page size of file data
constexpr uint32_t CRAMFS_MAX_COMPRESSED_PAGE = 8192;  // twice the page size
constexpr uint32_t CRAMFS_MAX_INPUT_NAMELEN = 255;
constexpr uint32_t CRAMFS_MAX_NAMELEN = 252;          // 63 units of 4 bytes
constexpr uint32_t CRAMFS_MAX_FILE_SIZE = 0xFFFFFF;   // 24-bit size field
constexpr uint32_t CRAMFS_OFFSET_LIMIT = 0x10000000;  // 26-bit offset field times 4
constexpr uint32_t CRAMFS_MAX_IMAGE = 0x11003FFB;
constexpr char CRAMFS_SIGNATURE[] = "Compressed ROMFS";
constexpr char CRAMFS_NAME[] = "Compressed";

static_assert(sizeof(CRAMFS_SIGNATURE) - 1 == 16, "the signature fills its 16-byte field");
static_assert(CRAMFS_SUPER_SIZE == 64 + CRAMFS_INODE_SIZE, "the root inode closes the superblock");
static_assert(CRAMFS_MAX_NAMELEN == 63 * 4, "namelen is a 6-bit count of 4-byte units");
static_assert(CRAMFS_OFFSET_LIMIT == (1u << 26) * 4, "offset is a 26-bit count of 4-byte units");

struct cramfs_inode {
    uint32_t mode = 0;     // 16 bits stored
    uint32_t uid = 0;      // 16 bits stored
    uint32_t size = 0;     // 24 bits stored
    uint32_t gid = 0;      // 8 bits stored
    uint32_t namelen = 0;  // 6 bits stored, units of 4 bytes
    uint32_t offset = 0;   // 26 bits stored, units of 4 bytes
};

struct cramfs_info {
    uint32_t crc = 0;
    uint32_t edition = 0;
    uint32_t blocks = 0;
    uint32_t files = 0;
};

struct cramfs_super {
    uint32_t magic = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t future = 0;
    uint8_t signature[16] = {};
    cramfs_info fsid;
    uint8_t name[16] = {};
    cramfs_inode root;
};

inline void cramfs_encode_inode(uint8_t* p, const cramfs_inode& i) {
    put_le32(p, (i.mode & 0xFFFF) | ((i.uid & 0xFFFF) << 16));
    put_le32(p + 4, (i.size & 0xFFFFFF) | ((i.gid & 0xFF) << 24));
    put_le32(p + 8, (i.namelen & 0x3F) | ((i.offset & 0x3FFFFFF) << 6));
}

inline cramfs_inode cramfs_decode_inode(const uint8_t* p) {
    cramfs_inode i;
    uint32_t w0 = get_le32(p), w1 = get_le32(p + 4), w2 = get_le32(p + 8);
    i.mode = w0 & 0xFFFF;
    i.uid = w0 >> 16;
    i.size = w1 & 0xFFFFFF;
    i.gid = w1 >> 24;
    i.namelen = w2 & 0x3F;
    i.offset = w2 >> 6;
    return i;
}

// Sets only the offset bits of an inode already in place.
inline void cramfs_set_inode_offset(uint8_t* p, uint32_t offset_words) {
    uint32_t w2 = get_le32(p + 8);
    put_le32(p + 8, (w2 & 0x3F) | ((offset_words & 0x3FFFFFF) << 6));
}

inline void cramfs_encode_super(uint8_t* p, const cramfs_super& s) {
    put_le32(p, s.magic);
    put_le32(p + 4, s.size);
    put_le32(p + 8, s.flags);
    put_le32(p + 12, s.future);
    std::memcpy(p + 16, s.signature, 16);
    put_le32(p + 32, s.fsid.crc);
    put_le32(p + 36, s.fsid.edition);
    put_le32(p + 40, s.fsid.blocks);
    put_le32(p + 44, s.fsid.files);
    std::memcpy(p + 48, s.name, 16);
    cramfs_encode_inode(p + 64, s.root);
}

inline cramfs_super cramfs_decode_super(const uint8_t* p) {
    cramfs_super s;
    s.magic = get_le32(p);
    s.size = get_le32(p + 4);
    s.flags = get_le32(p + 8);
    s.future = get_le32(p + 12);
    std::memcpy(s.signature, p + 16, 16);
    s.fsid.crc = get_le32(p + 32);
    s.fsid.edition = get_le32(p + 36);
    s.fsid.blocks = get_le32(p + 40);
    s.fsid.files = get_le32(p + 44);
    std::memcpy(s.name, p + 48, 16);
    s.root = cramfs_decode_inode(p + 64);
    return s;
}

// Pages of a file of `size` bytes (0 for an empty file).
inline uint32_t cramfs_pages(uint32_t size) { return size ? (size - 1) / blksize + 1 : 0; }
inline uint32_t cramfs_padded_namelen(size_t len) { return uint32_t((len + 3) & ~size_t(3)); }

}  // namespace romforge
