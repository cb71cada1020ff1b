// The filesystem layer without filesystems plugged in: full-name parsing, dispatch results,
// partition and whole-image dumps, and the listing and size texts.
#include "flash/fs_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/util.h"
#include "flash/flash_internal.h"
#include "flash/fs_op.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// Checks name parsing, file access, dumps and listings on flashes whose partitions hold raw or
// random bytes, so no filesystem ever mounts. Flashes come from configuration text written to the
// test's temporary directory, from a saved image loaded back, or from descriptors filled in by
// hand where a configuration is not used. The text printed to stdout is captured and compared,
// often byte for byte, so a change of spacing in the library's output fails here. Host files are
// read back to confirm what a dump wrote and what it left out.
class FsLayer : public FlashTest {
   protected:
    // Builds a 4 MiB flash from three lines whose `auto` fields the layout must resolve: A's 100
    // bytes take 0x10000, TABLE then starts at 0x10000 and grows up to DATA's fixed start 0x100000
    // (960 KB), and DATA takes the remaining 3 MiB. The caller owns the returned flash.
    flash* sample() {
        a = pseudo_random(100, 4);
        write_bytes(dir / "a.bin", a);
        return load_conf_text(
            "flash_size 0x400000\n"
            "A a.bin true RAW ro 1 2 0 auto\n"
            "TABLE NULL false RAW ro 0 0 auto auto\n"
            "DATA NULL false JFFS2 rw 0 0 0x100000 auto\n");
    }
    // Content of partition A, filled by sample(); the expected CRC and dump are computed from it,
    // so it is empty until sample() has run.
    std::vector<uint8_t> a;
};

const std::string eq(108, '='), dash(108, '-');
const std::string header =
    "ID NAME       FS           CRC32  UPDATE VERION   START TOTAL_SIZE  MAIN_SIZE  USED_SIZE   USE%  "
    "RES_SIZE OK\n";

// The unit changes at 1024 and at 0x100000, and there is none above MB. Rounding happens after the
// unit is chosen: 0xFFFFF is one byte short of 1 MiB, so it stays in KB and prints as 1024.00, and
// 0xFFFFFFFF likewise prints as 4096.00 MB.
TEST(SizeStr, Cases) {
    struct Case {
        uint32_t size;
        const char* text;
    } cases[] = {
        {0, "     0  B"},        {512, "   512  B"},      {1023, "  1023  B"},
        {1024, "  1.00 KB"},     {1536, "  1.50 KB"},     {0xFFFFF, "1024.00 KB"},
        {0x100000, "  1.00 MB"}, {3u << 20, "  3.00 MB"}, {0xFFFFFFFF, "4096.00 MB"},
    };
    char buf[16];
    for (const Case& c : cases) {
        EXPECT_EQ(get_size_str(c.size), c.text) << c.size;
        // The buffer overload must return the caller's own pointer, which lets it be used directly
        // as a printf argument.
        EXPECT_EQ(get_size_str(buf, c.size), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST_F(FsLayer, FullNamesResolveToAPartitionAndACleanPathOrAReason) {
    write_bytes(dir / "junk.bin", pseudo_random(4096, 5));  // no filesystem in these bytes
    FlashPtr f(
        load_conf_text("flash_size 0x40000\n"
                       "RAWP junk.bin false RAW ro 0 0 0 auto\n"
                       "ROOT junk.bin false CRAMFS ro 0 0 auto auto\n"
                       "JF junk.bin false JFFS2 ro 0 0 auto auto\n"
                       "MF NULL false MINIFS rw 0 0 auto 0x10000\n"));
    ASSERT_TRUE(f.get());
    struct Case {
        const char* full;
        const char* part;
        const char* path;
        const char* why;  // part of the reason of the failure
    } cases[] = {
        {"ROOT/a//b.txt/", "ROOT", "a/b.txt", "the cramfs filesystem of partition ROOT did not load"},
        {"root//default_data.db", "root", "default_data.db", "did not load"},
        {"ROOT", "ROOT", "", "did not load"},
        {"/x", "", "x", "/x: not a <partition>/<path> name"},
        {"", "", "", "no name given"},
        {"NOPE/x", "NOPE", "x", "NOPE/x: no partition named NOPE"},
        {"RAWP/x", "RAWP", "x", "RAWP: RAW partition, no filesystem"},
        {"JF/x", "JF", "x", "JF: JFFS2 partition, no filesystem"},
        {"MF/x", "MF", "x", "the minifs filesystem of partition MF did not load"},
    };
    for (const Case& c : cases) {
        fs_target t;
        std::string out =
            capture_stdout([&] { EXPECT_EQ(fsop_resolve(f.get(), c.full, t, false), -1) << c.full; });
        EXPECT_EQ(t.partition, c.part) << c.full;
        EXPECT_EQ(t.path, c.path) << c.full;
        // One line, on the error level, with the reason.
        EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
    // Paths are as long as the formats allow: the layer sets no limit of its own.
    fs_target t;
    capture_stdout([&] { fsop_resolve(f.get(), ("ROOT/" + std::string(4000, 'x')).c_str(), t, false); });
    EXPECT_EQ(t.path.size(), 4000u);
}

TEST_F(FsLayer, ListingIsExact) {
    FlashPtr f(sample());
    ASSERT_TRUE(f.get());
    // Eight hex digits and the terminator.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", crc32_of(a.data(), a.size()));
    // The use column is the used size over the total: 100 of 65536 bytes is 0.15%, printed as
    // 0.2%, and 512 of 983040 is 0.05%, printed as 0.1%. Partitions configured without a CRC show
    // blanks in that column yet carry the pass mark, and the table CRC is 0 because this flash has
    // not been saved.
    std::string want =
        "\n"
        "Partition Version   :  102\n"
        "Flase Size          :    4.00 MB\n"
        "Partition Count     :  3\n"
        "Partition MAX Count :  12\n"
        "Table Enable        :  TRUE\n"
        "Write Protect       :  FALSE\n"
        "CRC32 Enable        :  FALSE\n"
        "Table CRC32         :  0\n"
        "\n" +
        eq + "\n" + header + eq + "\n" + "0  A       RO RAW       " + crc +
        "       1      2 00000000  64.00 KB   64.00 KB    100  B   0.2%       0  B  *\n"
        "1  TABLE   RO RAW                      0      0 00010000 960.00 KB  960.00 KB    512  B   0.1%      "
        " 0  B  *\n"
        "2  DATA    RW JFFS2                    0      0 00100000   3.00 MB    3.00 MB      0  B   0.0%      "
        " 0  B  *\n" +
        dash + "\n\n";
    EXPECT_EQ(capture_stdout([&] { flash_printf(f.get()); }), want);
}

TEST_F(FsLayer, ListingOfALoadedImageMarksFailedCrc) {
    FlashPtr f(sample());
    // Saving produces the table and its CRC; loading the file back then gives the rows a real
    // verdict, unlike the freshly configured flash of the previous test.
    capture_stdout([&] { flash_save(f.get(), (dir / "x.bin").c_str(), 1); });
    FlashPtr g(flash_load_bin((dir / "x.bin").c_str()));
    ASSERT_TRUE(g.get());
    std::string out = capture_stdout([&] { flash_printf(g.get()); });
    char crcline[64];
    // The CRC is printed with %X and no zero padding, so the expected line is built from the
    // loaded value with the same format.
    std::snprintf(crcline, sizeof crcline, "Table CRC32         :  %X\n", g->flash_table.crc_verify);
    EXPECT_NE(out.find(crcline), std::string::npos);
    // The table's descriptor holds no CRC, so its row shows blanks and no pass mark.
    EXPECT_NE(out.find("1  TABLE   RO RAW                      0      0 00010000 960.00 KB  960.00 KB    512 "
                       " B   0.1%       0  B   \n"),
              std::string::npos)
        << out;
}

// With a total size of 0 the use percentage would be 0/0, so the listing has to special-case it
// and print 0.0%.
TEST_F(FsLayer, ZeroSizedPartitionListsWithoutDividing) {
    flash* g = flash_alloc();
    FlashPtr gp(g);
    g->count = 1;
    g->flash_table.count = 1;
    // The listing reaches a descriptor through list[].info, so a flash built by hand must link
    // each entry to its table slot as well as set both counts.
    g->list[0].info = &g->flash_table.tables[0];
    std::strcpy(g->flash_table.tables[0].name, "Z");
    std::string out = capture_stdout([&] { flash_printf(g); });
    EXPECT_NE(out.find("  0.0%"), std::string::npos);
}

TEST_F(FsLayer, FileAccessWithoutFilesystemObjects) {
    std::vector<uint8_t> junk = pseudo_random(4096, 5);  // no filesystem in these bytes
    write_bytes(dir / "junk.bin", junk);
    write_text(dir / "empty", "");
    write_text(dir / "host.txt", "hello");
    FlashPtr f(
        load_conf_text("flash_size 0x40000\n"
                       "RAWP junk.bin false RAW ro 0 0 0 auto\n"
                       "ROOT junk.bin false CRAMFS ro 0 0 auto auto\n"
                       "SQ junk.bin false SQUASHFS ro 0 0 auto auto\n"
                       "MF NULL false MINIFS rw 0 0 auto 0x10000\n"));
    ASSERT_TRUE(f.get());
    uint8_t buf[16];
    const char* names[] = {"RAWP/x", "ROOT/x", "root//x", "SQ/x", "MF/x", "NOPE/x", "ROOT"};
    for (const char* n : names)
        capture_stdout([&] {
            EXPECT_EQ(flash_read(f.get(), n, buf, sizeof buf, 0), -1) << n;
            EXPECT_EQ(flash_rm(f.get(), n), -1) << n;
            EXPECT_EQ(flash_add(f.get(), n, (dir / "empty").c_str()), -1) << n;
        });
    capture_stdout([&] { EXPECT_EQ(flash_add(f.get(), "MF/x", (dir / "empty").c_str()), -1); });
    capture_stdout([&] { EXPECT_EQ(fsop_ls(f.get(), "nope"), -1); });
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(fsop_ls(f.get(), "rawp"), -1); }),
              "error: RAWP: RAW partition, no filesystem\n");
    EXPECT_EQ(flash_get_partition(f.get(), "MF")->fs, nullptr);  // never mounted from a configuration
}

TEST_F(FsLayer, PartitionDump) {
    FlashPtr f(sample());
    std::string out =
        capture_stdout([&] { EXPECT_EQ(flash_partition_dump(f.get(), "a", (dir / "a.out").c_str()), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_bytes(dir / "a.out"), a);
    out = capture_stdout([&] { EXPECT_EQ(flash_partition_dump(f.get(), "X", (dir / "x.out").c_str()), -1); });
    EXPECT_EQ(out, "error: X not exist!\n");
    std::string bad = dir / "no/dir/x.out";
    out = capture_stdout([&] { EXPECT_EQ(flash_partition_dump(f.get(), "A", bad.c_str()), -1); });
    EXPECT_EQ(out, "error: open " + bad + " falied!\nerror: " + bad + ": No such file or directory\n");
}

TEST_F(FsLayer, DumpWritesRawFilesLoadErrorsAndSummary) {
    std::vector<uint8_t> junk = pseudo_random(300, 6);
    write_bytes(dir / "junk.bin", junk);
    FlashPtr f(
        load_conf_text("flash_size 0x40000\nblock_size 0x20000\ncrc32 TRUE\n"
                       "ROOT junk.bin true CRAMFS ro 0 0 0 auto\n"
                       "SQ junk.bin false SQUASHFS rw 0 0 auto auto\n"
                       "MF NULL false MINIFS rw 0 0 auto 0x10000\n"
                       "RAWP junk.bin false RAW ro 0 0 auto auto\n"));
    ASSERT_TRUE(f.get());
    std::string out_dir = dir / "dump";
    // Partitions whose filesystem did not load are dumped as raw bytes only: the dump has failed.
    std::string out = capture_stdout([&] { EXPECT_EQ(flash_dump(f.get(), out_dir.c_str()), -1); });
    EXPECT_EQ(
        out,
        "cramfs_load_memory error.\n"
        "error: partition ROOT is damaged (its filesystem could not be loaded): its files are not dumped "
        "whole\n"
        "squashfs_load_memory error.\n"
        "error: partition SQ is damaged (its filesystem could not be loaded): its files are not dumped "
        "whole\n"
        "minifs_load_memory error.\n"
        "ID NAME       FS        CRC32     START          SIZE       USED     USE% PASS\n");
    EXPECT_EQ(read_bytes(out_dir + "/BIN.ROOT"), junk);
    EXPECT_EQ(read_bytes(out_dir + "/BIN.SQ"), junk);
    EXPECT_EQ(read_bytes(out_dir + "/BIN.MF").size(), 0u);
    EXPECT_EQ(read_bytes(out_dir + "/BIN.RAWP"), junk);
    EXPECT_TRUE(is_directory(out_dir + "/ROOT"));
    EXPECT_TRUE(is_directory(out_dir + "/SQ"));
    EXPECT_TRUE(is_directory(out_dir + "/MF"));
    EXPECT_FALSE(exists(out_dir + "/RAWP"));
    EXPECT_EQ(read_text(out_dir + "/flash.conf"),
              "flash_size\t= 0x40000\n"
              "block_size\t= 0x20000\n"
              "write_protect\t= FALSE\n"
              "crc32\t= TRUE\n"
              "\n"
              "ROOT      BIN.ROOT            TRUE    CRAMFS    RO 0x00000000 0x00010000\n"
              "SQ        BIN.SQ              FALSE   SQUASHFS  RW 0x00010000 0x00010000\n"
              "MF        BIN.MF              FALSE   MINIFS    RW 0x00020000 0x00010000\n"
              "RAWP      BIN.RAWP            FALSE   RAW       RO 0x00030000 0x00010000\n");
}

TEST_F(FsLayer, DumpRefusesPartitionNamesThatLeaveTheDirectory) {
    flash* g = flash_alloc();
    FlashPtr gp(g);
    // Three names that cannot serve as a file name and one that can; the good one comes last to
    // show that the refusals do not stop the dump.
    const char* names[] = {"..", "a/../b", "", "OK"};
    g->count = 4;
    g->flash_table.count = 4;
    for (int i = 0; i < 4; ++i) {
        partition_info& pi = g->flash_table.tables[i];
        std::strcpy(pi.name, names[i]);
        // A filesystem type makes the dump want a directory as well as a BIN file, so both kinds
        // of path are exercised.
        pi.file_system_type = FS_TYPE_CRAMFS;
        pi.start_addr = uint32_t(i * 16);
        g->list[i].info = &pi;
    }
    make_dirs(dir / "d");
    std::string out = capture_stdout([&] { flash_dump(g, (dir / "d").c_str()); });
    EXPECT_NE(out.find("error: partition name \"..\" is not a plain file name, not dumped\n"),
              std::string::npos);
    EXPECT_NE(out.find("error: partition name \"a/../b\" is not a plain file name, not dumped\n"),
              std::string::npos);
    std::vector<std::string> top;
    list_directory(dir.path(), top);
    // Nothing may appear beside the target: a BIN file or directory made through ".." would show
    // up here.
    EXPECT_EQ(top, std::vector<std::string>{"d"});
    std::vector<std::string> inside;
    list_directory(dir / "d", inside);
    // Only OK left a file and a directory. The empty name is covered by this check too, since a
    // "BIN." entry would break the equality.
    EXPECT_EQ(inside, (std::vector<std::string>{"BIN.OK", "OK", "flash.conf", "image.conf"}));
}

}  // namespace
