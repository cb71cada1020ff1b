// The on-flash partition table: serialising the partition_table record of a flash and reading
// it back from image bytes. Two fixed layouts, all numbers big-endian, uncovered bytes 0xFF.
//
// Version 1 (512 bytes, 12 partitions)         Version 2 (1024 bytes, 24 partitions)
//   0    4        magic 0xaabcdefa               0    4        magic 0xdd1c2bfa
//   4    1        count                          4    1        count
//   5    12 x 24  entries                        5    24 x 28  entries
//   293  12 x 2   content version per slot       677  24 x 2   content version per slot
//   317  96       0xFF                           725  92       0xFF
//   413  12 x 4   content crc32 per slot         817  24 x 4   content crc32 per slot
//   461  44       0xFF                           913  104      0xFF
//   505  1        global write_protect           1017 1        global write_protect
//   506  1        global crc32_enable            1018 1        global crc32_enable
//   507  1        table revision                 1019 1        table revision
//   508  4        CRC-32 of bytes 0..507         1020 4        CRC-32 of bytes 0..1019
//
// Entry (v1 24 bytes / v2 28 bytes): name[8], total_size, used_size, [v2: reserved_size],
// start_addr, type, (crc32_enable << 7 | mode), (write_protect << 7 | id), update_tags & 3.
//
// A revision above 101 (signed) is the current layout: id/write_protect are meaningful and the
// CRC is verified. Anything else is an older table: id is the entry's position, write_protect
// 0, no CRC test. Do not change these layouts: they are what the box reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "romforge/romforge.h"

namespace romforge {

inline constexpr int8_t table_revision = 102;

// 0, or -1 when len is below the table size (buffer untouched). Stores the CRC in crc_verify.
int flash_table_write(partition_table* tbl, uint8_t* data, size_t len);
int flash_table_v2_write(partition_table* tbl, uint8_t* data, size_t len);

// 0 accepted, 1 CRC mismatch, -1 short buffer or count out of range (message printed).
int flash_table_read(partition_table* tbl, const uint8_t* data, size_t len);
int flash_table_v2_read(partition_table* tbl, const uint8_t* data, size_t len);

// 0 for an older revision or a matching CRC of the first len - 4 bytes, else 1.
int check_table_crc(const partition_table* tbl, const uint8_t* data, size_t len);

// Big-endian stores and loads.
void int32tochar(uint8_t* p, uint32_t v);
void int16tochar(uint8_t* p, uint16_t v);
uint32_t char2int32(const uint8_t* p);
uint16_t char2int16(const uint8_t* p);

}  // namespace romforge
