// A squashfs whose fragment block no longer decodes: the image opens, the files kept in that
// fragment fail to read naming themselves, the others read, a save keeps the partition's bytes,
// and an edited save copies the damaged fragment as it is stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

TEST(DamagedBlock, FragmentThatDoesNotDecodeCostsOnlyItsFiles) {
    TempDir d;
    make_dirs(d / "tree");
    std::string whole(131072, 'x');  // one full block of its own, no fragment
    for (size_t i = 0; i < whole.size(); i += 64) whole[i] = '\n';
    write_text(d / "tree/whole.txt", whole);
    // Tails long enough to be stored compressed.
    std::string first, second;
    for (int i = 0; i < 100; ++i) first += "first small file " + std::to_string(i) + "\n";
    for (int i = 0; i < 100; ++i) second += "second small file " + std::to_string(i) + "\n";
    write_text(d / "tree/small1", first);
    write_text(d / "tree/small2", second);
    RunResult r = run_romforge({"mksqfs", "tree", "app.sqfs"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto img = read_bytes(d / "app.sqfs");
    ASSERT_GE(img.size(), 96u);
    // The fragment block is the last thing written before the inode table; its compressed
    // stream ends with a check that a flipped byte fails.
    size_t inode_table = size_t(le32_at(img, 64));
    ASSERT_GT(inode_table, 96u + 8);
    flip_byte(img, inode_table - 6);
    write_bytes(d / "app.sqfs", img);

    write_bytes(d / "boot.bin", pseudo_random(1000, 3));
    write_text(d / "flash.conf",
               "table_version 2\nflash_size 0x100000\nBOOT boot.bin true RAW ro 0 1 0 0x10000 0\n"
               "TABLE table.bin false RAW ro 0 1 auto 0x10000 0\n"
               "APP app.sqfs true SQUASHFS ro 0 1 auto auto 0\n");
    r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = run_romforge({}, "open flash.bin\ncat APP/small1\ncat APP/whole.txt\ncat APP/small2\nsave out.bin\n",
                     d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Contents are read when asked for: the partition opens sound, and the first file found
    // damaged marks it damaged (what is read from it afterwards is salvage).
    EXPECT_EQ(r.err.find("warning: partition APP: stored CRC"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: partition APP is damaged (APP/small1 cannot be read)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/small1: damaged data, the file cannot be read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/small2: damaged data, the file cannot be read"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("small file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(whole), std::string::npos);
    // Saved exactly as loaded, never rebuilt from the part that could be read.
    auto out = read_bytes(d / "out.bin");
    auto in = read_bytes(d / "flash.bin");
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(slice(out, 0x20000, img.size()), img);
    EXPECT_EQ(out, in);

    // An edit is taken and saved; the damaged fragment is copied as it is stored, so its files
    // read as damaged again (never as other bytes) and the rest as before.
    write_text(d / "local.txt", "added\n");
    r = run_romforge({"-i", "flash.bin", "-o", "edited.bin", "add", "APP/new.txt", "local.txt"}, "",
                     d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({"-b", "-"}, "open edited.bin\ncat APP/new.txt\ncat APP/whole.txt\n", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("added\n"), std::string::npos);
    EXPECT_NE(r.out.find(whole), std::string::npos);
    for (const char* name : {"APP/small1", "APP/small2"}) {
        r = run_romforge({"-i", "edited.bin", "cat", name}, "", d.path());
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("damaged data, the file cannot be read"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace romforge::test
