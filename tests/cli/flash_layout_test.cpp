// Building images from flash.conf through "romforge mkflash": automatic starts and sizes, the
// table inside the image and beside the configuration, and every layout error.
#include <gtest/gtest.h>

#include <string>

#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

// Three partitions with automatic starts after a first one of 0x12345 bytes, no flash size:
// BOOT 0 (stretched to 0x20000), TABLE at 0x20000 (512 bytes of table, stretched to 0x10000),
// KERN at 0x30000 (0x1000 bytes, stretched to 0x10000), LAST at 0x40000 keeping its 0x100
// bytes; the flash is their sum, 0x40100.
TEST(FlashLayout, AutomaticStartsAndSizes) {
    TempDir d;
    auto a = pseudo_random(0x12345, 1), b = pseudo_random(0x1000, 2), c = pseudo_random(0x100, 3);
    write_bytes(d / "a.bin", a);
    write_bytes(d / "b.bin", b);
    write_bytes(d / "c.bin", c);
    // Version 1 lines have no reserve column, so the last field is the size. The word auto is
    // accepted in different cases, as KERN's Auto and AUTO show.
    write_text(d / "flash.conf",
               "# automatic layout\n"
               "crc32 true\n"
               "BOOT   a.bin  true  RAW ro 0 1 0    auto\n"
               "TABLE  NULL   false RAW ro 0 0 auto auto\n"
               "KERN   b.bin  true  RAW ro 2 7 Auto AUTO\n"
               "LAST   c.bin  false RAW rw 0 0 auto auto\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "out.bin"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\n");

    auto img = read_bytes(d / "out.bin");
    // The sum of the four totals: 0x20000 + 0x10000 + 0x10000 + 0x100 = 0x40100.
    ASSERT_EQ(img.size(), 0x40100u);
    // Checked before decoding, since decode_table reads fixed offsets and does not look at this
    // word itself.
    ASSERT_EQ(be32_at(img, 0x20000), 0xaabcdefau);
    auto t = decode_table(img, 0x20000, false);
    ASSERT_EQ(t.size(), 4u);
    struct Want {
        const char* name;
        uint32_t start, total, used;
    } want[] = {{"BOOT", 0, 0x20000, 0x12345},
                {"TABLE", 0x20000, 0x10000, 512},
                {"KERN", 0x30000, 0x10000, 0x1000},
                {"LAST", 0x40000, 0x100, 0x100}};
    // The order of the table entries is that of the configuration lines, so both lists share one
    // index.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].name, want[i].name);
        EXPECT_EQ(t[i].start, want[i].start) << want[i].name;
        EXPECT_EQ(t[i].total, want[i].total) << want[i].name;
        EXPECT_EQ(t[i].used, want[i].used) << want[i].name;
    }
    // Only BOOT and KERN ask for a checksum; the entries of TABLE and LAST are left unchecked
    // here.
    EXPECT_EQ(t[0].crc, crc_of(a));
    EXPECT_EQ(t[2].crc, crc_of(b));
    EXPECT_EQ(t[2].version, 7);
    EXPECT_EQ(slice(img, 0, a.size()), a);
    EXPECT_EQ(slice(img, 0x30000, b.size()), b);
    EXPECT_EQ(slice(img, 0x40000, c.size()), c);
    // The first and last byte of each gap: after BOOT's content, 0x12345 to 0x1FFFF, and after
    // KERN's, 0x31000 to 0x3FFFF. Stretched space must be erased flash.
    for (size_t off : {size_t(0x12345), size_t(0x1FFFF), size_t(0x31000), size_t(0x3FFFF)})
        EXPECT_EQ(img[off], 0xFF) << std::hex << off;
    // The table file, default name, in the configuration's directory.
    EXPECT_EQ(read_bytes(d / "table.bin"), slice(img, 0x20000, 512));
}

// An explicit next start replaces a configured size; with a flash size the last partition
// reaches the end of the flash; version 2 keeps reserved sizes; the table file takes the name
// from the TABLE line and goes beside the configuration even when run from elsewhere.
TEST(FlashLayout, ExplicitStartsFlashSizeAndReservedTail) {
    TempDir d;
    make_dirs(d / "cfg");
    auto a = pseudo_random(0x100, 4), b = pseudo_random(0x1000, 5);
    write_bytes(d / "cfg/a.bin", a);
    write_bytes(d / "cfg/b.bin", b);
    // TRUE, Raw and RW also check that these words are read without regard to case.
    write_text(d / "cfg/flash.conf",
               "table_version 2\n"
               "flash_size 1M\n"
               "BOOT  a.bin   TRUE  RAW ro 0 0 0       0x5000 0\n"
               "TABLE tbl.bin false RAW ro 0 0 0x8000  auto   auto\n"
               "KERN  b.bin   true  Raw RW 1 3 0x10000 0x1000 0x800\n");
    RunResult r = run_romforge({"mkflash", "cfg/flash.conf", "out.bin"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out;

    auto img = read_bytes(d / "out.bin");
    // 1M in the configuration means 0x100000 bytes.
    ASSERT_EQ(img.size(), 0x100000u);
    ASSERT_EQ(be32_at(img, 0x8000), 0xdd1c2bfau);
    auto t = decode_table(img, 0x8000, true);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].total, 0x8000u);  // configured 0x5000, replaced by the distance to TABLE
    // The automatic size is the distance to KERN's start, 0x10000 - 0x8000.
    EXPECT_EQ(t[1].total, 0x8000u);
    EXPECT_EQ(t[1].used, 1024u);
    EXPECT_EQ(t[1].reserved, 0u);
    EXPECT_EQ(t[2].start, 0x10000u);
    // The configured 0x1000 gives way to the rest of the flash, 0x100000 - 0x10000. The 0x800
    // reserve lies within this total and is not added to it.
    EXPECT_EQ(t[2].total, 0xF0000u);
    EXPECT_EQ(t[2].reserved, 0x800u);
    EXPECT_EQ(slice(img, 0x10000, b.size()), b);
    EXPECT_EQ(img[0x10000 + b.size()], 0xFF);
    EXPECT_EQ(img.back(), 0xFF);
    EXPECT_EQ(read_bytes(d / "cfg/tbl.bin"), slice(img, 0x8000, 1024));
    // The current directory gets only out.bin; no table under the default name may appear there.
    EXPECT_FALSE(exists(d / "table.bin"));
}

TEST(FlashLayout, UnchangedFsWordIsExact) {
    TempDir d;
    write_text(d / "flash.conf", "A NULL false RAW ro 0 0 0 0x1000\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "out.bin", "UNCHANGED_FS"}, "", d.path());
    EXPECT_EQ(r.err,
              "mkflash: \"UNCHANGED_FS\" is not a known word; the third word can only be unchanged_fs\n"
              "Don't want to change filesystem data must using string \"unchanged_fs\" \n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(exists(d / "out.bin"));

    r = run_romforge({}, "mkflash flash.conf out.bin unchanged\n", d.path());
    EXPECT_EQ(r.err,
              "mkflash: \"unchanged\" is not a known word; the third word can only be unchanged_fs\n"
              "Don't want to change filesystem data must using string \"unchanged_fs\" \n"
              "\tusage: mkflash <conf file> <flash file> [unchanged_fs]\n");

    r = run_romforge({"mkflash", "flash.conf", "out.bin", "unchanged_fs"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_bytes(d / "out.bin").size(), 0x1000u);
    // Extra words beyond the third are ignored.
    r = run_romforge({"mkflash", "flash.conf", "out2.bin", "x", "y"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(exists(d / "out2.bin"));
}

struct LayoutError {
    const char* name;
    std::string conf;
    std::string out;  // "$" stands for the configuration path
    int status;
};

// Writes n configuration lines with fmt, which must take the index as %d and then the start as %x.
// Starts are 0x1000 apart, so 13 lines run from 0x0 to 0xc000 without gaps. A line over 127
// characters would be cut by the buffer.
std::string lines(int n, const char* fmt) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, fmt, i, i * 0x1000);
        s += buf;
    }
    return s;
}

TEST(FlashLayout, LayoutErrors) {
    const std::string check = "please check the config of $\n\n";
    const LayoutError cases[] = {
        {"thirteen partitions in version 1", lines(13, "P%d NULL false RAW ro 0 0 0x%x 0x1000\n"),
         "$:13: P12: partition 13, but a version 1 table holds at most 12\n"
         "No more than 12 the number of partitions.\n",
         1},
        {"twenty-five partitions in version 2",
         "table_version 2\n" + lines(25, "P%d NULL false RAW ro 0 0 0x%x 0x1000\n"),
         "$:26: P24: partition 25, but a version 2 table holds at most 24\n"
         "No more than 24 the number of partitions.\n",
         1},
        {"size and content both automatic",
         "A NULL false RAW ro 0 0 0 0x1000\nB NULL false RAW ro 0 0 auto auto\n",
         "\n$:2: B: neither a size nor content to take one from, and flash_size is auto\n"
         "error: The total size and used size can not auto meanwhile\n",
         1},
        {"starts not increasing",
         "flash_size 0x100000\nA NULL false RAW ro 0 0 0x10000 0x1000\nB NULL false RAW ro 0 0 0 0x1000\n",
         "\n$:3: B starts at 0x0, not after A (0x10000): partitions go in ascending order\n"
         "error: total size A  (TOTAL size < = 0x0)\n" +
             check,
         1},
        {"equal starts",
         "flash_size 0x100000\nA NULL false RAW ro 0 0 0 0x1000\nB NULL false RAW ro 0 0 0 0x1000\n",
         "\n$:3: B starts at 0x0, not after A (0x0): partitions go in ascending order\n"
         "error: total size A  (TOTAL size < = 0x0)\n" +
             check,
         1},
        {"partitions beyond the flash",
         "flash_size 0x10000\nA NULL false RAW ro 0 0 0 0x1000\nB NULL false RAW ro 0 0 0x20000 0x1000\n",
         "\n$:3: B starts at 0x20000, past the end of the flash (flash_size 0x10000)\n"
         "Total partition size is 131072, out flash size 65536, please check.\n",
         1},
        {"reserved larger than total", "table_version 2\nA NULL false RAW ro 0 0 0 0x1000 0x2000\n",
         "\n$:2: A: a reserve of 8,192 bytes does not fit the partition's 4,096\n"
         "error: partition A (RESERVED size = 0x2000) > (TOTAL size = 0x1000)\n" +
             check,
         1},
        {"content larger than usable", "A big.bin false RAW ro 0 0 0 0x100\n",
         "\n$:1: A: 512 bytes of content do not fit the partition's 256\n"
         "error: partition A (FILE size = 0x200) > (PART size = 0x100)\n" +
             check,
         1},
        {"content larger than usable with reserve",
         "table_version 2\nA big.bin false RAW ro 0 0 0 0x300 0x101\n",
         "\n$:2: A: 512 bytes of content do not fit the partition's 511\n"
         "error: partition A (FILE size = 0x200) > (PART size = 0x1ff)\n" +
             check,
         1},
        // Not process-ending: the load gives none and mkflash reports it.
        {"minifs not on a 64K boundary",
         "A NULL false RAW ro 0 0 0 0x8000\nM NULL false MINIFS rw 0 0 0x18000 0x10000\n",
         "\n$:2: M: a minifs partition must start at a multiple of 65,536 bytes; 0x18000 is not one\n"
         "minifs start address must be aligned 64K\nmkflash error.\n",
         1},
    };
    for (const LayoutError& c : cases) {
        TempDir d;
        write_bytes(d / "big.bin", pseudo_random(0x200, 9));
        write_text(d / "flash.conf", c.conf);
        RunResult r = run_romforge_merged({"mkflash", "flash.conf", "out.bin"}, "", d.path());
        std::string want = c.out;
        for (size_t p; (p = want.find('$')) != std::string::npos;) want.replace(p, 1, "flash.conf");
        EXPECT_EQ(r.out, want) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_FALSE(exists(d / "out.bin")) << c.name;
    }
}

// The counterpart of the last case above: 0x10000 is a multiple of 64K, while 0x18000 is not.
TEST(FlashLayout, MinifsOnA64KBoundaryLoads) {
    TempDir d;
    write_text(d / "flash.conf",
               "A NULL false RAW ro 0 0 0 0x8000\nM NULL false MINIFS rw 0 0 0x10000 0x10000\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "out.bin"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    // A is stretched from 0x8000 to M's start at 0x10000, and M adds its own 0x10000.
    EXPECT_EQ(read_bytes(d / "out.bin").size(), 0x20000u);
}

TEST(FlashLayout, MissingConfiguration) {
    TempDir d;
    RunResult r = run_romforge({"mkflash", "nope.conf", "out.bin"}, "", d.path());
    EXPECT_EQ(
        r.err,
        "nope.conf: No such file or directory\nerror: can't open file \"nope.conf\"!\nmkflash error.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// A failed build must leave an existing image alone.
TEST(FlashLayout, LayoutErrorKeepsOldImage) {
    TempDir d;
    write_bytes(d / "out.bin", {1, 2, 3});
    // B starts at 0x20000 in a flash of 0x10000, so the layout is refused. That has to happen
    // before the output file is opened for writing, or its three bytes would be lost.
    write_text(d / "flash.conf",
               "flash_size 0x10000\nA NULL false RAW ro 0 0 0 0x1000\nB NULL false RAW ro 0 0 0x20000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "out.bin"}, "", d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_bytes(d / "out.bin"), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace romforge::test
