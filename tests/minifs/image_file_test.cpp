// Builds whose storage is the image file being written: the bytes equal those of the same build
// on a RAM disk (minifs_mmap) over geometries and histories that evict blocks from the window,
// read them back, erase them and leave holes to close up; a failed write leaves no file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/host_io.h"
#include "common/util.h"
#include "minifs_test_util.h"

namespace romforge::test {
namespace {

using Steps = void (*)(minifs_device*);

void small_tree(minifs_device* dev) {
    minifs_mkdir(dev, "/etc", 0755);
    put_file(dev, "/etc/passwd", std::vector<uint8_t>{'r', 'o', 'o', 't', '\n'});
    minifs_symlink(dev, "/etc/passwd", "/pw");
}

// About 6 MiB stored: many more blocks than the window holds.
void many_blocks(minifs_device* dev) {
    minifs_mkdir(dev, "/d", 0755);
    for (int i = 0; i < 12; ++i)
        put_file(dev, "/d/f" + std::to_string(i), pseudo_random(512 * 1024 + size_t(i) * 777, uint32_t(i)));
}

// Files removed and rewritten: blocks are erased in the middle of the device, holes the image
// closes up, and old blocks take deletion marks long after they left the window.
void holes(minifs_device* dev) {
    for (int i = 0; i < 30; ++i) put_file(dev, "/f" + std::to_string(i), pseudo_random(100000, uint32_t(i)));
    for (int i = 0; i < 30; i += 2) minifs_rmfile(dev, ("/f" + std::to_string(i)).c_str());
    for (int i = 1; i < 30; i += 6)
        put_file(dev, "/f" + std::to_string(i), pseudo_random(3000, uint32_t(i + 50)));
    for (int i = 0; i < 200; ++i) put_file(dev, "/s" + std::to_string(i), pseudo_random(size_t(i) * 7, 9));
}

// A device filled over and over: the collector copies live pages out of old blocks.
void collected(minifs_device* dev) {
    for (int round = 0; round < 6; ++round)
        for (int i = 0; i < 40; ++i)
            put_file(dev, "/r" + std::to_string(i),
                     pseudo_random(20000 + size_t(round) * 100, uint32_t(round * 40 + i)));
}

struct Case {
    const char* name;
    size_t size;
    Steps steps;
};

class ImageFile : public ::testing::TestWithParam<Case> {};

TEST_P(ImageFile, SameBytesAsTheRamDisk) {
    const Case& c = GetParam();
    std::vector<uint8_t> expected;
    {
        minifs_device* dev = minifs_mount("", "/", nullptr, c.size, nullptr);
        ASSERT_TRUE(dev);
        c.steps(dev);
        if (c.steps == holes) {
            // The history leaves an erased block between blocks with live pages.
            int last = 0, gaps = 0;
            for (int b = dev->StartBlock; b <= dev->EndBlock; ++b)
                if (dev->blocks[b].blockInfo.pagesInUse > 0) last = b;
            for (int b = dev->StartBlock; b < last; ++b) gaps += dev->blocks[b].blockInfo.pagesInUse == 0;
            EXPECT_GT(gaps, 0);
        }
        ASSERT_TRUE(minifs_mmap(dev, expected));
        minifs_umount(dev);
    }
    TempDir d;
    std::string image = d / "out.img";
    {
        AtomicFile out;
        ASSERT_TRUE(out.open(image));
        minifs_device* dev = minifs_mount_image_file(c.size, out);
        ASSERT_TRUE(dev);
        c.steps(dev);
        ASSERT_TRUE(minifs_finish_image_file(dev));
        minifs_umount(dev);
        ASSERT_TRUE(out.commit());
    }
    std::vector<uint8_t> got = read_bytes(image);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Builds, ImageFile,
                         ::testing::Values(Case{"small_in_two_blocks", 2 * 65536, small_tree},
                                           Case{"small_in_64MiB", 64 * MiB, small_tree},
                                           Case{"many_blocks", 20 * MiB, many_blocks},
                                           Case{"holes", 8 * MiB, holes},
                                           Case{"collected", 2 * MiB, collected},
                                           Case{"past_the_usable_blocks", 80 * MiB, holes}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageFileFaults, AFailedWriteLeavesNoFile) {
    TempDir d;
    std::string image = d / "out.img";
    fault_io io;
    io.fail(io_call::write, 3, ENOSPC);
    host_io_scope scope(io);
    AtomicFile out;
    ASSERT_TRUE(out.open(image));
    minifs_device* dev = minifs_mount_image_file(20 * MiB, out);
    ASSERT_TRUE(dev);
    many_blocks(dev);
    EXPECT_FALSE(minifs_finish_image_file(dev));
    EXPECT_EQ(errno, ENOSPC);
    minifs_umount(dev);
    out.abandon();
    EXPECT_TRUE(io.fired());
    EXPECT_TRUE(std::filesystem::is_empty(d.path()));
}

TEST(ImageFileFaults, StreamsOnlyToRegularFilesOutsideTheSourceTree) {
    TempDir d;
    make_dirs(d / "tree/sub");
    make_dirs(d / "treeish");
    EXPECT_TRUE(minifs_streams_to((d / "img").c_str(), (d / "tree").c_str()));
    EXPECT_TRUE(minifs_streams_to((d / "treeish/img").c_str(), (d / "tree").c_str()));
    EXPECT_FALSE(minifs_streams_to((d / "tree/img").c_str(), (d / "tree").c_str()));
    EXPECT_FALSE(minifs_streams_to((d / "tree/sub/img").c_str(), (d / "tree").c_str()));
    EXPECT_FALSE(minifs_streams_to("/dev/null", (d / "tree").c_str()));
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(minifs_streams_to((d / "fifo").c_str(), (d / "tree").c_str()));
}

}  // namespace
}  // namespace romforge::test
