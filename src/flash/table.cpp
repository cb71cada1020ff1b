// Partition table writer and reader (layouts in table.h).
#include "flash/table.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/last_error.h"
#include "common/message.h"
#include "common/util.h"

namespace romforge {

// Converts a partition_table record to and from the big-endian block kept on flash. One writer and
// one reader serve both layouts, taking every difference from a table_layout constant that the
// flash_table functions choose. The writer fills the block and checksums it last; the reader fills
// the record first and checks the CRC last, so a result of 1 still leaves a parsed record behind.
void int32tochar(uint8_t* p, uint32_t v) { put_be32(p, v); }
void int16tochar(uint8_t* p, uint16_t v) { put_be16(p, v); }
uint32_t char2int32(const uint8_t* p) { return get_be32(p); }
uint16_t char2int16(const uint8_t* p) { return get_be16(p); }

namespace {

// Where the two layouts differ. Do not change: stored on flash.
struct table_layout {
    const char* reader_name;
    size_t size;         // table bytes
    unsigned max_count;  // entry slots
    size_t entry_size;   // 24 / 28
    bool has_reserved;   // version 2 stores reserved_size before start_addr
    size_t version_off;  // 16-bit content version array
    size_t crc_off;      // 32-bit content crc array
    size_t flags_off;    // write_protect, crc32_enable, revision; the table CRC follows
};

constexpr table_layout layout_v1 = {"flash_table_read", 512, 12, 24, false, 293, 413, 505};
constexpr table_layout layout_v2 = {"flash_table_v2_read", 1024, 24, 28, true, 677, 817, 1017};

// The 5 is the magic plus the count byte; 96 and 44 are the gaps after the version and CRC arrays.
// Three flag bytes and the table CRC then end the block: 505 + 3 + 4 = 512. The asserts repeat the
// numbers rather than read the constants, so change both together.
static_assert(5 + 12 * 24 == 293 && 293 + 12 * 2 + 96 == 413 && 413 + 12 * 4 + 44 == 505);
static_assert(5 + 24 * 28 == 677 && 677 + 24 * 2 + 92 == 817 && 817 + 24 * 4 + 104 == 1017);

// The revision is signed, so only 102 to 127 pass; an erased 0xFF byte reads as -1 and counts as
// old.
bool current_revision(int8_t revision) { return revision > 101; }

int table_write(const table_layout& L, partition_table* tbl, uint8_t* data, size_t len) {
    if (!tbl || !data || len < L.size) return -1;
    // A record holding more entries than the layout has slots would spill into the arrays
    // behind them; such a record is refused rather than cut.
    if (tbl->count > L.max_count) return -1;
    // Unused slots and the gaps stay 0xFF, and the table CRC covers them too.
    std::memset(data, 0xFF, L.size);
    put_be32(data, tbl->magic);
    data[4] = tbl->count;
    for (unsigned i = 0; i < tbl->count; ++i) {
        const partition_info& pi = tbl->tables[i];
        uint8_t* e = data + 5 + L.entry_size * i;
        std::memcpy(e, pi.name, 8);
        put_be32(e + 8, pi.total_size);
        put_be32(e + 12, pi.used_size);
        // In version 2 reserved_size takes bytes 16 to 19, which moves start_addr and the four
        // bytes after it up by 4.
        size_t o = 16;
        if (L.has_reserved) {
            put_be32(e + o, pi.reserved_size);
            o += 4;
        }
        put_be32(e + o, pi.start_addr);
        e[o + 4] = uint8_t(pi.file_system_type);
        // The flag sits in bit 7 above a seven-bit value: flag 1 with mode 2 gives 0x82. A mode or
        // id above 127 would spill into the flag.
        e[o + 5] = uint8_t((uint8_t(pi.crc32_enable) << 7) | uint8_t(pi.mode));
        e[o + 6] = uint8_t((uint8_t(pi.write_protect) << 7) | pi.id);
        e[o + 7] = uint8_t(pi.update_tags & 3);
        put_be32(data + L.crc_off + 4 * i, pi.crc32);
        put_be16(data + L.version_off + 2 * i, pi.version);
    }
    data[L.flags_off] = tbl->write_protect;
    data[L.flags_off + 1] = tbl->crc32_enable;
    data[L.flags_off + 2] = uint8_t(tbl->version);
    // Must follow every other store, since the sum covers all bytes before the last four. The
    // record keeps the same value.
    tbl->crc_verify = crc32_of(data, L.size - 4);
    put_be32(data + L.size - 4, tbl->crc_verify);
    return 0;
}

// Returns -1 when nothing usable was read, otherwise the result of check_table_crc. The line
// argument only feeds the error message.
int table_read(const table_layout& L, int line, partition_table* tbl, const uint8_t* data, size_t len) {
    if (!tbl || !data || len < L.size) return -1;
    tbl->magic = get_be32(data);
    tbl->count = data[4];
    tbl->crc_verify = get_be32(data + L.size - 4);
    tbl->write_protect = data[L.flags_off];
    tbl->crc32_enable = data[L.flags_off + 1];
    tbl->version = int8_t(data[L.flags_off + 2]);
    // Checked before the loop so that no slot is read beyond the layout. The refused count stays
    // in tbl, so entries must not be walked after -1.
    if (tbl->count > L.max_count) {
        msg_error("error: the partition table claims %u partitions; this table layout holds at most %u\n",
                  unsigned(tbl->count), unsigned(L.max_count));
        msg_error("%s,%d partition_num=%d error\n", L.reader_name, line, tbl->count);
        error_set(ERR_FORMAT, "the partition table claims " + std::to_string(tbl->count) +
                                  " partitions, more than its layout holds");
        return -1;
    }
    bool current = current_revision(tbl->version);
    for (unsigned i = 0; i < tbl->count; ++i) {
        partition_info& pi = tbl->tables[i];
        const uint8_t* e = data + 5 + L.entry_size * i;
        std::memset(&pi, 0, sizeof pi);
        // Seven of the eight stored bytes are taken; the eighth stays zero from the memset and
        // ends the name.
        std::memcpy(pi.name, e, 7);
        pi.total_size = get_be32(e + 8);
        pi.used_size = get_be32(e + 12);
        size_t o = 16;
        if (L.has_reserved) {
            pi.reserved_size = get_be32(e + o);
            o += 4;
        }
        pi.start_addr = get_be32(e + o);
        // Version 1 has no reserved tail on flash, so the whole partition is usable.
        pi.partition_size = L.has_reserved ? pi.total_size - pi.reserved_size : pi.total_size;
        pi.file_system_type = int8_t(e[o + 4]);
        pi.mode = int8_t(e[o + 5] & 0x7F);
        pi.crc32_enable = int8_t(e[o + 5] >> 7);
        // Older revisions get the slot index as id and no write protection, whatever the stored
        // byte holds.
        if (current) {
            pi.id = uint8_t(e[o + 6] & 0x7F);
            pi.write_protect = int8_t(e[o + 6] >> 7);
        } else {
            pi.id = uint8_t(i);
            pi.write_protect = 0;
        }
        pi.update_tags = uint8_t(e[o + 7] & 3);
        pi.crc32 = get_be32(data + L.crc_off + 4 * i);
        pi.version = get_be16(data + L.version_off + 2 * i);
    }
    return check_table_crc(tbl, data, L.size);
}

}  // namespace

int flash_table_write(partition_table* tbl, uint8_t* data, size_t len) {
    return table_write(layout_v1, tbl, data, len);
}
int flash_table_v2_write(partition_table* tbl, uint8_t* data, size_t len) {
    return table_write(layout_v2, tbl, data, len);
}
int flash_table_read(partition_table* tbl, const uint8_t* data, size_t len) {
    return table_read(layout_v1, __LINE__, tbl, data, len);
}
int flash_table_v2_read(partition_table* tbl, const uint8_t* data, size_t len) {
    return table_read(layout_v2, __LINE__, tbl, data, len);
}

// Returns 0 for a match or an old revision, whose CRC is not compared, and 1 for a mismatch. The
// len must be the full table size, because the sum stops four bytes before it, and crc_verify must
// already be loaded.
int check_table_crc(const partition_table* tbl, const uint8_t* data, size_t len) {
    if (!current_revision(tbl->version)) return 0;
    if (len < 4) return 1;
    return crc32_of(data, len - 4) == tbl->crc_verify ? 0 : 1;
}

}  // namespace romforge
