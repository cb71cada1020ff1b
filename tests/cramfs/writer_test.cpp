// Writer limits and host-scan details: oversized files, the pending-directory limit, the output
// file failing, the scan's sort order and objects without data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/util.h"
#include "cramfs/cramfs.h"
#include "cramfs/host_tree.h"
#include "cramfs/tree_util.h"
#include "support/test_util.h"

using namespace romforge;
using romforge::test::TempDir;

namespace {

// A host entry the inode cannot hold as it is (a file past the 24-bit size field, an owner past
// 16 bits, a group past 8 bits) is named with its reason, and no image is written: an existing
// output stays as it was.
TEST(CramfsWriter, EntriesPastTheFormatLimitsAreRefused) {
    TempDir t;
    romforge::test::make_dirs(t / "src/sub");
    std::string big = t / "src/sub/big";
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputc('x', f);
    ASSERT_EQ(0, ftruncate(fileno(f), 0x1000000));  // sparse: one byte past the limit
    std::fclose(f);
    romforge::test::write_text(t / "src/fine", "ok");
    const bool root = geteuid() == 0;
    if (root) {
        romforge::test::write_text(t / "src/owner", "o");
        ASSERT_EQ(0, lchown((t / "src/owner").c_str(), 70000, 0));
        romforge::test::write_text(t / "src/group", "g");
        ASSERT_EQ(0, lchown((t / "src/group").c_str(), 0, 300));
    }
    romforge::test::write_text(t / "img", "previous");
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(big + ": file of 16777216 bytes exceeds the cramfs limit of 16777215 bytes\n"),
              std::string::npos)
        << err;
    if (root) {
        EXPECT_NE(err.find("/src/owner: owner 70000 does not fit"), std::string::npos) << err;
        EXPECT_NE(err.find("/src/group: group 300 does not fit"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("fine"), std::string::npos) << err;
    EXPECT_NE(err.find("no image written"), std::string::npos) << err;
    EXPECT_EQ(romforge::test::read_text(t / "img"), "previous");

    // The largest file the field holds is stored whole.
    ASSERT_EQ(0, truncate(big.c_str(), 0xFFFFFF));
    if (root) {
        ASSERT_EQ(0, unlink((t / "src/owner").c_str()));
        ASSERT_EQ(0, unlink((t / "src/group").c_str()));
    }
    ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto img = romforge::test::read_bytes(t / "img");
    entry* tree = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(tree);
    entry* b = cramfs_find(tree, "/sub/big");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, 0xFFFFFFu);
    EXPECT_EQ(romforge::test::content_of(b)[0], 'x');
    cramfs_free(tree);
}

// A device number past the 8-bit major and minor the kernel reads back is refused too.
TEST(CramfsWriter, WideDeviceNumbersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    TempDir t;
    romforge::test::make_dirs(t / "src");
    ASSERT_EQ(0, mknod((t / "src/console").c_str(), S_IFCHR | 0600, makedev(5, 1)));
    ASSERT_EQ(0, mknod((t / "src/wide").c_str(), S_IFBLK | 0600, makedev(259, 3)));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/src/wide: device 259:3 does not fit"), std::string::npos) << err;
    EXPECT_EQ(err.find("console"), std::string::npos) << err;
    EXPECT_NE(access((t / "img").c_str(), F_OK), 0);
}

// Directories waiting for their listing are kept on a stack that grows: a tree with many
// non-empty directories side by side builds, and reads back whole.
TEST(CramfsWriter, ManyPendingDirectoriesBuild) {
    entry* root = cramfs_new_root();
    for (int i = 0; i < 300; ++i) {
        std::string d = "/d" + std::to_string(1000 + i);
        ASSERT_TRUE(cramfs_mkdir(root, d.c_str()));
        ASSERT_TRUE(cramfs_add_buffer(root, (d + "/f").c_str(), reinterpret_cast<const uint8_t*>("x"), 1));
    }
    std::vector<uint8_t> img;
    ASSERT_TRUE(cramfs_mmap(root, img));
    cramfs_free(root);
    entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(back);
    for (int i = 0; i < 300; i += 37) {
        std::string f = "/d" + std::to_string(1000 + i) + "/f";
        entry* e = cramfs_find(back, f.c_str());
        ASSERT_TRUE(e) << f;
        EXPECT_EQ(romforge::test::content_of(e)[0], 'x');
    }
    cramfs_free(back);
}

// Restores the writer's thread count when a test ends, also on a failed assertion.
struct Threads {
    unsigned saved = cramfs_settings().threads;
    explicit Threads(unsigned n) { cramfs_settings().threads = n; }
    ~Threads() { cramfs_settings().threads = saved; }
};

void sparse_file(const std::string& path, off_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    ASSERT_EQ(0, ftruncate(fileno(f), size));
    std::fclose(f);
}

// The host tree is scanned by several threads; the image is the one a single thread makes, for
// a tree of many directories with files small enough to be read during the scan and larger
// ones, duplicates among both, links, FIFOs and empty entries.
TEST(CramfsWriter, ScanThreadsDoNotChangeTheImage) {
    TempDir t;
    romforge::test::make_sample_tree(t / "src");
    for (int d = 0; d < 24; ++d) {
        std::string dir = t / ("src/many/d" + std::to_string(d));
        romforge::test::make_dirs(dir + "/sub");
        for (int f = 0; f < 12; ++f) {
            auto data = romforge::test::pseudo_random(size_t(500 + 397 * f + 41 * d), uint32_t(f + 1));
            romforge::test::write_bytes(dir + "/f" + std::to_string(f), data);  // repeats across dirs
        }
        romforge::test::write_bytes(dir + "/sub/big", romforge::test::pseudo_random(70000 + size_t(d), 3));
        romforge::test::write_text(dir + "/sub/empty", "");
        ASSERT_EQ(0, symlink("../f1", (dir + "/sub/link").c_str()));
        ASSERT_EQ(0, mkfifo((dir + "/sub/fifo").c_str(), 0600));
    }
    std::vector<uint8_t> one, many;
    {
        Threads th(1);
        ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "one.img").c_str()));
        one = romforge::test::read_bytes(t / "one.img");
    }
    {
        Threads th(8);
        ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "many.img").c_str()));
        many = romforge::test::read_bytes(t / "many.img");
    }
    EXPECT_EQ(one, many);
    entry* back = cramfs_load_memory(many.data(), uint32_t(many.size()));
    ASSERT_TRUE(back);
    entry* f = cramfs_find(back, "/many/d7/f3");
    ASSERT_TRUE(f);
    auto want = romforge::test::pseudo_random(500 + 397 * 3 + 41 * 7, 4);
    EXPECT_EQ(romforge::test::content_of(f), want);
    cramfs_free(back);
}

// Whatever order the scan threads meet them in, problems are named in the order of the walk
// (directories in name order, each before the next name of its parent), and a name too long for
// the inode ends the build there: nothing after it is named.
TEST(CramfsWriter, ScanProblemsAreNamedInWalkOrder) {
    TempDir t;
    const char* dirs[] = {"a", "a/x", "b", "c", "c/y", "c/y/z", "d"};
    for (const char* d : dirs) {
        romforge::test::make_dirs(t / ("src/" + std::string(d)));
        sparse_file(t / ("src/" + std::string(d) + "/big"), 0x1000000);
    }
    Threads th(8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    std::string want;
    for (const char* d : {"a/big", "a/x/big", "b/big", "c/big", "c/y/big", "c/y/z/big", "d/big"})
        want += "mkcramfs: " + t / "src" + "/" + d +
                ": file of 16777216 bytes exceeds the cramfs limit of 16777215 bytes\n";
    want += "mkcramfs: the entries above cannot be stored in cramfs; no image written\n";
    EXPECT_EQ(err, want);

    std::string name(253, 'n');
    romforge::test::write_text(t / ("src/c/y/" + name), "x");
    testing::internal::CaptureStderr();
    EXPECT_THROW(mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()), FatalExit);
    err = testing::internal::GetCapturedStderr();
    // In c/y, "big" sorts before the long name and "z" after it.
    std::string cut = want.substr(0, want.find('\n', want.find("c/y/big")) + 1);
    EXPECT_EQ(err, cut + "mkcramfs: " + t / "src/c/y/" + name +
                       ": name of 253 bytes exceeds the cramfs limit of 252 bytes\n" +
                       "Very long (253 bytes) filename `" + name +
                       "' found.\n Please increase MAX_INPUT_NAMELEN in mkcramfs and recompile.  Exiting.\n");
    EXPECT_NE(access((t / "img").c_str(), F_OK), 0);
}

// An image of several MiB goes to its file in pieces while later pages are still compressed;
// the file holds exactly the image built in memory, and no temporary is left beside it.
TEST(CramfsWriter, ImageStreamedToItsFileIsTheImageBuiltInMemory) {
    TempDir t;
    romforge::test::make_dirs(t / "src/sub");
    for (int i = 0; i < 6; ++i)
        romforge::test::write_bytes(
            t / ("src/sub/r" + std::to_string(i)),
            romforge::test::pseudo_random(1500000 + size_t(i) * 777, uint32_t(i + 40)));
    romforge::test::write_text(t / "src/a", "first");
    romforge::test::write_text(t / "img", "previous");
    ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto file = romforge::test::read_bytes(t / "img");
    entry* root = cramfs_parse_directory((t / "src").c_str(), nullptr);
    ASSERT_TRUE(root);
    std::vector<uint8_t> memory;
    ASSERT_TRUE(cramfs_mmap(root, memory));
    cramfs_free(root);
    EXPECT_GT(memory.size(), size_t(8) << 20);
    EXPECT_EQ(file, memory);
    std::vector<std::string> names;
    ASSERT_EQ(list_directory(t.path(), names), 2) << "a temporary was left behind";
}

TEST(CramfsWriter, UnwritableOutput) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, mkfs_cramfs((t / "src").c_str(), (t / "no/such/dir/img").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ROM image write failed (-1 4096)\nerror: cannot write " + (t / "no/such/dir/img") +
                  ": No such file or directory\n");
}

TEST(CramfsWriter, ScanOrderAndObjectsWithoutData) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    for (const char* n : {"a", "B", "_", "Z1"}) romforge::test::write_text(t / "src/" + n, n);
    ASSERT_EQ(0, mkfifo((t / "src/pipe").c_str(), 0600));
    ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto img = romforge::test::read_bytes(t / "img");
    // Byte order: "B" (0x42), "Z1", "_" (0x5F), "a", "pipe".
    const char* want[] = {"B", "Z1", "_", "a", "pipe"};
    size_t at = 76;
    for (const char* n : want) {
        uint32_t namelen = (get_le32(&img[at + 8]) & 0x3F) * 4;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[at + 12]), std::strlen(n)), n);
        at += 12 + namelen;
    }
    // The FIFO: its mode, size 0 (no device number), no data.
    size_t pipe = at - 16;
    EXPECT_EQ(get_le32(&img[pipe]) & 0xF000, 0x1000u);
    EXPECT_EQ(get_le32(&img[pipe + 4]) & 0xFFFFFF, 0u);
    EXPECT_EQ(get_le32(&img[40]), 4u);
}

}  // namespace
