// A cramfs partition one of whose file pages does not decode (under a matching CRC): the image
// opens and lists, that file fails to read naming itself (status 1) and makes the partition
// refuse edits from then on; a session that never reads it edits and saves with the damaged
// file's stored pages kept byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/flash_cli_util.h"
#include "common/bytes.h"
#include "cramfs/cramfs.h"
#include "cramfs/tree_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

TEST(CramfsDamagedPage, OnlyThatFileFailsAndAnEditKeepsItsPages) {
    TempDir d;
    make_dirs(d / "tree/sub");
    write_text(d / "tree/good.txt", "good content\n");
    write_text(d / "tree/sub/other.txt", "other content\n");
    write_bytes(d / "tree/bad.bin", pseudo_random(3 * 4096 - 7, 17));
    RunResult r = run_romforge({"mkcramfs", "tree", "app.cramfs"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto img = read_bytes(d / "app.cramfs");
    auto pages = stored_pages_of(img, "/bad.bin");
    ASSERT_EQ(pages.size(), 3u);
    // Page 1 of bad.bin starts where page 0 ends (the first word of its table); a changed byte
    // inside its stream fails zlib's check. The image CRC is made right again.
    size_t page1 = get_le32(&img.at(block_table_of(img, "/bad.bin")));
    flip_byte(img, page1 + pages[1].size() / 2);
    fix_crc(img, 32, 0, img.size());
    write_bytes(d / "app.cramfs", img);
    const auto damaged_pages = stored_pages_of(img, "/bad.bin");

    write_bytes(d / "boot.bin", pseudo_random(1000, 3));
    write_text(d / "flash.conf",
               "table_version 2\nflash_size 0x100000\nBOOT boot.bin true RAW ro 0 1 0 0x10000 0\n"
               "TABLE table.bin false RAW ro 0 1 auto 0x10000 0\n"
               "APP app.cramfs true CRAMFS rw 0 1 auto auto 0\n");
    r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The damaged file fails, naming itself; from then on the partition refuses edits.
    r = run_romforge({}, "open flash.bin\ncat APP/bad.bin\nadd APP/x.txt flash.conf\n", d.path());
    EXPECT_NE(r.err.find("cramfs: content of /bad.bin cannot be read\n"), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find(
            "error: partition APP is damaged (APP/bad.bin cannot be read): changes refused from now on\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("error: partition APP is damaged, APP/x.txt not changed\n"), std::string::npos)
        << r.err;
    r = run_romforge({"-i", "flash.bin", "get", "APP/bad.bin", "got.bin"}, "", d.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cramfs: content of /bad.bin cannot be read\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(d / "got.bin"));

    // Open, list, read the others, add a file and save: all fine.
    write_text(d / "local.txt", "new content\n");
    r = run_romforge({},
                     "open flash.bin\nls APP\ncat APP/good.txt\ncat APP/sub/other.txt\n"
                     "add APP/new.txt local.txt\nsave out.bin\n",
                     d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("bad.bin"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("good content\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("other content\n"), std::string::npos) << r.out;

    // The saved partition holds the edit and the damaged file's pages exactly as they were.
    auto out = read_bytes(d / "out.bin");
    TableEntry app;
    for (const TableEntry& t : decode_table(out, 0x10000, true))
        if (t.name == "APP") app = t;
    ASSERT_EQ(app.name, "APP");
    auto saved = slice(out, app.start, app.used);
    EXPECT_NE(saved, img);
    EXPECT_EQ(stored_pages_of(saved, "/bad.bin"), damaged_pages);
    r = run_romforge({"-i", "out.bin", "cat", "APP/new.txt"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new content\n\n");
    r = run_romforge({"-i", "out.bin", "cat", "APP/bad.bin"}, "", d.path());
    EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
}  // namespace romforge::test
