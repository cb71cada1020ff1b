// Partition table layouts, checked against bytes written out by hand.
#include "flash/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/util.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// Builds an entry from a zeroed record, so a field not set here reads as zero. partition_size is
// derived rather than passed in: a total of 0x10000 with 0x100 reserved gives 0xFF00.
partition_info make_info(const char* name, uint32_t total, uint32_t used, uint32_t reserved, uint32_t start,
                         int8_t type, int8_t mode, uint8_t id, uint8_t tags, uint32_t crc, uint16_t version,
                         int8_t crc_en, int8_t wp) {
    partition_info pi{};
    // Copying at most seven characters leaves name[7] at zero from the initializer, so a
    // seven-letter name still ends in a NUL.
    std::memcpy(pi.name, name, std::min<size_t>(std::strlen(name), 7));
    pi.total_size = total;
    pi.used_size = used;
    pi.reserved_size = reserved;
    pi.start_addr = start;
    pi.file_system_type = type;
    pi.mode = mode;
    pi.id = id;
    pi.update_tags = tags;
    pi.partition_size = total - reserved;
    pi.crc32 = crc;
    pi.version = version;
    pi.crc32_enable = crc_en;
    pi.write_protect = wp;
    return pi;
}

// Two partitions: BOOT (RAW, ro, crc on, tags 7 -> 3 on flash) and ROOTFS7 (a seven-letter
// name, CRAMFS, rw, write protected, id 1).
partition_table sample_table(uint32_t magic) {
    partition_table t{};
    t.magic = magic;
    t.count = 2;
    // The 0x100 reserved bytes tell the layouts apart: version 2 stores them, version 1 has no
    // place for them and reads back zero.
    t.tables[0] = make_info("BOOT", 0x10000, 0x1234, 0x100, 0, 0, 0, 0, 7, 0xDEADBEEF, 0x0102, 1, 0);
    t.tables[1] = make_info("ROOTFS7", 0x20000, 0x8000, 0, 0x10000, 2, 1, 1, 1, 0x01020304, 0xA0B0, 0, 1);
    t.write_protect = 1;
    t.crc32_enable = 1;
    // Revision 102 is the lowest that the reader treats as current, so the stored ids, the write
    // protection and the CRC all count.
    t.version = 102;
    return t;
}

// Overwrites bytes in place from off onwards and never grows the vector, so the whole run must
// already fit in it.
void put(std::vector<uint8_t>& v, size_t off, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) v[off++] = b;
}

// The table's CRC is big-endian in its last four bytes, over everything before them.
void put_crc(std::vector<uint8_t>& v) { fix_crc(v, v.size() - 4, 0, v.size() - 4, true); }

// Entries take 24 bytes: name (8), total, used and start (4 each, big-endian), then type, mode, id
// and tags. The top bit of the mode byte is the CRC switch and that of the id byte is write
// protection, so ROOTFS7 with id 1 and protection gives 0x81. Twelve slots end at 5 + 12 * 24 =
// 293, where the versions begin.
std::vector<uint8_t> expected_v1() {
    std::vector<uint8_t> v(512, 0xFF);
    put(v, 0, {0xAA, 0xBC, 0xDE, 0xFA, 0x02});
    // entry 0 at 5
    put(v, 5, {'B',  'O',  'O',  'T',  0,    0,    0,    0,    0x00, 0x01, 0x00, 0x00,
               0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x03});
    // entry 1 at 29
    put(v, 29, {'R',  'O',  'O',  'T',  'F',  'S',  '7',  0,    0x00, 0x02, 0x00, 0x00,
                0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x81, 0x01});
    put(v, 293, {0x01, 0x02, 0xA0, 0xB0});
    put(v, 413, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04});
    put(v, 505, {0x01, 0x01, 102});
    // Must come last, since the CRC covers every byte placed above as well as the 0xFF fill.
    put_crc(v);
    return v;
}

// Same order as version 1, but each entry has four more bytes for the reserved size, between used
// and start. With 28 bytes an entry, 24 slots end at 5 + 24 * 28 = 677, where the versions begin.
std::vector<uint8_t> expected_v2() {
    std::vector<uint8_t> v(1024, 0xFF);
    put(v, 0, {0xDD, 0x1C, 0x2B, 0xFA, 0x02});
    put(v, 5, {'B',  'O',  'O',  'T',  0,    0,    0,    0,    0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
               0x12, 0x34, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x03});
    put(v, 33, {'R',  'O',  'O',  'T',  'F',  'S',  '7',  0,    0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x81, 0x01});
    put(v, 677, {0x01, 0x02, 0xA0, 0xB0});
    put(v, 817, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04});
    put(v, 1017, {0x01, 0x01, 102});
    put_crc(v);
    return v;
}

// One row per table layout. The tests take sizes, limits and functions from it, so the same checks
// run on both; size also serves to tell the layouts apart where their expectations differ.
struct Version {
    const char* name;
    uint32_t magic;
    size_t size;
    unsigned limit;
    int (*write)(partition_table*, uint8_t*, size_t);
    int (*read)(partition_table*, const uint8_t*, size_t);
    std::vector<uint8_t> (*expected)();
};

const Version versions[] = {
    {"v1", 0xaabcdefa, 512, 12, flash_table_write, flash_table_read, expected_v1},
    {"v2", 0xdd1c2bfa, 1024, 24, flash_table_v2_write, flash_table_v2_read, expected_v2},
};

// The version's name stands for the whole row in test names (gtest would print its raw bytes).
void PrintTo(const Version& v, std::ostream* os) { *os << v.name; }

class TableLayout : public testing::TestWithParam<Version> {};

TEST_P(TableLayout, WritesHandComputedBytes) {
    const Version& V = GetParam();
    partition_table t = sample_table(V.magic);
    // The 16 spare bytes hold a marker, so a write past the end of the table would show.
    std::vector<uint8_t> buf(V.size + 16, 0x55);
    ASSERT_EQ(V.write(&t, buf.data(), buf.size()), 0);
    std::vector<uint8_t> want = V.expected();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + V.size), want);
    // Nothing beyond the table is touched, and the record carries the CRC it wrote.
    for (size_t i = V.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0x55);
    EXPECT_EQ(t.crc_verify, crc32_of(want.data(), V.size - 4));
}

// With a count of zero the unused slots and arrays must be 0xFF, not zero. Only the header, the
// three bytes before the CRC and the CRC itself carry values.
TEST_P(TableLayout, EmptyTableIsAllFill) {
    const Version& V = GetParam();
    partition_table t{};
    t.magic = V.magic;
    t.version = 102;
    std::vector<uint8_t> buf(V.size);
    ASSERT_EQ(V.write(&t, buf.data(), buf.size()), 0);
    for (size_t i = 5; i < V.size - 7; ++i) ASSERT_EQ(buf[i], 0xFF) << i;
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(buf[V.size - 7], 0);  // write_protect
    EXPECT_EQ(buf[V.size - 6], 0);  // crc32_enable
    EXPECT_EQ(buf[V.size - 5], 102);
    EXPECT_EQ(char2int32(buf.data() + V.size - 4), crc32_of(buf.data(), V.size - 4));
}

TEST_P(TableLayout, ShortBufferIsRefusedUntouched) {
    const Version& V = GetParam();
    partition_table t = sample_table(V.magic);
    std::vector<uint8_t> buf(V.size - 1, 0x55);
    EXPECT_EQ(V.write(&t, buf.data(), buf.size()), -1);
    for (uint8_t b : buf) ASSERT_EQ(b, 0x55);
    partition_table r{};
    std::vector<uint8_t> want = V.expected();
    // The bytes form a valid table and only the length passed is one short, so the refusal can
    // come from nothing else.
    EXPECT_EQ(V.read(&r, want.data(), V.size - 1), -1);
}

TEST_P(TableLayout, ReadsBackFieldsWithDerivedSize) {
    const Version& V = GetParam();
    std::vector<uint8_t> bytes = V.expected();
    partition_table r{};
    ASSERT_EQ(V.read(&r, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(r.magic, V.magic);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.write_protect, 1);
    EXPECT_EQ(r.crc32_enable, 1);
    EXPECT_EQ(r.version, 102);
    EXPECT_EQ(r.crc_verify, crc32_of(bytes.data(), V.size - 4));
    const partition_info& a = r.tables[0];
    EXPECT_STREQ(a.name, "BOOT");
    EXPECT_EQ(a.total_size, 0x10000u);
    EXPECT_EQ(a.used_size, 0x1234u);
    // Version 1 stores no reserved size, so it reads as zero and partition_size equals the total.
    // Version 2 gives 0x10000 - 0x100 = 0xFF00.
    EXPECT_EQ(a.reserved_size, V.size == 1024 ? 0x100u : 0u);
    EXPECT_EQ(a.partition_size, V.size == 1024 ? 0xFF00u : 0x10000u);
    EXPECT_EQ(a.start_addr, 0u);
    EXPECT_EQ(a.crc32_enable, 1);
    EXPECT_EQ(a.mode, 0);
    EXPECT_EQ(a.update_tags, 3);  // only two bits are stored
    EXPECT_EQ(a.crc32, 0xDEADBEEFu);
    EXPECT_EQ(a.version, 0x0102);
    const partition_info& b = r.tables[1];
    EXPECT_STREQ(b.name, "ROOTFS7");
    EXPECT_EQ(b.name[7], '\0');
    EXPECT_EQ(b.file_system_type, 2);
    EXPECT_EQ(b.mode, 1);
    EXPECT_EQ(b.id, 1);
    EXPECT_EQ(b.write_protect, 1);
    EXPECT_EQ(b.crc32_enable, 0);
    EXPECT_EQ(b.start_addr, 0x10000u);
    EXPECT_EQ(b.version, 0xA0B0);
}

TEST_P(TableLayout, EighthNameByteReadsAsNul) {
    const Version& V = GetParam();
    std::vector<uint8_t> bytes = V.expected();
    bytes[5 + 7] = 'X';
    // Without a fresh CRC the read would return 1 for the mismatch instead of 0.
    put_crc(bytes);
    partition_table r{};
    ASSERT_EQ(V.read(&r, bytes.data(), bytes.size()), 0);
    EXPECT_STREQ(r.tables[0].name, "BOOT");
}

// A CRC mismatch returns 1, distinct from the -1 given for a short buffer or a count that is too
// high.
TEST_P(TableLayout, AnyAlteredByteFailsTheCrc) {
    const Version& V = GetParam();
    const std::vector<uint8_t> good = V.expected();
    // Bytes in the header, an entry, the arrays, the fill and the revision's neighbours.
    for (size_t off : {size_t(0), size_t(4), size_t(9), V.size / 2, V.size - 8, V.size - 7, V.size - 6}) {
        std::vector<uint8_t> bad = good;
        bad[off] ^= 0x01;
        if (off == 4) bad[off] = 1;  // keep the count in range
        partition_table r{};
        EXPECT_EQ(V.read(&r, bad.data(), bad.size()), 1) << off;
    }
}

// Below revision 102 the reader numbers partitions by position, clears write protection and
// ignores the CRC. The revision counts as a signed byte: 0x80 is -128 and 0xFF is -1, so both are
// old.
TEST_P(TableLayout, OlderRevisionTakesPositionsAndSkipsCrc) {
    const Version& V = GetParam();
    for (int rev : {100, 0, 101, 0x80, 0xFF}) {
        std::vector<uint8_t> bytes = V.expected();
        bytes[V.size - 5] = uint8_t(rev);
        bytes[V.size - 1] ^= 0xFF;                    // a wrong CRC does not matter for old tables
        // The id byte is at offset 22 of a version 1 entry and 26 of a version 2 entry, after the
        // extra reserved field. 0x85 is the protection bit plus id 5, which differs from position
        // 0 and so shows that the stored id is not used.
        bytes[5 + (V.size == 512 ? 22 : 26)] = 0x85;  // id 5, write protected: ignored
        partition_table r{};
        ASSERT_EQ(V.read(&r, bytes.data(), bytes.size()), 0) << rev;
        EXPECT_EQ(r.tables[0].id, 0);
        EXPECT_EQ(r.tables[1].id, 1);
        EXPECT_EQ(r.tables[0].write_protect, 0);
        EXPECT_EQ(r.tables[1].write_protect, 0);
    }
    // 102..127 are all current revisions.
    std::vector<uint8_t> bytes = V.expected();
    // The CRC still belongs to revision 102, so the first read returns 1, which proves that the
    // check is on for 127. After put_crc the same table loads, and the protection bit of ROOTFS7
    // counts again.
    bytes[V.size - 5] = 127;
    partition_table r{};
    EXPECT_EQ(V.read(&r, bytes.data(), bytes.size()), 1);
    put_crc(bytes);
    EXPECT_EQ(V.read(&r, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(r.tables[1].write_protect, 1);
}

TEST_P(TableLayout, CountAboveLimitIsRefusedWithMessage) {
    const Version& V = GetParam();
    std::vector<uint8_t> bytes = V.expected();
    // The CRC is left stale on purpose: getting -1 rather than 1 shows that the count is checked
    // before the CRC.
    bytes[4] = uint8_t(V.limit + 1);
    partition_table r{};
    int rc = 0;
    std::string out = capture_stdout([&] { rc = V.read(&r, bytes.data(), bytes.size()); });
    EXPECT_EQ(rc, -1);
    std::string name = V.size == 512 ? "flash_table_read," : "flash_table_v2_read,";
    // What is wrong, in words, then the reader's own line.
    EXPECT_EQ(
        out.rfind("error: the partition table claims " + std::to_string(V.limit + 1) + " partitions; ", 0),
        0u)
        << out;
    EXPECT_NE(out.find("\n" + name), std::string::npos) << out;
    EXPECT_NE(out.find(" partition_num=" + std::to_string(V.limit + 1) + " error\n"), std::string::npos)
        << out;
    // The limit itself is fine.
    bytes[4] = uint8_t(V.limit);
    put_crc(bytes);
    EXPECT_EQ(V.read(&r, bytes.data(), bytes.size()), 0);
}

TEST_P(TableLayout, WriterRefusesMoreEntriesThanSlots) {
    const Version& V = GetParam();
    partition_table t = sample_table(V.magic);
    t.count = uint8_t(V.limit + 1);
    // The buffer is exactly large enough, so only the count can cause the refusal.
    std::vector<uint8_t> buf(V.size, 0x55);
    EXPECT_EQ(V.write(&t, buf.data(), buf.size()), -1);
}

// Runs each TableLayout test once per row, with the row's name as the suffix, so a failure shows
// whether v1 or v2 broke.
INSTANTIATE_TEST_SUITE_P(Versions, TableLayout, testing::ValuesIn(versions),
                         [](const testing::TestParamInfo<Version>& i) { return std::string(i.param.name); });

// The layout tests use char2int32 to read the stored CRC, so the byte order is pinned here on its
// own, in both directions.
TEST(TableCodec, BigEndianHelpers) {
    uint8_t b[4];
    int32tochar(b, 0x01020304);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(char2int32(b), 0x01020304u);
    int16tochar(b, 0xA0B0);
    EXPECT_EQ(b[0], 0xA0);
    EXPECT_EQ(char2int16(b), 0xA0B0);
}

}  // namespace
