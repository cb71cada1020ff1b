// What a load and a build leave behind and what they accept: nothing is written to the working
// directory, a load holds no file's bytes, and the image's own counts bound what it sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "common/bytes.h"
#include "common/util.h"
#include "sqfs_test_util.h"
#include "squashfs/mkfs.h"
#include "squashfs/state.h"

using namespace romforge;
using namespace romforge::test;

namespace {

std::vector<uint8_t> sample_image() {
    Tree t = make_empty_tree(4096, 0x0C0);
    std::vector<uint8_t> data(5000, 'z');
    squashfs_add_buffer(t.get(), "/five", data.data(), data.size());
    squashfs_add_buffer(t.get(), "/two", data.data(), 2000);
    return rebuild(t.get());
}

TEST(SquashfsLimits, NoFileInTheWorkingDirectory) {
    TempDir tmp;
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    auto img = sample_image();
    Tree back(load(img));
    auto again = rebuild(back.get());
    std::vector<std::string> names;
    list_directory(tmp.path(), names);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(back);
    EXPECT_FALSE(again.empty());
    EXPECT_TRUE(names.empty());
}

// No limit drawn from the expanded size stays: a file of 257 MiB in a tiny image (all but a few
// bytes in holes) loads, reads in pieces, streams and rebuilds without its bytes being held.
TEST(SquashfsLimits, AFileFarLargerThanItsImageLoadsReadsAndRebuilds) {
    const size_t size = size_t(257) << 20, mark = size_t(200) << 20;
    std::vector<uint8_t> img;
    {
        Tree t = make_empty_tree(131072, 0x0C0);
        std::vector<uint8_t> data(size, 0);
        std::memcpy(data.data() + mark, "marker", 6);
        squashfs_add_buffer(t.get(), "/big", data.data(), data.size());
        img = rebuild(t.get());
    }
    ASSERT_LT(img.size(), size_t(64) << 10);
    Tree back(load(img));
    ASSERT_TRUE(back);
    squashfs_entry* big = squashfs_find(back.get(), "/big");
    ASSERT_TRUE(big && big->lazy());
    EXPECT_EQ(squashfs_file_size(big), size);
    char got[8] = {};
    EXPECT_EQ(squashfs_read(back.get(), "/big", reinterpret_cast<uint8_t*>(got), 6, mark - 0), 6);
    EXPECT_STREQ(got, "marker");
    uint64_t seen = 0, nonzero = 0;
    EXPECT_TRUE(squashfs_stream_node(big, [&](const uint8_t* p, size_t n) {
        seen += n;
        for (size_t i = 0; i < n; i++) nonzero += p[i] != 0;
        return true;
    }));
    EXPECT_EQ(seen, size);
    EXPECT_EQ(nonzero, 6u);
    auto again = rebuild(back.get());
    EXPECT_EQ(again.size(), img.size());
    Tree third(load(again));
    ASSERT_TRUE(third);
    std::memset(got, 0, sizeof got);
    EXPECT_EQ(squashfs_read(third.get(), "/big", reinterpret_cast<uint8_t*>(got), 6, mark), 6);
    EXPECT_STREQ(got, "marker");
}

}  // namespace

namespace {

// Superblock counts and sizes that the image cannot hold are refused with a message before
// anything is sized by them.
TEST(SquashfsLimits, SuperblockCountsTheImageCannotHoldAreRefused) {
    const std::vector<uint8_t> good = sample_image();
    struct Case {
        const char* name;
        size_t offset;
        int width;
        uint64_t value;
        const char* message;
    } cases[] = {
        {"inode count", 4, 4, 0xFFFFFFFFu, "inode count 4294967295 cannot fit the inode table"},
        {"bytes used", 40, 8, uint64_t(1) << 40, "bytes_used 1099511627776 is larger than the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = good;
        if (c.width == 4)
            put_le32(img.data() + c.offset, uint32_t(c.value));
        else
            put_le64(img.data() + c.offset, c.value);
        squashfs_entry* root = nullptr;
        std::string said = run_captured([&] { root = squashfs_load_memory(img.data(), img.size()); });
        EXPECT_EQ(root, nullptr);
        squashfs_free(root);
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
    squashfs_entry* root = load(good);
    EXPECT_NE(root, nullptr);
    squashfs_free(root);
}

}  // namespace

namespace {

// A build makes no tree that a load would refuse for its depth: the directory one level too deep
// is refused with a message, and the tree stays loadable.
TEST(SquashfsLimits, DirectoriesNestNoDeeperThanALoadAccepts) {
    squashfs_mkfs_options o;
    squashfs_stat dir;
    dir.st_mode = SQFS_IFDIR | 0755;
    Tree t(squashfs_new_tree(o, dir));
    ASSERT_TRUE(t);
    squashfs_entry* at = t.get();
    for (int depth = 1; depth <= SQUASHFS_MAX_DEPTH; ++depth) {
        at = squashfs_tree_insert(at, "d", dir, nullptr);
        ASSERT_TRUE(at) << depth;
    }
    std::string msgs = run_captured([&] { EXPECT_EQ(squashfs_tree_insert(at, "d", dir, nullptr), nullptr); });
    EXPECT_NE(msgs.find("directories nested deeper than 1024"), std::string::npos) << msgs;
    squashfs_stat file;
    file.st_mode = SQFS_IFREG | 0644;
    EXPECT_TRUE(squashfs_tree_insert(at, "f", file, nullptr));
    Tree back(load(rebuild(t.get())));
    EXPECT_TRUE(back);
}

}  // namespace
