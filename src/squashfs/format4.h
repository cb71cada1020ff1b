// On-media layout of squashfs 4.0 (little-endian). Every field is read and written with the
// explicit helpers of common/bytes.h. Do not change any constant here: they are stored on media.
//
// Superblock, 96 bytes at byte 0:
//   0 u32 s_magic 0x73717368 ("hsqs")    4 u32 inodes          8 u32 mkfs_time
//  12 u32 block_size                     16 u32 fragments      20 u16 compression
//  22 u16 block_log                      24 u16 flags          26 u16 no_ids
//  28 u16 s_major (4)                    30 u16 s_minor (0)    32 u64 root_inode
//  40 u64 bytes_used                     48 u64 id_table_start 56 u64 xattr_id_table_start
//  64 u64 inode_table_start              72 u64 directory_table_start
//  80 u64 fragment_table_start           88 u64 lookup_table_start
//
// Metadata block: u16 length word (bit 15: stored uncompressed; low 15 bits: stored length),
// then the stored bytes (8192 bytes at most once decompressed). A reference to a place in a
// metadata table is (block position relative to the table start) << 16 | offset in the block.
//
// Data block size word (block lists, fragment entries): bit 24 set = stored uncompressed, the
// rest is the stored length; 0 is a hole (a block of zero bytes).
//
// Inode base header, 16 bytes: u16 type, u16 permissions, u16 uid index, u16 gid index,
// u32 mtime, u32 inode_number. Then by type:
//   1 dir      u32 start_block, u32 nlink, u16 file_size, u16 offset, u32 parent_inode
//   2 file     u32 start_block, u32 fragment, u32 offset, u32 file_size, u32 block_list[]
//   3 symlink  u32 nlink, u32 symlink_size, target bytes
//   4/5 dev    u32 nlink, u32 rdev
//   6/7 ipc    u32 nlink
//   8 ldir     u32 nlink, u32 file_size, u32 start_block, u32 parent_inode, u16 i_count,
//              u16 offset, u32 xattr, then i_count index entries
//              (u32 index, u32 start_block, u32 size, name of size + 1 bytes)
//   9 lreg     u64 start_block, u64 file_size, u64 sparse, u32 nlink, u32 fragment, u32 offset,
//              u32 xattr, u32 block_list[]
//  10 lsymlink as 3, then u32 xattr     11/12 ldev as 4/5, then u32 xattr
//  13/14 lipc  u32 nlink, u32 xattr
// A file's block list has size / block_size entries (rounded up when it has no fragment).
//
// Directory listing: headers u32 count - 1, u32 start_block (inode block relative to the inode
// table), u32 inode_number, followed by count entries u16 offset, s16 inode_number delta,
// u16 type, u16 name size - 1, name. A directory's file_size is its listing length + 3.
//
// Fragment entry, 16 bytes: u64 start_block, u32 size word, u32 unused.
// Fragment, export and id tables: metadata blocks of entries, then an index of u64 block
// positions (one per 8192 bytes of entries) at the position the superblock names.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "squashfs/format_common.h"
#include "squashfs/squashfs.h"

namespace romforge::sqfs4 {

using namespace sqfs;

constexpr uint32_t MAGIC = 0x73717368;
constexpr uint32_t MAGIC_LZMA_VARIANT = 0x71736873;  // "shsq", the 3.x LZMA variant
constexpr size_t SUPER_SIZE = 96;
constexpr uint32_t INVALID_XATTR = 0xFFFFFFFF;

// Superblock flag bits of 4.0 only.
constexpr uint16_t NOX = 0x100, NO_XATTR = 0x200, COMP_OPT = 0x400;

// Long inode type codes of 4.0 only.
enum : int { LSYMLINK_TYPE = LREG_TYPE + 1, LBLKDEV_TYPE, LCHRDEV_TYPE, LFIFO_TYPE, LSOCKET_TYPE };

inline void decode_super(const uint8_t* p, squashfs_super_block_4& s) {
    s.s_magic = get_le32(p);
    s.inodes = get_le32(p + 4);
    s.mkfs_time = get_le32(p + 8);
    s.block_size = get_le32(p + 12);
    s.fragments = get_le32(p + 16);
    s.compression = get_le16(p + 20);
    s.block_log = get_le16(p + 22);
    s.flags = get_le16(p + 24);
    s.no_ids = get_le16(p + 26);
    s.s_major = get_le16(p + 28);
    s.s_minor = get_le16(p + 30);
    s.root_inode = get_le64(p + 32);
    s.bytes_used = get_le64(p + 40);
    s.id_table_start = get_le64(p + 48);
    s.xattr_id_table_start = get_le64(p + 56);
    s.inode_table_start = get_le64(p + 64);
    s.directory_table_start = get_le64(p + 72);
    s.fragment_table_start = get_le64(p + 80);
    s.lookup_table_start = get_le64(p + 88);
}

inline void encode_super(uint8_t* p, const squashfs_super_block_4& s) {
    put_le32(p, s.s_magic);
    put_le32(p + 4, s.inodes);
    put_le32(p + 8, s.mkfs_time);
    put_le32(p + 12, s.block_size);
    put_le32(p + 16, s.fragments);
    put_le16(p + 20, s.compression);
    put_le16(p + 22, s.block_log);
    put_le16(p + 24, s.flags);
    put_le16(p + 26, s.no_ids);
    put_le16(p + 28, s.s_major);
    put_le16(p + 30, s.s_minor);
    put_le64(p + 32, s.root_inode);
    put_le64(p + 40, s.bytes_used);
    put_le64(p + 48, s.id_table_start);
    put_le64(p + 56, s.xattr_id_table_start);
    put_le64(p + 64, s.inode_table_start);
    put_le64(p + 72, s.directory_table_start);
    put_le64(p + 80, s.fragment_table_start);
    put_le64(p + 88, s.lookup_table_start);
}

// Type bits of st_mode by inode type code (1..14); 0 for an unknown code.
inline uint16_t type_bits(int type) {
    static const uint16_t bits[] = {SQFS_IFDIR, SQFS_IFREG, SQFS_IFLNK, SQFS_IFBLK,
                                    SQFS_IFCHR, SQFS_IFIFO, SQFS_IFSOCK};
    if (type < 1 || type > 14) return 0;
    return bits[(type - 1) % 7];
}

}  // namespace romforge::sqfs4
