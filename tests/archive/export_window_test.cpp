// Export reads contents ahead of the archive writer, on the workers: the archive is the same
// whatever the number of workers, holds the files' bytes (a file larger than the read-ahead
// window too, holes kept as holes), and a file whose data does not decode fails the export
// with the reader's message, in walk order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace romforge::test {
namespace {

void make_flash_of(const std::string& dir, const std::string& image) {
    write_text(dir + "/flash.conf",
               "table_version 2\nflash_size 0x1000000\nblock_size 0x10000\ncrc32 true\n"
               "write_protect false\nzlibmode false\n"
               "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
               "FS " +
                   image + " true SQUASHFS ro 1 2 auto 0xE00000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

std::string text(size_t n, int seed) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(seed++) + " of a small file\n";
    return s.substr(0, n);
}

TEST(ExportWindow, SameArchiveOnOneWorkerAndOnAll) {
    ASSERT_TRUE(have_program("tar") && have_program("taskset"));
    TempDir tmp;
    std::string src = tmp / "src";
    for (int d = 0; d < 3; ++d) {
        make_dirs(src + "/d" + std::to_string(d));
        for (int f = 0; f < 200; ++f)
            write_text(src + "/d" + std::to_string(d) + "/f" + std::to_string(f),
                       text(size_t(f * 13 % 900), f));
    }
    // Larger than the read-ahead window (64 MiB): data at its start, across the window's end and at
    // its end, holes between.
    std::vector<uint8_t> big(size_t(66) << 20, 0);
    std::vector<uint8_t> data = pseudo_random(300 << 10, 9);
    for (size_t at : {size_t(0), (size_t(64) << 20) - (100 << 10), big.size() - data.size()})
        std::copy(data.begin(), data.end(), big.begin() + ptrdiff_t(at));
    write_bytes(src + "/big", big);
    write_bytes(src + "/mid", pseudo_random(3 << 20, 4));
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    RunResult r = run_romforge({"mksqfs", src, "a.img"}, "", tmp.path());
    unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(r.status, 0) << r.err;
    make_flash_of(tmp.path(), "a.img");
    r = run({"taskset", "-c", "0", romforge_bin(), "-i", "flash.bin", "export", "FS", "one.tar"}, "",
            tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({"-i", "flash.bin", "export", "FS", "all.tar"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes(tmp / "one.tar") == read_bytes(tmp / "all.tar"));
    EXPECT_LT(read_bytes(tmp / "all.tar").size(), size_t(8) << 20) << "the big file's holes stay out";
    make_dirs(tmp / "out");
    r = run({"tar", "-xf", tmp / "all.tar", "-C", tmp / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes(tmp / "out/big") == big);
    EXPECT_TRUE(read_bytes(tmp / "out/mid") == read_bytes(src + "/mid"));
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 200; f += 7) {
            std::string rel = "/d" + std::to_string(d) + "/f" + std::to_string(f);
            EXPECT_EQ(read_text(tmp / "out" + rel), read_text(src + rel)) << rel;
        }
}

TEST(ExportWindow, ADamagedFileFailsTheExportInWalkOrder) {
    TempDir tmp;
    make_dirs(tmp / "tree");
    std::string whole(131072, 'x');  // a block of its own
    for (size_t i = 0; i < whole.size(); i += 64) whole[i] = '\n';
    write_text(tmp / "tree/a_whole.txt", whole);
    write_text(tmp / "tree/b_small", text(3000, 1));
    write_text(tmp / "tree/c_small", text(3000, 500));
    RunResult r = run_romforge({"mksqfs", "tree", "a.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The fragment block is written last before the inode table; a byte flipped near the end of
    // its compressed stream fails its check.
    std::vector<uint8_t> img = read_bytes(tmp / "a.img");
    size_t inode_table = size_t(img[64] | img[65] << 8 | img[66] << 16 | uint32_t(img[67]) << 24);
    flip_byte(img, inode_table - 6);
    write_bytes(tmp / "a.img", img);
    make_flash_of(tmp.path(), "a.img");
    r = run_romforge({"-i", "flash.bin", "export", "FS", "x.tar"}, "", tmp.path());
    EXPECT_NE(r.status, 0);
    size_t damaged = r.err.find("squashfs error: /b_small: damaged data, the file cannot be read\n");
    EXPECT_NE(damaged, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("export: cannot read FS/b_small\n", damaged), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("c_small"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(tmp / "x.tar"));
}

}  // namespace
}  // namespace romforge::test
