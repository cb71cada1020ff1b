// Through the binary: a flash image whose SQUASHFS partition holds a 3.x LZMA-variant image is
// built, opened, edited, saved and reopened; the saved partition is a 3.x image of the edited tree,
// and 7zz lists and extracts it to that tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/flash_cli_util.h"
#include "sq3_fixtures.h"
#include "sq3_judge.h"
#include "sq3_tree.h"

using namespace romforge;
using namespace sq3fix;

namespace {

class Flash3 : public testing::Test {
   protected:
    void SetUp() override {
        sq3gen::Options o;
        o.block_size = 65536;
        o.check_data = true;
        tree = sample_tree(o.block_size);
        test::write_bytes(d / "root.sqsh", sq3gen::make_image(tree, o).bytes);
        test::write_text(d / "flash.conf",
                         "table_version 2\n"
                         "flash_size 0x200000\n"
                         "crc32 true\n"
                         "TABLE NULL  false RAW      ro 0 0 0       0x10000  0\n"
                         "ROOT  root.sqsh true SQUASHFS rw 0 1 0x10000 0x1F0000 0\n");
        test::RunResult r = test::run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    test::RunResult session(const std::string& input) { return test::run_romforge({}, input, d.path()); }

    // The ROOT partition's used bytes in a saved image.
    std::vector<uint8_t> root_partition(const std::string& image) {
        std::vector<uint8_t> img = test::read_bytes(d / image);
        for (const test::TableEntry& e : test::decode_table(img, 0, true))
            if (e.name == "ROOT") return test::slice(img, e.start, e.used);
        ADD_FAILURE() << "no ROOT partition";
        return {};
    }

    test::TempDir d;
    sq3gen::Node tree;
};

}  // namespace

TEST_F(Flash3, OpenEditSaveReopen) {
    test::write_text(d / "new.txt", "added through the shell\n");
    test::RunResult r =
        session("open img.bin\nadd ROOT/etc/new.txt new.txt\nrm ROOT/lib/random\nsave out.bin\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    r = session("open out.bin\ncat ROOT/etc/new.txt\ncat ROOT/etc/passwd\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("added through the shell\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root:x:0:0:root:/root:/bin/sh\n"), std::string::npos) << r.out;

    // The saved partition is a 3.x image with the loaded settings, holding the edited tree.
    std::vector<uint8_t> part = root_partition("out.bin");
    Inspect ins = inspect(part);
    ASSERT_EQ(ins.error, "");
    EXPECT_EQ(ins.magic, 0x71736873u);
    EXPECT_EQ(ins.block_size, 65536u);
    EXPECT_EQ(ins.flags, 0x44);  // check data + duplicates, as generated
    for (const BlockInfo& b : ins.metadata) EXPECT_TRUE(b.marker_ok);

    LoadResult back = load(part);
    ASSERT_NE(back.root, nullptr) << back.err;
    Full want = expected(tree);
    want.erase("/lib/random");
    Full got = actual(back.root);
    ASSERT_EQ(got.count("/etc/new.txt"), 1u);
    EXPECT_EQ(got["/etc/new.txt"].substr(0, 7), "f 0644 ");
    EXPECT_NE(got["/etc/new.txt"].find("added through the shell\n"), std::string::npos);
    got.erase("/etc/new.txt");
    EXPECT_EQ(got, want);
    squashfs_free(back.root);
}

TEST_F(Flash3, SevenZipExtractsTheSavedPartition) {
    ASSERT_EQ(session("open img.bin\nrm ROOT/lib/random\nsave out.bin\n").status, 0);
    test::write_bytes(d / "part.sqsh", root_partition("out.bin"));
    sq3gen::Node want = tree;
    for (sq3gen::Node& c : want.children)
        if (c.name == "lib")
            std::erase_if(c.children, [](const sq3gen::Node& n) { return n.name == "random"; });
    expect_7zz_reads(d / "part.sqsh", d.path(), want, {1, 65536, 0x44});
}

// A 3.x partition damaged in a data block, in its inode table or by a cut is named at open,
// refuses edits and is saved exactly as it was loaded.
TEST_F(Flash3, DamagedPartitionIsKeptAsLoaded) {
    std::vector<uint8_t> sq = root_partition("img.bin");
    ASSERT_GT(sq.size(), 200u);
    size_t inodes = size_t(test::le32_at(sq, 87)), used = size_t(test::le32_at(sq, 63));
    std::vector<uint8_t> img = test::read_bytes(d / "img.bin");
    for (const test::Damage& how :
         {test::Damage{"inode table", inodes + 6, false}, test::Damage{"cut", used / 2, true}})
        test::expect_damaged_kept(d.path(), img, "ROOT", "etc/passwd", how);
    // Damage in one file's blocks is that file's alone.
    LoadResult r = load(sq);
    ASSERT_NE(r.root, nullptr);
    const squashfs_entry* victim = squashfs_find(r.root, "/bin/busybox");
    ASSERT_TRUE(victim && victim->stored && !victim->stored->words.empty());
    size_t at = size_t(victim->stored->start) + 40;
    squashfs_free(r.root);
    test::expect_data_damage_refuses_edits(d.path(), img, "ROOT", "bin/busybox", "etc/passwd",
                                           "root:x:0:0:root:/root:/bin/sh\n", at);
}

// The editing commands on a 3.x partition; 7zz lists and extracts the saved partition.
TEST_F(Flash3, EditingCommandsAreReadBackBySevenZip) {
    test::write_text(d / "run.sh", "#!/bin/sh\necho run\n");
    chmod((d / "run.sh").c_str(), 0755);
    test::RunResult r = session(test::edit_commands("ROOT"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("removed ROOT/etc and 3 entries below it\n"), std::string::npos) << r.out;
    test::expect_edits_by_seven_zip(d.path());
}
