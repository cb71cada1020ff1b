// On-disk layout of a MiniDB record file. All fields little-endian.
//
//   file header db_super (8 bytes)
//   | off | size | field | meaning                                                  |
//   |   0 |    4 | magic | 0xFBFBBFBF                                               |
//   |   4 |    4 | count | number of live records (written, never read back)       |
//
//   then chunks from offset 8 to the end of the file, each one following the previous. A chunk
//   is the smallest power of two >= 12 + len (at least 16 bytes): a db_record header, `len`
//   data bytes, then unused bytes that need not be written (the file may end right after the
//   data of its last chunk).
//
//   record header db_record (12 bytes)
//   | off | size | field | meaning                                                  |
//   |   0 |    1 | flags | bit 0: live record; bit 1: data present, crc over it;     |
//   |     |      |       | 0: free chunk                                            |
//   |   1 |    1 | pad1  | zero when first written, kept on rewrites                |
//   |   2 |    2 | crc   | CRC-16/GENIBUS of the len data bytes                     |
//   |   4 |    2 | len   | data length, 0 to 65535                                  |
//   |   6 |    2 | pad2  | zero when first written, kept on rewrites                |
//   |   8 |    4 | key   | signed record key                                        |
//
// Do not change any constant here: they are stored on media the box reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace romforge {

constexpr uint32_t MINIDB_MAGIC = 0xFBFBBFBF;
constexpr uint32_t MINIDB_RECORD_LIMIT = 65535;  // largest len
constexpr uint32_t MINIDB_SUPER_SIZE = 8;
constexpr uint32_t MINIDB_HEADER_SIZE = 12;  // db_record
constexpr uint32_t MINIDB_FIRST_CHUNK = 8;

constexpr uint8_t DB_FLAG_LIVE = 1;
constexpr uint8_t DB_FLAG_DATA = 2;

struct db_super {
    uint32_t magic = MINIDB_MAGIC;
    uint32_t count = 0;
};

struct db_record {
    uint8_t flags = 0;
    uint8_t pad1 = 0;
    uint16_t crc = 0;
    uint16_t len = 0;
    uint16_t pad2 = 0;
    int32_t key = 0;
};

inline void encode_db_super(const db_super& s, uint8_t out[MINIDB_SUPER_SIZE]) {
    put_le32(out, s.magic);
    put_le32(out + 4, s.count);
}

inline db_super decode_db_super(const uint8_t in[MINIDB_SUPER_SIZE]) {
    db_super s;
    s.magic = get_le32(in);
    s.count = get_le32(in + 4);
    return s;
}

inline void encode_db_record(const db_record& r, uint8_t out[MINIDB_HEADER_SIZE]) {
    out[0] = r.flags;
    out[1] = r.pad1;
    put_le16(out + 2, r.crc);
    put_le16(out + 4, r.len);
    put_le16(out + 6, r.pad2);
    put_le32(out + 8, uint32_t(r.key));
}

inline db_record decode_db_record(const uint8_t in[MINIDB_HEADER_SIZE]) {
    db_record r;
    r.flags = in[0];
    r.pad1 = in[1];
    r.crc = get_le16(in + 2);
    r.len = get_le16(in + 4);
    r.pad2 = get_le16(in + 6);
    r.key = int32_t(get_le32(in + 8));
    return r;
}

// Size of the chunk that holds a record of `len` data bytes: the smallest power of two that is
// at least 12 + len (16 for an empty record, 131072 for the largest). Lengths are 16-bit, so the
// loop always ends.
constexpr uint32_t round_power2(uint16_t len) {
    uint32_t need = MINIDB_HEADER_SIZE + len;
    uint32_t size = 1;
    while (size < need) size <<= 1;
    return size;
}
static_assert(round_power2(4) == 16 && round_power2(5) == 32 && round_power2(65535) == 131072);

}  // namespace romforge
