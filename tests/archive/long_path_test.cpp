// Paths as long as each format allows read through its own reader: a name of the longest length
// the format stores, below a few directories (over 260 bytes in all), built, loaded and read.
#include <gtest/gtest.h>

#include <string>

#include "cramfs/cramfs.h"
#include "minifs/minifs.h"
#include "minifs/minifs_core.h"
#include "squashfs/mkfs.h"
#include "squashfs/squashfs.h"

using namespace romforge;

namespace {

// Each test stores the same five bytes under a path of very long names and reads them back by that
// path. The cramfs and squashfs tests build an image in memory, free the source tree and load the
// image again, so the read depends on what the image holds. The minifs test has no such reload: it
// writes, closes and reopens the file on one mounted device.
const std::string kData = "deep\n";

TEST(LongPaths, CramfsReadsTheLongestName) {
    entry* root = cramfs_new_root();
    // The same 200-byte directory name is spelled again in the mkdir call below; the two must
    // match, or the file has no parent there.
    std::string path = "/" + std::string(200, 'a') + "/" + std::string(CRAMFS_MAX_NAMELEN, 'b');
    ASSERT_NE(cramfs_mkdir(root, ("/" + std::string(200, 'a')).c_str()), nullptr);
    ASSERT_NE(cramfs_add_buffer(root, path.c_str(), reinterpret_cast<const uint8_t*>(kData.data()),
                                uint32_t(kData.size())),
              nullptr);
    std::vector<uint8_t> img;
    ASSERT_TRUE(cramfs_mmap(root, img));
    cramfs_free(root);
    entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_NE(back, nullptr);
    // Zero filled and longer than the content, so the text ends in a NUL when compared as a C
    // string; asking for 16 bytes must still return 5.
    char buf[16] = {};
    EXPECT_EQ(cramfs_read(back, path.c_str(), reinterpret_cast<uint8_t*>(buf), sizeof buf, 0),
              int(kData.size()));
    EXPECT_EQ(std::string(buf), kData);
    cramfs_free(back);
}

TEST(LongPaths, SquashfsReadsTheLongestName) {
    squashfs_mkfs_options o;
    o.workers = 1;
    squashfs_stat dir;
    dir.st_mode = SQFS_IFDIR | 0755;
    squashfs_entry* root = squashfs_new_tree(o, dir);
    ASSERT_NE(root, nullptr);
    // With the three slashes the path comes to 1+255+1+255+1+256 = 769 bytes.
    std::string d1(255, 'a'), d2(255, 'b'), name(256, 'c');
    // Insertion takes one name below a given parent, so each returned entry is the parent of the
    // next call.
    squashfs_entry* a = squashfs_tree_insert(root, d1, dir, nullptr);
    ASSERT_NE(a, nullptr);
    squashfs_entry* b = squashfs_tree_insert(a, d2, dir, nullptr);
    ASSERT_NE(b, nullptr);
    squashfs_stat file;
    file.st_mode = SQFS_IFREG | 0644;
    // Kept equal to the length of the content vector passed with it.
    file.st_size = int64_t(kData.size());
    ASSERT_NE(squashfs_tree_insert(b, name, file,
                                   std::make_shared<std::vector<uint8_t>>(kData.begin(), kData.end())),
              nullptr);
    std::vector<uint8_t> img;
    ASSERT_TRUE(squashfs_build_image(root, o, img));
    squashfs_free(root);
    squashfs_entry* back = squashfs_load_memory(img.data(), img.size());
    ASSERT_NE(back, nullptr);
    std::string path = "/" + d1 + "/" + d2 + "/" + name;
    uint8_t buf[16] = {};
    EXPECT_EQ(squashfs_read(back, path, buf, sizeof buf, 0), int64_t(kData.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), kData.size()), kData);
    squashfs_free(back);
}

TEST(LongPaths, MinifsReadsADeepPathOfLongestNames) {
    minifs_device* dev = minifs_mount("", "/", nullptr, 4u << 20, nullptr);
    ASSERT_NE(dev, nullptr);
    std::string path;
    for (int i = 0; i < 12; ++i) {  // 12 components of 32 bytes: 396 bytes in all
        path += "/" + std::string(size_t(MINIFS_MAX_NAME_LENGTH), char('a' + i));
        // Parents are made first, one per pass; the twelfth name is left for the file that the
        // open below creates.
        if (i < 11) {
            ASSERT_EQ(minifs_mkdir(dev, path.c_str(), 0755), 0) << i;
        }
    }
    minifs_Handle* h = minifs_open(dev, path.c_str(), MINIFS_O_CREATE | MINIFS_O_BINARY, 0644);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(minifs_write(h, kData.data(), uint32_t(kData.size()), 0), int(kData.size()));
    minifs_close(h);
    // Without the create flag, a failed lookup cannot be hidden by a new empty file.
    h = minifs_open(dev, path.c_str(), MINIFS_O_BINARY, 0);
    ASSERT_NE(h, nullptr);
    char buf[16] = {};
    EXPECT_EQ(minifs_read(h, buf, sizeof buf, 0), int(kData.size()));
    EXPECT_EQ(std::string(buf), kData);
    minifs_close(h);
    minifs_umount(dev);
}

}  // namespace
