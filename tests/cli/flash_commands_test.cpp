// The image commands through the binary on an image of raw partitions: open, ls, add, cat, rm,
// save, dump, dumppar, partition, clear; release/unrelease; merge/split.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

// A 1 MiB image with a version 2 table: BOOT 0..0x8000 (0x100 bytes of content), TABLE at
// 0x8000, KERN at 0x10000 to the end (0x1000 bytes of content, 0x800 reserved).
class RawImage : public ::testing::Test {
   protected:
    // Each test builds its own image through mkflash, because gtest makes a new fixture object,
    // and so a new TempDir, per test. A test may therefore rewrite img.bin or flash.conf without
    // affecting the others.
    void SetUp() override {
        boot = pseudo_random(0x100, 4);
        kern = pseudo_random(0x1000, 5);
        write_bytes(d / "a.bin", boot);
        write_bytes(d / "b.bin", kern);
        write_text(d / "flash.conf",
                   "table_version 2\n"
                   "flash_size 0x100000\n"
                   "crc32 true\n"
                   "BOOT  a.bin true  RAW ro 0 0 0       0x8000 0\n"
                   "TABLE NULL  false RAW ro 0 0 0x8000  auto   auto\n"
                   "KERN  b.bin true  RAW rw 1 3 0x10000 0x1000 0x800\n");
        // KERN is written with size 0x1000 in the configuration but, as the last partition, comes
        // out reaching the end of the flash: 0x100000 - 0x10000 = 0xF0000 bytes. TABLE's automatic
        // size fills the gap up to KERN, 0x10000 - 0x8000 = 0x8000.
        RunResult r = run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path());
        ASSERT_EQ(r.status, 0) << r.out;
        img = read_bytes(d / "img.bin");
        // A fatal failure here keeps the test body from running. That matters because slice() does
        // no range check, and the tests cut at fixed offsets up to 0x10000 and beyond.
        ASSERT_EQ(img.size(), 0x100000u);
    }
    // Runs a session on piped input in the test directory; `out` holds its whole transcript
    // (standard error joined in order).
    RunResult session(const std::string& input) { return run_romforge_merged({}, input, d.path()); }

    TempDir d;
    // What the tests compare against: the contents as given to mkflash, and the whole image as it
    // came out before any command touched it.
    std::vector<uint8_t> boot, kern, img;
};

// Eight upper-case digits with leading zeros, as the CRC32 column of ls prints them; the header's
// table CRC is printed without padding and is formatted separately.
std::string crc_text(const std::vector<uint8_t>& b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", crc_of(b));
    return buf;
}

// Compares the complete transcript, so any change of a column width, a unit or a blank line in ls
// fails here.
TEST_F(RawImage, OpenAndList) {
    RunResult r = session("open img.bin\nls\n");
    ASSERT_EQ(r.status, 0);
    const std::string eq(108, '='), dash(108, '-');
    char table_crc[16];
    // The table is 1024 bytes and keeps its own CRC big-endian in the last four, at 1020 from its
    // start.
    std::snprintf(table_crc, sizeof table_crc, "%X", be32_at(img, 0x8000 + 1020));
    // The figures follow from the fixture. MAIN_SIZE is the total less the reserve, for KERN 960 -
    // 2 = 958 KB. USE% is used against that: BOOT 256 / 32768 = 0.8%, TABLE 1 / 32 KB = 3.1%, KERN
    // 4 / 958 KB = 0.4%. TABLE is configured without a CRC, so its CRC32 and OK columns stay
    // blank, while the other two show a star.
    std::string want =
        "\n"
        "Partition Version   :  102\n"
        "Flase Size          :    1.00 MB\n"
        "Partition Count     :  3\n"
        "Partition MAX Count :  24\n"
        "Table Enable        :  TRUE\n"
        "Write Protect       :  FALSE\n"
        "CRC32 Enable        :  TRUE\n"
        "Table CRC32         :  " +
        std::string(table_crc) +
        "\n"
        "\n" +
        eq +
        "\n"
        "ID NAME       FS           CRC32  UPDATE VERION   START TOTAL_SIZE  MAIN_SIZE  USED_SIZE   USE%  "
        "RES_SIZE OK\n" +
        eq +
        "\n"
        "0  BOOT    RO RAW       " +
        crc_text(boot) +
        "       0      0 00000000  32.00 KB   32.00 KB    256  B   0.8%       0  B  *\n"
        "1  TABLE   RO RAW                      0      0 00008000  32.00 KB   32.00 KB   1.00 KB   3.1%      "
        " 0  B   \n"
        "2  KERN    RW RAW       " +
        crc_text(kern) + "       1      3 00010000 960.00 KB  958.00 KB   4.00 KB   0.4%    2.00 KB  *\n" +
        dash + "\n\n";
    EXPECT_EQ(r.out, want);
}

// Covers both kinds of refusal, a partition without files and a wrong argument count, in one
// session, so each command also shows that the failure before it did not end the session.
TEST_F(RawImage, FileAccessOnRawPartitionsFails) {
    write_bytes(d / "local.txt", {'h', 'i'});
    RunResult r = session(
        "open img.bin\n"
        "ls KERN\n"  // raw: no files to list
        "ls nope\n"  // no such partition
        "ls a b\n"   // too many arguments
        "add KERN/x local.txt\n"
        "cat KERN/x\n"
        "rm KERN/x\n"
        "rm nopartition\n"
        "add KERN/x\n");
    // A session on piped input ends with 0 even though commands in it failed; the errors show in
    // the transcript alone.
    EXPECT_EQ(r.status, 0);
    // Each failure says why once, as every entry point says it (a RAW partition has no files).
    EXPECT_EQ(r.out,
              "error: KERN: RAW partition, no filesystem\n"
              "error: nope: no partition named nope\n"
              "ls: wrong number of arguments (usage: ls <partition>)\n"
              "\tusage not right, please see help\n"
              "error: KERN: RAW partition, no filesystem\n"
              "cmd_flash_add execute error, please check.\n"
              "\n"
              "error: KERN: RAW partition, no filesystem\n"
              "error: KERN: RAW partition, no filesystem\n"
              "error: nopartition: no partition named nopartition\n"
              "add: wrong number of arguments (usage: add <flash filename> <local filename>)\n"
              "\tusage not right, please see help\n");
}

// Here each command is given on the command line, in a process of its own, so no earlier open can
// have left an image behind.
TEST(FlashCommands, NeedAnOpenImage) {
    struct {
        std::vector<std::string> args;
    } cases[] = {{{"rm", "A/x"}},
                 {{"add", "A/x", "f"}},
                 {{"cat", "A/x"}},
                 {{"save", "x.bin"}},
                 {{"dump", "dir"}},
                 {{"dumppar", "A", "f"}},
                 {{"partition", "A", "f"}},
                 {{"clear", "A"}},
                 {{"rm"}},
                 {{"clear"}}};
    TempDir d;
    // The last two cases, rm and clear without arguments, get the same message as the rest: the
    // check for an open image comes before the check of the argument count.
    for (const auto& c : cases) {
        RunResult r = run_romforge(c.args, "", d.path());
        EXPECT_EQ(r.err, "open a file first\n") << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.status, 2) << c.args[0];
    }
}

// A failed open also drops the image that was open before it. The ls after junk.bin must find
// nothing open rather than list img.bin again.
TEST_F(RawImage, OpenFailureLeavesNoImage) {
    write_bytes(d / "junk.bin", pseudo_random(4096, 3));
    RunResult r = session("open img.bin\nopen junk.bin\nls\nopen\nopen missing.bin\n");
    // ls is the command that prints this header line, so its absence shows that img.bin was not
    // listed.
    EXPECT_EQ(r.out.find("Partition Count"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("junk.bin: no partition table found\nopen a file first\n\tusage: ls <partition>\n"
                         "open: wrong number of arguments (usage: open <flash image file name>)\n"
                         "\tusage not right, please see help\nNo such file or directory: missing.bin\n"),
              std::string::npos)
        << r.out;
}

TEST_F(RawImage, OpenReplacesTheCurrentImage) {
    // This configuration has no header lines and leaves out the last column, so it also relies on
    // mkflash accepting both omissions.
    write_text(d / "two.conf",
               "A NULL false RAW ro 0 0 0 0x10000\nTABLE NULL false RAW ro 0 0 0x10000 0x400\n");
    ASSERT_EQ(run_romforge({"mkflash", "two.conf", "two.bin"}, "", d.path()).status, 0);
    RunResult r = session("open img.bin\nopen two.bin\nls\n");
    EXPECT_NE(r.out.find("Partition Count     :  2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("KERN"), std::string::npos) << r.out;
}

// Saving an unedited image must give back the same bytes. The save also writes the 1024 bytes of
// the table as table.bin beside the image, in the target's directory and not in the current one.
TEST_F(RawImage, SaveIntoADirectoryRoundTrips) {
    make_dirs(d / "sub/dir");
    RunResult r = session("open img.bin\nsave sub/dir/copy.bin\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_bytes(d / "sub/dir/copy.bin"), img);
    EXPECT_EQ(read_bytes(d / "sub/dir/table.bin"), slice(img, 0x8000, 1024));

    // Save does not create missing parent directories; it reports the failure instead.
    r = session("open img.bin\nsave missing/dir/copy.bin\n");
    EXPECT_NE(r.out.find("cmd_flash_save execute error, please check.\n"), std::string::npos) << r.out;
}

// The session mixes good and bad calls. The lower-case "kern" must find KERN, and the last two
// lines lack an argument, so their usage messages also show which command the short name "d"
// stands for.
TEST_F(RawImage, DumpAndDumppar) {
    make_dirs(d / "out");
    // "du" and "d" are dump, "dumpp" is dumppar.
    RunResult r = session("open img.bin\ndu out\ndumpp kern k.bin\ndumppar NOPE k2.bin\ndumppar KERN\nd\n");
    // A dumped file holds the used bytes and not the whole partition: BIN.BOOT is 0x100 bytes
    // long, although BOOT spans 0x8000.
    EXPECT_EQ(read_bytes(d / "out/BIN.BOOT"), boot);
    EXPECT_EQ(read_bytes(d / "out/BIN.KERN"), kern);
    EXPECT_EQ(read_bytes(d / "out/BIN.TABLE"), slice(img, 0x8000, 1024));
    EXPECT_EQ(read_bytes(d / "k.bin"), kern);
    // An unknown partition is refused without leaving an output file behind.
    EXPECT_FALSE(exists(d / "k2.bin"));
    std::string summary = read_text(d / "out/flash.conf");
    EXPECT_EQ(summary.rfind(
                  "flash_size\t= 0x100000\nblock_size\t= 0x0\nwrite_protect\t= FALSE\ncrc32\t= TRUE\n", 0),
              0u)
        << summary;
    // The summary gives KERN its real extent, 0xf0000, and not the 0x1000 written in the
    // configuration the image was built from.
    EXPECT_NE(summary.find("KERN      BIN.KERN            TRUE    RAW       RW 0x00010000 0x000f0000\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(r.out.find("ID NAME       FS        CRC32     START          SIZE       USED     USE% PASS\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("error: NOPE not exist!\n"
                         "dumppar: wrong number of arguments (usage: dumppar <partition namme> <filename>)\n"
                         "\tusage not right, please see help\n"
                         "dump: wrong number of arguments (usage: dump <directory>)\n"
                         "\tusage not right, please see help\n"),
              std::string::npos)
        << r.out;
}

// new.bin is twice KERN's old content and fits; toobig.bin, at 0x8001 bytes, is one byte more than
// BOOT holds. The refused commands stand between the good ones, and the save must still carry both
// good edits.
TEST_F(RawImage, PartitionAndClear) {
    auto fresh = pseudo_random(0x2000, 11);
    write_bytes(d / "new.bin", fresh);
    write_bytes(d / "toobig.bin", pseudo_random(0x8001, 13));
    RunResult r = session(
        "open img.bin\n"
        "partition KERN new.bin\n"
        "partition BOOT toobig.bin\n"
        "partition NOPE new.bin\n"
        "partition KERN\n"
        "clear BOOT\n"
        "clear NOPE\n"
        "clear\n"
        "save out.bin\n");
    EXPECT_NE(r.out.find("cmd_partition execute error, please check.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clear partition failed, may be this partition is not exist\n"), std::string::npos)
        << r.out;
    auto out = read_bytes(d / "out.bin");
    ASSERT_EQ(out.size(), img.size());
    EXPECT_EQ(slice(out, 0x10000, fresh.size()), fresh);
    // The first byte after the new content reads as erased flash, 0xFF.
    EXPECT_EQ(out[0x10000 + fresh.size()], 0xFF);
    EXPECT_EQ(slice(out, 0, 0x8000), std::vector<uint8_t>(0x8000, 0xFF));  // BOOT cleared
    // Clearing BOOT empties it but keeps its entry, so the table still has three, in address
    // order: 0 is BOOT, 1 TABLE, 2 KERN. Used size and CRC of KERN must follow the new content.
    auto t = decode_table(out, 0x8000, true);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].used, 0u);
    EXPECT_EQ(t[2].used, fresh.size());
    EXPECT_EQ(t[2].crc, crc_of(fresh));
}

// release stamps 256 bytes 512 bytes before the end of BOOT's usable area (0x8000 - 512),
// unrelease zeroes them; nothing else in the file changes.
TEST_F(RawImage, ReleaseAndUnrelease) {
    RunResult r = run_romforge({"release", "img.bin", "build 42"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    auto stamped = read_bytes(d / "img.bin");
    ASSERT_EQ(stamped.size(), img.size());
    // The expected block is built by hand: four marker bytes, a text field of 248 bytes padded
    // with zeros, and a CRC in the last four, 4 + 248 + 4 = 256. The CRC is stored low byte first,
    // unlike those in the partition table, and covers the whole text field with its padding but
    // not the marker.
    std::vector<uint8_t> block(256, 0);
    block[0] = 0x78, block[1] = 0x56, block[2] = 0x34, block[3] = 0x12;
    std::string s = "build 42";
    std::copy(s.begin(), s.end(), block.begin() + 4);
    uint32_t crc = crc_of(slice(block, 4, 248));
    block[252] = uint8_t(crc), block[253] = uint8_t(crc >> 8), block[254] = uint8_t(crc >> 16),
    block[255] = uint8_t(crc >> 24);
    EXPECT_EQ(slice(stamped, 0x7E00, 256), block);
    // Comparing the whole file also shows that the table is left alone: BOOT is still listed with
    // 0x100 used bytes and its old CRC after the stamp.
    auto expect = img;
    std::copy(block.begin(), block.end(), expect.begin() + 0x7E00);
    EXPECT_EQ(stamped, expect);

    r = run_romforge({"unrelease", "img.bin"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    auto cleared = read_bytes(d / "img.bin");
    // Unrelease writes zeros over the block and does not bring back the bytes that were there
    // before the stamp, so the expected file is not img again.
    std::fill(expect.begin() + 0x7E00, expect.begin() + 0x7F00, 0);
    EXPECT_EQ(cleared, expect);

    // A long string is cut to 247 characters, with a warning.
    r = run_romforge({"re", "img.bin", std::string(300, 'x')}, "", d.path());
    EXPECT_EQ(r.status, 0);
    // 300 characters and the null byte make 301. The cut is a warning only, and the status stays
    // 0.
    EXPECT_EQ(r.err, "warning: string_len(include null byte)=301 > relase_info_str_size=248\n");
    auto longer = read_bytes(d / "img.bin");
    // The last of the 248 bytes must remain zero, so that the stored text is always terminated.
    EXPECT_EQ(slice(longer, 0x7E04, 248), [] {
        std::vector<uint8_t> v(248, 0);
        std::fill(v.begin(), v.begin() + 247, 'x');
        return v;
    }());
}

// Bytes that no partition covers are part of the file too: a release keeps them.
TEST_F(RawImage, ReleaseKeepsBytesOutsideThePartitions) {
    auto tail = pseudo_random(1000, 21);
    auto with_tail = img;
    with_tail.insert(with_tail.end(), tail.begin(), tail.end());
    write_bytes(d / "img.bin", with_tail);
    RunResult r = run_romforge({"release", "img.bin", "v2"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    auto stamped = read_bytes(d / "img.bin");
    ASSERT_EQ(stamped.size(), with_tail.size());
    EXPECT_EQ(slice(stamped, img.size(), tail.size()), tail);
    EXPECT_EQ(slice(stamped, 0x7E04, 3), (std::vector<uint8_t>{'v', '2', 0}));
    // The block is copied from the result into the expected file, which leaves the comparison
    // below to judge all the bytes around it; the block's layout is checked in the test above.
    std::copy(stamped.begin() + 0x7E00, stamped.begin() + 0x7F00, with_tail.begin() + 0x7E00);
    EXPECT_EQ(stamped, with_tail);
}

// Release works on the file named in its argument, so it needs no open before it, and the session
// goes on to the next command.
TEST_F(RawImage, ReleaseKeepsTheSessionGoing) {
    RunResult r = session("release img.bin v1\nhelp ls\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\tls <partition>\n");
    EXPECT_EQ(read_bytes(d / "img.bin")[0x7E04], 'v');
}

TEST(FlashRelease, Refusals) {
    TempDir d;
    auto junk = pseudo_random(4096, 8);
    write_bytes(d / "junk.bin", junk);
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"release"}, "error: arguments not enough, please check\n"},
        {{"release", "junk.bin"}, "error: arguments not enough, please check\n"},
        {{"unrelease"}, "error: arguments not enough, please check\nex. ./romforge unrelease flash.bin\"\n"},
        {{"release", "junk.bin", "v1"}, "error: junk.bin is not a flash image, nothing changed\n"},
        {{"unrelease", "junk.bin"}, "error: junk.bin is not a flash image, nothing changed\n"},
        {{"unrelease", "missing.bin"}, ""},
    };
    // The expected text is compared with the start of standard error only. junk.bin is read back
    // after every case, including those that do not name it.
    for (const auto& c : cases) {
        RunResult r = run_romforge(c.args, "", d.path());
        EXPECT_EQ(r.status, 1) << c.args.size();
        EXPECT_EQ(r.err.rfind(c.out, 0), 0u) << r.err;
        EXPECT_EQ(read_bytes(d / "junk.bin"), junk);
    }
    // A first partition whose usable size (0x400 - 0x301) is too small for the block: refused, the file stays
    // as it was.
    write_text(
        d / "small.conf",
        "table_version 2\nA NULL false RAW ro 0 0 0 0x400 0x301\nTABLE NULL false RAW ro 0 0 0x400 0x400\n");
    // The usable size is 255 bytes, one short of the block, and also less than the 512 by which
    // the block is set back from the end of that area.
    ASSERT_EQ(run_romforge({"mkflash", "small.conf", "small.bin"}, "", d.path()).status, 0);
    auto small = read_bytes(d / "small.bin");
    RunResult r = run_romforge({"release", "small.bin", "v1"}, "", d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no room for the release string"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(d / "small.bin"), small);

    r = run_romforge({"release", "x"});
    // This has to be fatal: with shorter output, size() - 2 below could wrap around and substr
    // would throw. The text between the two quotes is left unchecked.
    ASSERT_EQ(
        r.err.rfind("error: arguments not enough, please check\nex. ./romforge release flash.bin \"", 0), 0u);
    EXPECT_EQ(r.err.substr(r.err.size() - 2), "\"\n");
}

// A first partition whose content reaches the release block's place (a boot loader filling
// BOOT) is not stamped over: release and unrelease refuse with status 1 and the file stays as it
// was. Erased bytes, an earlier block and a cleared block may be stamped.
TEST(FlashRelease, RefusesToStampOverContent) {
    TempDir d;
    // The content fills all of BOOT and so covers 0x7E00 to 0x7EFF. The fixture's BOOT has only
    // 0x100 bytes of content, which is why the same stamp succeeds there.
    write_bytes(d / "boot.bin", pseudo_random(0x8000, 31));
    write_text(d / "full.conf",
               "table_version 2\ncrc32 true\nBOOT boot.bin true RAW ro 0 0 0 0x8000 0\n"
               "TABLE NULL false RAW ro 0 0 0x8000 0x8000\n");
    ASSERT_EQ(run_romforge({"mkflash", "full.conf", "full.bin"}, "", d.path()).status, 0);
    auto full = read_bytes(d / "full.bin");
    // Unrelease needs the same check as release, since it would otherwise zero 256 bytes of the
    // boot loader.
    for (const char* cmd : {"release", "unrelease"}) {
        RunResult r = run_romforge({cmd, "full.bin", "v1"}, "", d.path());
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(
            r.err,
            "error: partition BOOT holds data at 0x7e00 where the release block goes, nothing changed\n")
            << r.out;
        EXPECT_EQ(read_bytes(d / "full.bin"), full) << cmd;
    }
}

// The configuration counts as a sub file, so three partitions give four. TABLE has no input file
// of its own and is carried as table.bin.
TEST_F(RawImage, MergeThenSplit) {
    RunResult r = run_romforge({"merge", "flash.conf", "out"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Merge sub file num   : 4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Merge output file    : out.merge\n\n"), std::string::npos) << r.out;
    auto merged = read_bytes(d / "out.merge");
    auto conf = read_bytes(d / "flash.conf");
    // The merged file starts with 8 bytes of magic and a count of 4 bytes, then one record of 264
    // bytes per file: a name field of 256, offset and size. With four files the first content
    // starts at 12 + 264 * 4 = 1068. The length is asserted first because the names below are read
    // by plain indexing.
    ASSERT_GE(merged.size(), 12u + 264 * 4);
    EXPECT_EQ(std::string(merged.begin(), merged.begin() + 8), "mergebin");
    EXPECT_EQ(le32_at(merged, 8), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&merged[12])), "flash.conf");
    EXPECT_EQ(le32_at(merged, 12 + 256), 12u + 264 * 4);
    EXPECT_EQ(le32_at(merged, 12 + 260), conf.size());
    const char* names[] = {"flash.conf", "a.bin", "table.bin", "b.bin"};  // start-address order
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&merged[12 + 264 * i])), names[i]) << i;

    // Without a directory argument split writes into the input's name with ".split" added.
    r = run_romforge({"split", "out.merge"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Split output file list:\n", 0), 0u) << r.out;
    EXPECT_EQ(read_bytes(d / "out.merge.split/flash.conf"), conf);
    EXPECT_EQ(read_bytes(d / "out.merge.split/a.bin"), boot);
    EXPECT_EQ(read_bytes(d / "out.merge.split/b.bin"), kern);
    EXPECT_EQ(read_bytes(d / "out.merge.split/table.bin"), read_bytes(d / "table.bin"));
    // Ties the table file that went through merge and split to the table inside the image.
    EXPECT_EQ(read_bytes(d / "table.bin"), slice(img, 0x8000, 1024));

    // A name that already holds ".merge" is used as it is; split into a chosen directory.
    r = run_romforge({"merge", "flash.conf", "x.merge.bin"}, "", d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(d / "x.merge.bin"));
    r = run_romforge({"sp", "x.merge.bin", "there"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_bytes(d / "there/b.bin"), kern);
}

TEST(FlashMerge, Failures) {
    TempDir d;
    RunResult r = run_romforge({"merge", "nope.conf", "out"}, "", d.path());
    EXPECT_EQ(r.status, 1);
    // The text inside the parentheses is left open; only what stands around it is checked.
    EXPECT_NE(r.err.find("error: cmd_merge("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") flash_load_conf return entry is NULL\n"), std::string::npos) << r.err;

    write_bytes(d / "plain.bin", pseudo_random(100, 1));
    r = run_romforge({"split", "plain.bin"}, "", d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(") file(plain.bin) is not merge file.\n"), std::string::npos) << r.err;
    // The refusal comes before the default output directory is created.
    EXPECT_FALSE(exists(d / "plain.bin.split"));
}

}  // namespace
}  // namespace romforge::test
