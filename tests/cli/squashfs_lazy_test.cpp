// A squashfs partition reads its files from the partition's bytes when they are asked for; a save
// gives the partition a fresh buffer, so the same tree can be edited and saved again and still
// read every file it had.
#include <gtest/gtest.h>

#include <string>

#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

TEST(SquashfsLazy, EditSaveEditSaveKeepsEveryFile) {
    TempDir d;
    make_dirs(d / "tree/lib");
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of a file several blocks long\n";
    write_text(d / "tree/lib/big.txt", big);
    write_text(d / "tree/small", "small file\n");
    ASSERT_EQ(run_romforge({"mksqfs", "tree", "app.sqfs"}, "", d.path()).status, 0);
    write_text(d / "flash.conf",
               "table_version 2\nflash_size 0x400000\nTABLE NULL false RAW ro 0 0 0 0x10000 0\n"
               "APP app.sqfs true SQUASHFS rw 0 1 0x10000 0x3F0000 0\n");
    ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", d.path()).status, 0);
    write_text(d / "one.txt", "first edit\n");
    write_text(d / "two.txt", "second edit\n");
    RunResult r = run_romforge({"-b", "-"},
                               "open flash.bin\nadd APP/one.txt one.txt\nsave s1.bin\nrm APP/small\n"
                               "add APP/two.txt two.txt\nsave s2.bin\nget APP/lib/big.txt same.txt\n",
                               d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(d / "same.txt"), big);
    for (const char* img : {"s1.bin", "s2.bin"}) {
        r = run_romforge({"-i", img, "get", "APP/lib/big.txt", "big.out"}, "", d.path());
        ASSERT_EQ(r.status, 0) << img << r.err;
        EXPECT_EQ(read_text(d / "big.out"), big) << img;
        r = run_romforge({"-i", img, "cat", "APP/one.txt"}, "", d.path());
        EXPECT_EQ(r.out, "first edit\n\n") << img;
    }
    r = run_romforge({"-i", "s2.bin", "cat", "APP/two.txt"}, "", d.path());
    EXPECT_EQ(r.out, "second edit\n\n");
    EXPECT_EQ(run_romforge({"-i", "s2.bin", "cat", "APP/small"}, "", d.path()).status, 1);
    EXPECT_EQ(run_romforge({"-i", "s1.bin", "cat", "APP/small"}, "", d.path()).out, "small file\n\n");
}

}  // namespace
}  // namespace romforge::test
