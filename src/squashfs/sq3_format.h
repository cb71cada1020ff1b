// On-disk layout of squashfs 3.x images (3.1 layout, little-endian, LZMA-variant magic "shsq"),
// shared by the 3.x reader and writer. Records are decoded and encoded field by field; the bit
// fields of the format are packed little-endian (first field in the lowest bits).
// Do not change the constants or offsets: they are stored on media.
//
// Superblock, 119 bytes:
//   | off | size | field                      | off | size | field                    |
//   |   0 |  4   | s_magic 0x71736873 "shsq"  |  39 |  4   | mkfs_time                |
//   |   4 |  4   | inodes                     |  43 |  8   | root_inode (block<<16|off)|
//   |   8 |  4   | bytes_used_2 (legacy)      |  51 |  4   | block_size               |
//   |  12 |  4   | uid_start_2 (legacy)       |  55 |  4   | fragments                |
//   |  16 |  4   | guid_start_2 (legacy)      |  59 |  4   | fragment_table_start_2   |
//   |  20 |  4   | inode_table_start_2        |  63 |  8   | bytes_used               |
//   |  24 |  4   | directory_table_start_2    |  71 |  8   | uid_start                |
//   |  28 |  2   | s_major (3)                |  79 |  8   | guid_start               |
//   |  30 |  2   | s_minor (0 or 1)           |  87 |  8   | inode_table_start        |
//   |  32 |  2   | block_size_1 (legacy)      |  95 |  8   | directory_table_start    |
//   |  34 |  2   | block_log                  | 103 |  8   | fragment_table_start     |
//   |  36 |  1   | flags                      | 111 |  8   | lookup_table_start       |
//   |  37 |  1   | no_uids                    |     |      |                          |
//   |  38 |  1   | no_guids                   |     |      |                          |
//
// Inodes: a 12-byte base header — le16 (type:4 | mode:12 << 4), u8 uid index, u8 guid index
// (255: same as the owner), le32 mtime, le32 inode_number — then by type:
//   1 dir      nlink le32, le32 (file_size:19 | offset:13 << 19), start_block le32, parent le32
//   8 ldir     nlink le32, 40 bits (file_size:27 | offset:13 << 27), start_block le32,
//              i_count le16, parent le32, then i_count index entries
//              (index le32, start_block le32, size u8, name[size + 1])
//   2 file     start_block le64, fragment le32, offset le32, file_size le32, block list (le32 each)
//   9 lfile    nlink le32, start_block le64, fragment le32, offset le32, file_size le64, block list
//   3 symlink  nlink le32, symlink_size le16, target bytes
//   4/5 dev    nlink le32, rdev le16
//   6/7 ipc    nlink le32
// Directory listing: 9-byte headers u8 (count - 1), le32 start_block, le32 inode_number, each
// followed by count entries: le16 (offset:13 | type:3 << 13), u8 size (name length - 1),
// le16 signed inode-number difference, name. A directory's file_size is its listing + 3.
// Metadata blocks: le16 length word (bit 15: stored uncompressed), the marker byte 0xFF when the
// check-data flag is set, then the stored bytes (at most 8192 once decompressed).
// Fragment entry, 16 bytes: start_block le64, size le32 (bit 24: uncompressed), unused le32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "squashfs/format_common.h"

namespace romforge::sqfs3 {

using namespace sqfs;

constexpr uint32_t MAGIC = 0x71736873;  // "shsq"
constexpr size_t SUPER_SIZE = 119;
constexpr uint8_t GUID_SAME_AS_UID = 255;
constexpr size_t BASE_INODE_SIZE = 12;
constexpr size_t DIR_HEADER_SIZE = 9;
constexpr size_t DIR_ENTRY_SIZE = 5;
constexpr size_t DIR_INODE_SIZE = 28;
constexpr size_t LDIR_INODE_SIZE = 31;
constexpr size_t DIR_INDEX_SIZE = 9;
constexpr size_t REG_INODE_SIZE = 32;
constexpr size_t LREG_INODE_SIZE = 40;

struct super_block {
    uint32_t s_magic = 0;
    uint32_t inodes = 0;
    uint32_t bytes_used_2 = 0, uid_start_2 = 0, guid_start_2 = 0, inode_table_start_2 = 0,
             directory_table_start_2 = 0;
    uint16_t s_major = 0, s_minor = 0, block_size_1 = 0, block_log = 0;
    uint8_t flags = 0, no_uids = 0, no_guids = 0;
    uint32_t mkfs_time = 0;
    uint64_t root_inode = 0;
    uint32_t block_size = 0, fragments = 0, fragment_table_start_2 = 0;
    uint64_t bytes_used = 0, uid_start = 0, guid_start = 0, inode_table_start = 0, directory_table_start = 0,
             fragment_table_start = 0, lookup_table_start = 0;
};

inline void decode_super(const uint8_t* p, super_block& s) {
    s.s_magic = get_le32(p);
    s.inodes = get_le32(p + 4);
    s.bytes_used_2 = get_le32(p + 8);
    s.uid_start_2 = get_le32(p + 12);
    s.guid_start_2 = get_le32(p + 16);
    s.inode_table_start_2 = get_le32(p + 20);
    s.directory_table_start_2 = get_le32(p + 24);
    s.s_major = get_le16(p + 28);
    s.s_minor = get_le16(p + 30);
    s.block_size_1 = get_le16(p + 32);
    s.block_log = get_le16(p + 34);
    s.flags = p[36];
    s.no_uids = p[37];
    s.no_guids = p[38];
    s.mkfs_time = get_le32(p + 39);
    s.root_inode = get_le64(p + 43);
    s.block_size = get_le32(p + 51);
    s.fragments = get_le32(p + 55);
    s.fragment_table_start_2 = get_le32(p + 59);
    s.bytes_used = get_le64(p + 63);
    s.uid_start = get_le64(p + 71);
    s.guid_start = get_le64(p + 79);
    s.inode_table_start = get_le64(p + 87);
    s.directory_table_start = get_le64(p + 95);
    s.fragment_table_start = get_le64(p + 103);
    s.lookup_table_start = get_le64(p + 111);
}

inline void encode_super(uint8_t* p, const super_block& s) {
    put_le32(p, s.s_magic);
    put_le32(p + 4, s.inodes);
    put_le32(p + 8, s.bytes_used_2);
    put_le32(p + 12, s.uid_start_2);
    put_le32(p + 16, s.guid_start_2);
    put_le32(p + 20, s.inode_table_start_2);
    put_le32(p + 24, s.directory_table_start_2);
    put_le16(p + 28, s.s_major);
    put_le16(p + 30, s.s_minor);
    put_le16(p + 32, s.block_size_1);
    put_le16(p + 34, s.block_log);
    p[36] = s.flags;
    p[37] = s.no_uids;
    p[38] = s.no_guids;
    put_le32(p + 39, s.mkfs_time);
    put_le64(p + 43, s.root_inode);
    put_le32(p + 51, s.block_size);
    put_le32(p + 55, s.fragments);
    put_le32(p + 59, s.fragment_table_start_2);
    put_le64(p + 63, s.bytes_used);
    put_le64(p + 71, s.uid_start);
    put_le64(p + 79, s.guid_start);
    put_le64(p + 87, s.inode_table_start);
    put_le64(p + 95, s.directory_table_start);
    put_le64(p + 103, s.fragment_table_start);
    put_le64(p + 111, s.lookup_table_start);
}

}  // namespace romforge::sqfs3
