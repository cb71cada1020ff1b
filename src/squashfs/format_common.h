// The on-media constants that squashfs 4.0 (format4.h) and 3.x (sq3_format.h) share: metadata
// and data block size words, the check marker byte, the fragment entry, the limits of blocks,
// directory headers and names, the superblock flag bits both have and the inode type codes 1..9.
// Each version's header brings these in and adds its own. Do not change any constant here: they
// are stored on media.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romforge::sqfs {

constexpr uint32_t METADATA_SIZE = 8192;
constexpr uint16_t COMPRESSED_BIT = 1u << 15;
// With the check flag a metadata block's length word is followed by this marker byte.
constexpr uint8_t MARKER_BYTE = 0xFF;
constexpr uint32_t COMPRESSED_BIT_BLOCK = 1u << 24;
constexpr uint32_t INVALID_FRAG = 0xFFFFFFFF;
constexpr uint64_t INVALID_BLK = ~uint64_t(0);
constexpr size_t FRAGMENT_ENTRY_SIZE = 16;
constexpr uint32_t MIN_BLOCK_SIZE = 4096;
constexpr uint32_t MAX_BLOCK_SIZE = 1048576;
constexpr unsigned MAX_DIR_HEADER_ENTRIES = 256;
constexpr unsigned MAX_NAME = 256;

// Superblock flag bits of both versions.
constexpr uint16_t NOI = 0x1, NOD = 0x2, CHECK = 0x4, NOF = 0x8, NO_FRAG = 0x10, ALWAYS_FRAG = 0x20,
                   DUPLICATE = 0x40, EXPORT = 0x80;

// Inode type codes; 4.0 has further long types after LREG_TYPE.
enum : int {
    DIR_TYPE = 1,
    FILE_TYPE,
    SYMLINK_TYPE,
    BLKDEV_TYPE,
    CHRDEV_TYPE,
    FIFO_TYPE,
    SOCKET_TYPE,
    LDIR_TYPE,
    LREG_TYPE
};

}  // namespace romforge::sqfs
