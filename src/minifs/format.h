// minifs on-media format: geometry constants, the 12-byte page tags, the 244-byte object header
// and the 12-byte block record header of a file's stored stream. Each record has one encode and
// one decode function working field by field on little-endian bytes; nothing here copies packed
// structs. Stateless; safe from any thread.
//
// Constants marked "stored on media" must not change: images written by earlier builds carry them.
//
// Page (512 bytes):            data bytes 0-499, tag bytes 500-511
//
// Tags (12 bytes):
//   bytes 0-3  (le32)  bits 0-19 chunkId (0 = object header, n = data chunk n)
//                      bits 20-21 serialNumber, bits 22-31 byteCount (0x3FF on header pages)
//   bytes 4-7  (le32)  bits 0-17 objectId (0x3FFFF = never written), bits 18-29 ecc (0xFFF),
//                      bits 30-31 unusedStuff (3)
//   byte 8             pageStatus  (0xFF live, 0x00 deleted; judged by its number of one-bits)
//   byte 9             blockStatus (0xFF good, 0x00 in the first two pages of a retired block)
//   bytes 10-11        padding 0xFF 0xFF
//
// Object header (244 bytes at the start of a header page; bytes 244-499 are 0xFF):
//   0 flag_head (0xFF complete, 'Z' data being rewritten)   1 name[33] (0-terminated, 0-padded)
//   34 pad[2] = 0   36 yst_mode   40 yst_uid   44 yst_gid   48 yst_atime   52 yst_mtime
//   56 yst_ctime    60 objectSize (stored stream length)   64 rawFileSize (content length)
//   68 type   72 parent_obj_id   76 equiv_id   80 alias[160]   240 flag_end   241 pad[3] = 0
//
// Block record of a file's stored stream (12-byte header, then comprSize payload bytes):
//   0 magic (le32, 0xABCD)   4 crc (le32, CRC-32 of the payload as stored)
//   8 comprSize (le16, at most 8192)   10 sizeLow ((comprSize >> 8) ^ (comprSize & 0xFF))
//   11 is_compress (1 zlib stream, 0 plain 8192 bytes)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace romforge {

// Geometry. Stored on media.
constexpr int MINIFS_BLOCK_BYTES = 65536;
constexpr int MINIFS_PAGES_PER_BLOCK = 128;
constexpr int MINIFS_PAGE_BYTES = 512;
constexpr int MINIFS_DATA_BYTES = 500;
constexpr int MINIFS_TAG_BYTES = 12;
static_assert(MINIFS_PAGES_PER_BLOCK * MINIFS_PAGE_BYTES == MINIFS_BLOCK_BYTES);
static_assert(MINIFS_DATA_BYTES + MINIFS_TAG_BYTES == MINIFS_PAGE_BYTES);

// Tag field values. Stored on media.
constexpr uint32_t MINIFS_UNUSED_OBJECT_ID = 0x3FFFF;
constexpr uint32_t MINIFS_MAX_CHUNK_ID = 0xFFFFF;
constexpr uint32_t MINIFS_HEADER_BYTE_COUNT = 0x3FF;
constexpr uint32_t MINIFS_ROOT_ID = 1;

// Object header. Stored on media.
constexpr int MINIFS_HEADER_BYTES = 244;
constexpr int MINIFS_MAX_NAME_LENGTH = 32;
constexpr int MINIFS_NAME_FIELD = 33;
constexpr int MINIFS_ALIAS_FIELD = 160;
constexpr int MINIFS_MAX_ALIAS_LENGTH = 158;
constexpr uint8_t MINIFS_FLAG_COMPLETE = 0xFF;
constexpr uint8_t MINIFS_FLAG_IN_PROGRESS = 'Z';
static_assert(1 + MINIFS_NAME_FIELD + 2 + 11 * 4 + MINIFS_ALIAS_FIELD + 1 + 3 == MINIFS_HEADER_BYTES);
static_assert(MINIFS_HEADER_BYTES <= MINIFS_DATA_BYTES);

// Block records. Stored on media.
constexpr uint32_t MINIFS_BLOCK_MAGIC = 0xABCD;
constexpr int MINIFS_BLOCK_INFO_BYTES = 12;
constexpr uint32_t MINIFS_FILE_BLOCK = 8192;
constexpr uint32_t MINIFS_MAX_FILE_BLOCKS = 1024;
constexpr uint32_t MINIFS_MAX_FILE_SIZE = MINIFS_FILE_BLOCK * MINIFS_MAX_FILE_BLOCKS;  // 8 MiB
constexpr uint32_t MINIFS_MAX_COMPRESSED = MINIFS_FILE_BLOCK - 13;                     // 8179
static_assert(MINIFS_FILE_BLOCK <= 0xFFFF, "comprSize is a 16-bit field");

enum minifs_obj_type {
    MINIFS_OBJECT_TYPE_UNKNOWN = 0,
    MINIFS_OBJECT_TYPE_FILE = 1,
    MINIFS_OBJECT_TYPE_SYMLINK = 2,
    MINIFS_OBJECT_TYPE_DIRECTORY = 3,
    MINIFS_OBJECT_TYPE_HARDLINK = 4,
    MINIFS_OBJECT_TYPE_SPECIAL = 5,
};

struct minifs_PageTags {
    uint32_t chunkId : 20;
    uint32_t serialNumber : 2;
    uint32_t byteCount : 10;
    uint32_t objectId : 18;
    uint32_t ecc : 12;
    uint32_t unusedStuff : 2;
    uint8_t pageStatus;
    uint8_t blockStatus;
    uint16_t padding;
};

// A tags record with every bit set: the starting point of every record written anew.
minifs_PageTags minifs_blank_tags();
void minifs_encode_tags(const minifs_PageTags& t, uint8_t out[MINIFS_TAG_BYTES]);
minifs_PageTags minifs_decode_tags(const uint8_t in[MINIFS_TAG_BYTES]);

struct minifs_ObjectHeader {
    uint8_t flag_head;
    char name[MINIFS_NAME_FIELD];
    uint32_t yst_mode, yst_uid, yst_gid, yst_atime, yst_mtime, yst_ctime;
    uint32_t objectSize;
    uint32_t rawFileSize;
    uint32_t type;
    uint32_t parent_obj_id;
    uint32_t equiv_id;
    char alias[MINIFS_ALIAS_FIELD];
    uint8_t flag_end;
};

void minifs_encode_header(const minifs_ObjectHeader& h, uint8_t out[MINIFS_HEADER_BYTES]);
// Decodes a header page's first 244 bytes. The name and alias are forced to end in a 0 byte
// whatever the page holds, so later code can treat them as C strings.
minifs_ObjectHeader minifs_decode_header(const uint8_t in[MINIFS_HEADER_BYTES]);

struct block_info {
    uint32_t magic;
    uint32_t crc;
    uint16_t comprSize;
    uint8_t sizeLow;
    uint8_t is_compress;
};

inline uint8_t minifs_size_check(uint16_t comprSize) {
    return uint8_t((comprSize >> 8) ^ (comprSize & 0xFF));
}
void minifs_encode_block_info(const block_info& b, uint8_t out[MINIFS_BLOCK_INFO_BYTES]);
block_info minifs_decode_block_info(const uint8_t in[MINIFS_BLOCK_INFO_BYTES]);

// Number of one-bits of each byte value; status bytes are judged by it.
inline constexpr std::array<uint8_t, 256> minifs_countBitsTable = [] {
    std::array<uint8_t, 256> t{};
    for (size_t i = 0; i < 256; ++i) t[i] = uint8_t((i & 1) + t[i >> 1]);
    return t;
}();

}  // namespace romforge
