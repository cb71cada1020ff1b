// Filesystem partitions that do not load completely: each type damaged in its data, in its
// metadata and by a cut, through the binary. Open names the partition and its first problem,
// edits are refused, and save writes the partition exactly as it was loaded. A filesystem whose
// contents are read when asked for (squashfs) opens with damaged file data; that file alone fails.
#include <gtest/gtest.h>

#include <string>

#include "../squashfs/sqfs_test_util.h"
#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

std::vector<uint8_t> text(size_t lines) {
    std::string s;
    for (size_t i = 0; i < lines; i++) s += "line " + std::to_string(i) + " of a compressible text file\n";
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A flash of 4 MiB: TABLE at 0, the filesystem partition P from 0x10000 to the end.
std::vector<uint8_t> make_flash(const TempDir& d, const std::string& content, const char* type) {
    write_text(d / "flash.conf", std::string("table_version 2\nflash_size 0x400000\ncrc32 true\n"
                                             "TABLE NULL false RAW ro 0 0 0 0x10000 0\n"
                                             "P ") +
                                     content + " true " + type + " rw 0 1 0x10000 0x3F0000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return read_bytes(d / "img.bin");
}

void host_tree(const TempDir& d) {
    make_dirs(d / "tree/etc");
    make_dirs(d / "tree/lib");
    write_text(d / "tree/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write_bytes(d / "tree/lib/big.txt", text(8000));
}

TEST(DamagedFs, CramfsIsKeptAsLoaded) {
    TempDir d;
    host_tree(d);
    ASSERT_EQ(run_romforge({"mkcramfs", d / "tree", d / "root.img"}).status, 0);
    auto img = make_flash(d, "root.img", "CRAMFS");
    size_t used = read_bytes(d / "root.img").size();
    for (const Damage& how : {Damage{"listing", 76 + 12 + 2, false}, Damage{"data", used - 3000, false},
                              Damage{"cut", used / 2, true}})
        expect_damaged_kept(d.path(), img, "P", "etc/passwd", how);
    // Intact, the same image takes the edits.
    RunResult r = run_romforge({}, "open img.bin\nrm P/etc/passwd\nsave ok.bin\n", d.path());
    EXPECT_EQ(r.err, "");
}

TEST(DamagedFs, Squashfs4IsKeptAsLoaded) {
    TempDir d;
    make_dirs(d / "files");
    write_bytes(d / "files/big", text(8000));
    write_text(d / "files/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write_text(d / "pack.txt",
               "dir /etc 0755 0 0\nfile /etc/passwd 0644 0 0 passwd\ndir /lib 0755 0 0\n"
               "file /lib/big.txt 0644 0 0 big\nslink /sh 0777 0 0 /bin/busybox\n");
    auto sq = gensquashfs(SampleTree{d / "pack.txt", d / "files"}, d / "root.sqfs", 65536);
    ASSERT_FALSE(sq.empty());
    auto img = make_flash(d, "root.sqfs", "SQUASHFS");
    size_t inodes = size_t(le32_at(sq, 64));
    for (const Damage& how :
         {Damage{"inode table", inodes + 8, false}, Damage{"cut", size_t(le32_at(sq, 40)) / 2, true}})
        expect_damaged_kept(d.path(), img, "P", "etc/passwd", how);
    // Contents are read when asked for: damage in one file's data shows when it is read.
    size_t big_block = 0;
    {
        // The partition holds the image as mkflash rebuilt it.
        Tree t(squashfs_load_memory(img.data() + 0x10000, img.size() - 0x10000));
        ASSERT_TRUE(t);
        squashfs_entry* big = squashfs_find(t.get(), "/lib/big.txt");
        ASSERT_TRUE(big && big->stored);
        big_block = size_t(big->stored->start);
    }
    expect_data_damage_refuses_edits(d.path(), img, "P", "lib/big.txt", "etc/passwd",
                                     "root:x:0:0:root:/root:/bin/sh\n", big_block + 100);
}

TEST(DamagedFs, MinifsIsKeptAsLoaded) {
    TempDir d;
    host_tree(d);
    ASSERT_EQ(run_romforge({"mkminifs", "tree", "data.img"}, "", d.path()).status, 0);
    auto img = make_flash(d, "data.img", "MINIFS");
    auto mi = read_bytes(d / "data.img");
    // The pages of the big file's stored stream follow its header; find a data page by its tags.
    size_t data_page = 0;
    for (size_t pg = 0; pg * 512 < mi.size(); ++pg) {
        uint32_t w0 = le32_at(mi, pg * 512 + 500);
        if ((w0 & 0xFFFFF) == 3) data_page = pg;  // chunk 3 of some file
    }
    ASSERT_NE(data_page, 0u);
    for (const Damage& how :
         {Damage{"data", data_page * 512 + 100, false}, Damage{"tags", data_page * 512 + 504, false},
          Damage{"cut", data_page * 512, true}})
        expect_damaged_kept(d.path(), img, "P", "etc/passwd", how);
}

}  // namespace
}  // namespace romforge::test
