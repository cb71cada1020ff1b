// flash.conf parsing: automatic starts and sizes, words, content files, and the layout errors
// that end the process (caught in-process with the throwing fatal handler).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/util.h"
#include "flash/table.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// Adds nothing to the base fixture; it gives these tests a suite name of their own, while dir and
// load_conf_text come from the shared test support.
class Conf : public FlashTest {};

// The reference points into the flash's own table, so it must not be used after the FlashPtr it
// came from is gone. An unknown name throws, which fails the running test with the name in the
// message instead of dereferencing null.
const partition_info& info(flash* f, const char* name) {
    partition_data* p = flash_get_partition(f, name);
    if (!p) throw std::runtime_error(std::string("no partition ") + name);
    return *p->info;
}

// The columns are name, content file, CRC flag, filesystem, mode, tags, version, start, size and
// an optional reserve. BOOT takes its size from 0x12345 bytes of content, so the next free address
// 0x12345 rounds up to 0x20000 for KERNEL; KERNEL ends at 0x21000, which rounds up to 0x30000 for
// APP.
TEST_F(Conf, AutomaticStartsFollowThePreviousEndOn64KBoundaries) {
    write_bytes(dir / "boot.bin", pseudo_random(0x12345));
    FlashPtr f(
        load_conf_text("flash_size 0x100000\n"
                       "BOOT boot.bin false RAW ro 0 0 0 auto\n"
                       "KERNEL NULL false RAW ro 0 0 auto 0x1000\n"
                       "APP NULL false RAW ro 0 0 auto 0x1000\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(info(f.get(), "BOOT").start_addr, 0u);
    EXPECT_EQ(info(f.get(), "KERNEL").start_addr, 0x20000u);
    EXPECT_EQ(info(f.get(), "APP").start_addr, 0x30000u);
    // Sizes become the distance to the next start; the last runs to the end of the flash.
    EXPECT_EQ(info(f.get(), "BOOT").total_size, 0x20000u);
    EXPECT_EQ(info(f.get(), "KERNEL").total_size, 0x10000u);
    // 0x100000 - 0x30000 = 0xD0000, so the 0x1000 written in the configuration serves to place the
    // following partition and does not survive as the final size.
    EXPECT_EQ(info(f.get(), "APP").total_size, 0xD0000u);
    EXPECT_EQ(info(f.get(), "APP").partition_size, 0xD0000u);
    EXPECT_EQ(f->flash_size, 0x100000u);
}

// A is given 0x1000 but ends up with B's start minus its own, 0x40000 - 0, so no gap is left
// between partitions. B has no successor and is measured against flash_size: 0x80000 - 0x40000.
TEST_F(Conf, ExplicitNextStartReplacesConfiguredSize) {
    FlashPtr f(
        load_conf_text("flash_size 0x80000\n"
                       "A NULL false RAW ro 0 0 0 0x1000\n"
                       "B NULL false RAW ro 0 0 0x40000 0x1000\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(info(f.get(), "A").total_size, 0x40000u);
    EXPECT_EQ(info(f.get(), "B").total_size, 0x40000u);
}

TEST_F(Conf, ALineStartingWithANulByteIsSkipped) {
    // Once read as a line of no words, whose first word was then taken from an empty list.
    FlashPtr f(load_conf_text(std::string("flash_size 0x20000\n\0zlibmode true\n", 34) +
                              "A NULL false RAW ro 0 0 0 0x10000\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(info(f.get(), "A").total_size, 0x20000u);
    // Zero shows that the zlibmode word behind the NUL was not picked up either: the whole line is
    // dropped, not just its first byte.
    EXPECT_EQ(f->new_style, 0);
}

// With an automatic flash size there is no end to stretch the last partition to, so B keeps its
// 0x3000. A is still widened to B's start, and the flash becomes 0x10000 + 0x3000 = 0x13000.
TEST_F(Conf, AutoFlashSizeIsTheSumAndLastKeepsItsSize) {
    FlashPtr f(
        load_conf_text("flash_size Automatic\n"
                       "A NULL false RAW ro 0 0 0 0x1000\n"
                       "B NULL false RAW ro 0 0 0x10000 0x3000\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(info(f.get(), "A").total_size, 0x10000u);
    EXPECT_EQ(info(f.get(), "B").total_size, 0x3000u);
    EXPECT_EQ(f->flash_size, 0x13000u);
}

// Used size and CRC describe the 100 content bytes, while the buffer spans the whole 0x1000
// partition. A CRC taken over the padded buffer would differ from the one expected here.
TEST_F(Conf, ContentIsCopiedAndFilledWithFF) {
    std::vector<uint8_t> content = pseudo_random(100, 7);
    write_bytes(dir / "c.bin", content);
    FlashPtr f(
        load_conf_text("flash_size 0x2000\n"
                       "DATA c.bin true RAW rw 0 0 0 0x1000\n"
                       "REST NULL false RAW ro 0 0 0x1000 0x1000\n"));
    ASSERT_TRUE(f.get());
    // The partition is configured as DATA; finding it as "data" shows that lookup ignores case.
    partition_data* p = flash_get_partition(f.get(), "data");
    ASSERT_TRUE(p && p->buf);
    ASSERT_EQ(p->buf_size, 0x1000u);
    EXPECT_EQ(std::memcmp(p->buf, content.data(), 100), 0);
    for (uint32_t i = 100; i < 0x1000; ++i) ASSERT_EQ(p->buf[i], 0xFF) << i;
    EXPECT_EQ(p->info->used_size, 100u);
    EXPECT_EQ(p->info->crc32, crc32_of(content.data(), 100));
    EXPECT_STREQ(p->file_name, "c.bin");
    EXPECT_EQ(p->crc32_passed, 1);
    EXPECT_EQ(p->info->mode, 1);
    EXPECT_EQ(p->info->crc32_enable, 1);
    // A partition without content is all erased flash.
    partition_data* r = flash_get_partition(f.get(), "REST");
    ASSERT_TRUE(r && r->buf);
    for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(r->buf[i], 0xFF);
    // Without a table_version line the version 1 layout applies; the magic differs from the one a
    // version 2 table gets in WordsNamesAndColumns.
    EXPECT_EQ(f->flash_table.version, 102);
    EXPECT_EQ(f->flash_table.magic, 0xaabcdefau);
}

// Without zlibmode a NULL partition gets a buffer of 0xFF, as REST does above. With it the buffer
// pointer stays null, so code that walks the partitions has to test buf before using it.
TEST_F(Conf, ZlibmodeLeavesEmptyPartitionsWithoutBuffer) {
    write_bytes(dir / "c.bin", pseudo_random(100));
    FlashPtr f(
        load_conf_text("zlibmode TRUE\nflash_size 0x20000\n"
                       "DATA c.bin false RAW rw 0 0 0 0x10000\n"
                       "EMPTY NULL false RAW rw 0 0 0x10000 auto\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(f->new_style, 1);
    EXPECT_TRUE(flash_get_partition(f.get(), "DATA")->buf);
    EXPECT_FALSE(flash_get_partition(f.get(), "EMPTY")->buf);
}

// Keys, flags, filesystem names, modes and "auto" are written in mixed case on purpose, since the
// parser must accept any of them. Comment lines, empty lines and lines of blanks are skipped, and
// the words after the tenth column of LONGNAM are ignored. LONGNAM itself has seven characters,
// the longest name allowed.
TEST_F(Conf, WordsNamesAndColumns) {
    FlashPtr f(
        load_conf_text("# a comment\n\n   \t\n"
                       "Table_Version 2\nCRC32 True\nwrite_protect TRUE\nBLOCK_SIZE 64K\nTable_Enable true\n"
                       "LONGNAM NULL TRUE Squashfs RW 0x1ff 0x12345 Auto 0x10000 0x100 extra columns\n"
                       "TABLE tbl.bin false raw ro 0 0 auto auto\n"
                       "tablex NULL false yaffs Ro 0 0 AUTO 0x10000 auto\n"
                       "M NULL false MINIFS rw 0 0 0x40000 0x10000\n"
                       "U NULL false raw RO 0 0 0x50000 0x10000\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(f->table_version, 2);
    EXPECT_EQ(table_sect(f.get()).part_num, 24);
    EXPECT_EQ(f->flash_table.magic, 0xdd1c2bfau);
    EXPECT_EQ(f->flash_table.crc32_enable, 1);
    EXPECT_EQ(f->flash_table.write_protect, 1);
    EXPECT_EQ(f->block_size, 0x10000u);
    const partition_info& a = info(f.get(), "LONGNAM");
    EXPECT_EQ(a.file_system_type, FS_TYPE_SQUASHFS);
    EXPECT_EQ(a.mode, 1);
    EXPECT_EQ(a.crc32_enable, 1);
    // Tags and version are cut to the width of their fields without an error: 0x1ff keeps its low
    // 8 bits, 0xFF, and 0x12345 keeps its low 16 bits, 0x2345.
    EXPECT_EQ(a.update_tags, 0xFF);
    EXPECT_EQ(a.version, 0x2345);
    EXPECT_EQ(a.reserved_size, 0x100u);
    // The reserve is taken off the total to give the usable size, 0x10000 - 0x100 = 0xFF00; later
    // size checks on content work against that smaller figure.
    EXPECT_EQ(a.partition_size, 0x10000u - 0x100u);
    const partition_info& t = info(f.get(), "TABLE");
    EXPECT_EQ(t.start_addr, 0x10000u);
    // A version 2 table occupies 1024 bytes whatever its content column says. tbl.bin is not
    // created by this test; its name is kept in the state and the load succeeds without the file.
    EXPECT_EQ(t.used_size, 1024u);
    EXPECT_EQ(f->table_enable, 1);
    EXPECT_EQ(f->table_addr, 0x10000u);
    ASSERT_TRUE(f->state->table_file_name);
    EXPECT_EQ(*f->state->table_file_name, "tbl.bin");
    // "tablex" gets the table's size but is not the table partition.
    const partition_info& tx = info(f.get(), "tablex");
    EXPECT_EQ(tx.used_size, 1024u);
    // TABLE starts at 0x10000 and uses 1024 bytes, so it ends at 0x10400 and the automatic start
    // rounds up to 0x20000.
    EXPECT_EQ(tx.start_addr, 0x20000u);
    EXPECT_EQ(tx.file_system_type, FS_TYPE_YAFFS2);
    EXPECT_EQ(info(f.get(), "M").file_system_type, FS_TYPE_MINIFS);
    EXPECT_EQ(info(f.get(), "U").file_system_type, 0);
    EXPECT_EQ(info(f.get(), "U").mode, 0);
}

// Mistakes that would give a wrong image are refused with the file, the line and the word.
TEST_F(Conf, MistakesNameTheLineAndTheWord) {
    const std::string head = "flash_size 0x100000\n";
    const std::string a = "A NULL false RAW ro 0 0 0 0x10000\n";
    struct Case {
        // The complete file text. Apart from the one mistake it should be acceptable, so that the
        // message can be pinned to a single word.
        std::string conf;
        // What follows the path of the configuration: the line number, the reason and the
        // offending word in quotes.
        std::string message;
    } cases[] = {
        {head + "B NULL false EXT4 ro 0 0 0x10000 0\n", ":2: unknown filesystem type \"EXT4\"\n"},
        {head + a + "B NULL false RAW ro 0 0 12Q 0\n", ":3: not a number: \"12Q\"\n"},
        {head + a + "B NULL false RAW ro 0 0 0x20000 1.5M\n", ":3: not a number: \"1.5M\"\n"},
        {head + a + "B NULL false RAW ro 0 0 0x2000g 0\n", ":3: not a number: \"0x2000g\"\n"},
        {head + a + "B NULL false RAW ro x1 0 0x20000 0\n", ":3: not a number: \"x1\"\n"},
        {"flash_size 4MB\n" + a, ":1: not a number: \"4MB\"\n"},
        {"table_version two\n" + a, ":1: not a number: \"two\"\n"},
        {head + a + "KERNEL_A NULL false RAW ro 0 0 0x20000 0\n",
         ":3: partition name longer than 7 characters: \"KERNEL_A\"\n"},
        {head + a + "a NULL false RAW ro 0 0 0x20000 0\n", ":3: second partition named \"a\"\n"},
        {head + a + "B NULL false RAW rx 0 0 0x20000 0\n", ":3: unknown mode (ro or rw): \"rx\"\n"},
        {"flash_sise 0x100000\n" + a, ":1: unknown key \"flash_sise\"\n"},
        {head + "\n# note\nwriteprotect true\n" + a, ":4: unknown key \"writeprotect\"\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        FlashPtr f(load_conf_text(c.conf, &out));
        EXPECT_FALSE(f.get()) << c.conf;
        EXPECT_EQ(out, dir / "flash.conf" + c.message) << c.conf;
    }
}

// Guards the number forms that the strict check must keep accepting: the suffixes M and k in
// either case, plain decimal, and an upper-case 0X prefix. 1M is 0x100000, 64k is 0x10000, and B
// runs from 65536 to the end, 0x100000 - 0x10000 = 0xF0000.
TEST_F(Conf, NumberWordsThatStayValid) {
    FlashPtr f(
        load_conf_text("flash_size 1M\nblock_size 64k\nA NULL false RAW ro 3 7 0 0x1000\n"
                       "B NULL false RAW ro 0 0 65536 0X200\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(f->flash_size, 0x100000u);
    EXPECT_EQ(f->block_size, 0x10000u);
    EXPECT_EQ(info(f.get(), "A").update_tags, 3);
    EXPECT_EQ(info(f.get(), "A").version, 7);
    EXPECT_EQ(info(f.get(), "B").start_addr, 0x10000u);
    EXPECT_EQ(info(f.get(), "B").total_size, 0xF0000u);
}

// The file has no table_version line, so version 1 applies and the tenth column, 0x100, is
// dropped. The usable size therefore equals the total, 0x20000.
TEST_F(Conf, VersionOneIgnoresTheReservedColumn) {
    FlashPtr f(load_conf_text("flash_size 0x20000\nA NULL false RAW ro 0 0 0 0x10000 0x100\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(info(f.get(), "A").reserved_size, 0u);
    EXPECT_EQ(info(f.get(), "A").partition_size, 0x20000u);
}

TEST_F(Conf, MissingColumnsAreZeroNotAutomatic) {
    // No start column means address 0 for both, which is not ascending.
    std::string out;
    // A's size is worked out as B's start minus A's, 0 - 0, and a size of zero or less is fatal.
    // The 0x0 in the message is the limit, not the computed size: the same text appears when the
    // starts run backwards.
    EXPECT_EQ(fatal_status("flash_size 0x20000\nA NULL\nB NULL\n", out), 1);
    EXPECT_NE(out.find("error: total size A  (TOTAL size < = 0x0)\n"), std::string::npos);
}

TEST_F(Conf, PartitionsAreSortedAndNumberedByStart) {
    // Sorting is by start; the configuration must list them ascending, so sorted == file order.
    FlashPtr f(
        load_conf_text("flash_size 0x30000\n"
                       "A NULL false RAW ro 0 0 0 0\nB NULL false RAW ro 0 0 0x10000 0\n"
                       "C NULL false RAW ro 0 0 0x20000 0\n"));
    ASSERT_TRUE(f.get());
    for (int i = 0; i < 3; ++i) {
        // A list entry refers to its table row by pointer and holds no copy, so a change made
        // through info is a change to the table. The id must match the row index.
        EXPECT_EQ(f->list[i].info, &f->flash_table.tables[i]);
        EXPECT_EQ(f->list[i].info->id, i);
    }
    // Lookup ignores case and hands back the list entry itself; an unknown name gives null, which
    // callers have to check.
    EXPECT_EQ(flash_get_partition(f.get(), "b"), &f->list[1]);
    EXPECT_EQ(flash_get_partition(f.get(), "Z"), nullptr);
}

// The aligned case at 0x10000 loads. 0x18000 is one and a half times 64 KB and is refused with
// null instead of through the fatal handler.
TEST_F(Conf, MinifsAlignment) {
    FlashPtr ok(
        load_conf_text("flash_size 0x40000\nA NULL false RAW ro 0 0 0 0\n"
                       "M NULL false MINIFS rw 0 0 0x10000 0\n"));
    EXPECT_TRUE(ok.get());
    std::string out;
    // A plain pointer is enough, as the expected result is null and there is then nothing to
    // release.
    flash* bad = load_conf_text(
        "flash_size 0x40000\nA NULL false RAW ro 0 0 0 0\n"
        "M NULL false MINIFS rw 0 0 0x18000 0\n",
        &out);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(out,
              "\n" + (dir / "flash.conf") +
                  ":3: M: a minifs partition must start at a multiple of 65,536 bytes; 0x18000 is not one\n"
                  "minifs start address must be aligned 64K\n");
}

TEST_F(Conf, PartitionCountLimitFollowsTheTableVersion) {
    std::string twelve;
    // Starts are written in decimal, P11 for example at 11 * 65536 = 720896. They are distinct and
    // ascending and stay inside the 0x200000 flash, so the number of partitions is the one rule
    // broken.
    for (int i = 0; i < 12; ++i)
        twelve += "P" + std::to_string(i) + " NULL false RAW ro 0 0 " + std::to_string(i * 0x10000) + " 0\n";
    std::string thirteen = twelve + "P12 NULL false RAW ro 0 0 0xC0000 0\n";
    std::string out;
    EXPECT_EQ(fatal_status("flash_size 0x200000\n" + thirteen, out), 1);
    EXPECT_EQ(out, (dir / "flash.conf") +
                       ":14: P12: partition 13, but a version 1 table holds at most 12\n"
                       "No more than 12 the number of partitions.\n");

    std::string conf = "table_version 2\nflash_size 0x200000\n";
    // Every line carries a reserve of 0x10, so the last row can show that version 2 reads that
    // column for partition 24 as well.
    for (int i = 0; i < 24; ++i)
        conf +=
            "P" + std::to_string(i) + " NULL false RAW ro 0 0 " + std::to_string(i * 0x10000) + " 0 0x10\n";
    FlashPtr f(load_conf_text(conf));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(f->count, 24);
    EXPECT_EQ(f->list[23].info->reserved_size, 0x10u);
    EXPECT_EQ(fatal_status(conf + "X NULL false RAW ro 0 0 0x180000 0\n", out), 1);
    EXPECT_EQ(out, (dir / "flash.conf") +
                       ":27: X: partition 25, but a version 2 table holds at most 24\n"
                       "No more than 24 the number of partitions.\n");
}

TEST_F(Conf, CrcRefreshIsReported) {
    write_bytes(dir / "c.bin", {1, 2, 3});
    std::string out;
    // The content file's CRC is known at parse time: no message for A. "tablex" has the table's
    // used size over erased bytes, so its CRC changes from 0.
    FlashPtr f(
        load_conf_text("flash_size 0x20000\nA c.bin true RAW ro 0 0 0 0\n"
                       "tablex NULL true RAW ro 0 0 0x10000 0\n",
                       &out));
    ASSERT_TRUE(f.get());
    // 512 bytes is the used size of a version 1 table. The CRC covers those bytes alone, not the
    // full 0x10000 of the partition.
    std::vector<uint8_t> ff(512, 0xFF);
    char want[128];
    std::snprintf(want, sizeof want, "\nupdate partition tablex crc32, old_crc32=0x0, new_crc32=0x%x\n",
                  crc32_of(ff.data(), ff.size()));
    // Exact equality is what proves that A produced no message of its own.
    EXPECT_EQ(out, want);
    EXPECT_EQ(info(f.get(), "tablex").crc32, crc32_of(ff.data(), ff.size()));
}

// A content file that cannot be read is a mistake, not an empty partition; an existing empty
// file and NULL still give a partition without content.
TEST_F(Conf, MissingContentFileIsAnError) {
    std::string out;
    FlashPtr f(load_conf_text("flash_size 0x10000\nA none.bin true RAW ro 0 0 0 0\n", &out));
    EXPECT_FALSE(f.get());
    EXPECT_NE(out.find("none.bin"), std::string::npos);

    // The file exists but has no bytes, which must load just like NULL with a used size of 0. The
    // loader has to tell "cannot be read" from "read, and empty".
    write_text(dir / "empty.bin", "");
    FlashPtr g(load_conf_text(
        "flash_size 0x20000\nA empty.bin true RAW ro 0 0 0 0x10000\nB NULL true RAW ro 0 0 0x10000 0\n",
        &out));
    ASSERT_TRUE(g.get()) << out;
    EXPECT_EQ(info(g.get(), "A").used_size, 0u);
    EXPECT_EQ(info(g.get(), "B").used_size, 0u);
}

TEST_F(Conf, UnreadableConfiguration) {
    flash* f = nullptr;
    std::string path = dir / "missing.conf";
    // flash_load_conf is called directly because load_conf_text would create the file first. Two
    // lines are expected: the system's reason with the path, then the loader's own error.
    std::string out = capture_stdout([&] { f = flash_load_conf(path.c_str()); });
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(out, path + ": No such file or directory\nerror: can't open file \"" + path + "\"!\n");
}

// Settings alone do not make a flash. The loader returns null here and does not go through the
// fatal handler.
TEST_F(Conf, NoPartitionLinesIsRefused) {
    std::string out;
    EXPECT_EQ(load_conf_text("flash_size 0x10000\n", &out), nullptr);
    EXPECT_NE(out.find("error: no partition in "), std::string::npos);
}

TEST_F(Conf, LayoutErrorsEndTheProcess) {
    // 0x1001 bytes is one more than the 0x1000 partition it is put into below, the smallest
    // content that fails to fit.
    write_bytes(dir / "big.bin", pseudo_random(0x1001));
    struct Case {
        const char* what;
        const char* conf;
        const char* reason;   // the line before it, after "<conf>:"
        const char* message;  // printed after the empty end-of-file line
        // Set for the errors that end with an extra line pointing at the configuration; the other
        // two stop after their message.
        bool please_check;
    } cases[] = {
        {"auto flash size and auto partition", "flash_size auto\nA NULL false RAW ro 0 0 0 auto\n",
         "2: A: neither a size nor content to take one from, and flash_size is auto\n",
         "error: The total size and used size can not auto meanwhile\n", false},
        {"starts not ascending",
         "flash_size 0x30000\nA NULL false RAW ro 0 0 0x20000 0\nB NULL false RAW ro 0 0 0x10000 0\n",
         "3: B starts at 0x10000, not after A (0x20000): partitions go in ascending order\n",
         "error: total size A  (TOTAL size < = 0x0)\n", true},
        {"equal starts", "flash_size 0x30000\nA NULL false RAW ro 0 0 0 0\nB NULL false RAW ro 0 0 0 0\n",
         "3: B starts at 0x0, not after A (0x0): partitions go in ascending order\n",
         "error: total size A  (TOTAL size < = 0x0)\n", true},
        {"larger than the flash",
         "flash_size 0x10000\nA NULL false RAW ro 0 0 0 0\nB NULL false RAW ro 0 0 0x20000 0\n",
         "3: B starts at 0x20000, past the end of the flash (flash_size 0x10000)\n",
         "Total partition size is 131072, out flash size 65536, please check.\n", false},
        {"reserved above total",
         "table_version 2\nflash_size 0x20000\nA NULL false RAW ro 0 0 0 0 0x10001\nB NULL false RAW ro 0 0 "
         "0x10000 0\n",
         "3: A: a reserve of 65,537 bytes does not fit the partition's 65,536\n",
         "error: partition A (RESERVED size = 0x10001) > (TOTAL size = 0x10000)\n", true},
        {"content above usable size",
         "flash_size 0x2000\nA big.bin false RAW ro 0 0 0 0\nB NULL false RAW ro 0 0 0x1000 0\n",
         "2: A: 4,097 bytes of content do not fit the partition's 4,096\n",
         "error: partition A (FILE size = 0x1001) > (PART size = 0x1000)\n", true},
        {"table larger than its partition",
         "flash_size 0x10000\nA NULL false RAW ro 0 0 0 0\nTABLE NULL false RAW ro 0 0 0xFF00 0\n",
         "3: TABLE: 512 bytes of content do not fit the partition's 256\n",
         "error: partition TABLE (FILE size = 0x200) > (PART size = 0x100)\n", true},
    };
    for (const Case& c : cases) {
        // The test framework has already run SetUp once, so both functions must tolerate being
        // called again. big.bin is written before the loop and needed by the sixth case, so they
        // must also leave the files in dir in place.
        SetUp();
        std::string out;
        EXPECT_EQ(fatal_status(c.conf, out), 1) << c.what;
        // The limits are missed narrowly where possible: a reserve of 0x10001 against 0x10000, and
        // 0x1001 bytes of content against 0x1000. The table case leaves 0x10000 - 0xFF00 = 256
        // bytes for a 512-byte table.
        std::string want = "\n" + (dir / "flash.conf") + ":" + c.reason + c.message;
        if (c.please_check) want += "please check the config of " + (dir / "flash.conf") + "\n\n";
        EXPECT_EQ(out, want) << c.what;
        TearDown();
    }
}

// c.bin exists in sub alone, so a used size of 2 proves that content names are resolved against
// the directory of the configuration, not against dir or the working directory.
TEST_F(Conf, BaseDirIsTheConfigurationsDirectory) {
    make_dirs(dir / "sub");
    write_bytes(dir / "sub/c.bin", {9, 9});
    write_text(dir / "sub/x.conf", "flash_size 0x10000\nA c.bin false RAW ro 0 0 0 0\n");
    flash* f = nullptr;
    capture_stdout([&] { f = flash_load_conf((dir / "sub/x.conf").c_str()); });
    FlashPtr fp(f);
    ASSERT_TRUE(f);
    EXPECT_EQ(flash_basedir(f), dir / "sub");
    EXPECT_EQ(info(f, "A").used_size, 2u);
}

// Codes without a name, such as 5, 7 and -1, must give the text UNKNOWN and not null. str2bool
// accepts the complete word "true" in any case; "true1", "1" and a null pointer count as false.
TEST(FlashWords, Fstype) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {{0, "RAW"},      {1, "ROMFS"},   {2, "CRAMFS"},   {3, "JFFS2"},
                 {4, "YAFFS2"},   {5, "UNKNOWN"}, {6, "SQUASHFS"}, {126, "HIDE"},
                 {127, "MINIFS"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const Case& c : cases) EXPECT_STREQ(get_fstype(c.code), c.name) << c.code;
    EXPECT_EQ(str2bool("TrUe"), 1);
    EXPECT_EQ(str2bool("true1"), 0);
    EXPECT_EQ(str2bool("1"), 0);
    EXPECT_EQ(str2bool(nullptr), 0);
}

}  // namespace
