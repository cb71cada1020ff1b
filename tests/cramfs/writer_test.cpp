// Writer limits and host-scan details: oversized files, the pending-directory limit, the output
// file failing, the scan's sort order and objects without data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/bytes.h"
#include "common/fatal.h"
#include "cramfs/cramfs.h"
#include "support/test_util.h"

using namespace romforge;
using romforge::test::TempDir;

namespace {

TEST(CramfsWriter, HostFileOverSizeLimitIsCut) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    std::string big = t / "src/big";
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputc('x', f);
    ASSERT_EQ(0, ftruncate(fileno(f), 0x1000005));  // sparse: zeros after the first byte
    std::fclose(f);
    ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto img = romforge::test::read_bytes(t / "img");
    EXPECT_EQ(get_le32(&img[76 + 4]) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(get_le32(&img[40]), 4096u);  // pages of 0xFFFFFF bytes
    entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    std::vector<uint8_t> back(0x1000005);
    EXPECT_EQ(0xFFFFFF, cramfs_read(root, "/big", back.data(), uint32_t(back.size()), 0));
    EXPECT_EQ(back[0], 'x');
    cramfs_free(root);
}

TEST(CramfsWriter, TooManyPendingDirectoriesEndTheBuild) {
    set_fatal_handler(fatal_throw_handler);
    entry* root = cramfs_new_root();
    for (int i = 0; i < 101; ++i) {
        std::string d = "/d" + std::to_string(1000 + i);
        ASSERT_TRUE(cramfs_mkdir(root, d.c_str()));
        ASSERT_TRUE(cramfs_add_buffer(root, (d + "/f").c_str(), nullptr, 0));
    }
    std::vector<uint8_t> img;
    EXPECT_TRUE(cramfs_rm(root, "/d1100") == 0 && cramfs_mmap(root, img));  // 100 pending is fine
    ASSERT_TRUE(cramfs_mkdir(root, "/d1100"));
    ASSERT_TRUE(cramfs_add_buffer(root, "/d1100/f", nullptr, 0));
    testing::internal::CaptureStderr();
    try {
        cramfs_mmap(root, img);
        ADD_FAILURE() << "101 pending directories must end the build";
    } catch (const FatalExit& e) {
        EXPECT_EQ(e.status, 8);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Exceeded MAXENTRIES.  Raise this value in mkcramfs and recompile.  Exiting.\n");
    cramfs_free(root);
    set_fatal_handler(nullptr);
}

TEST(CramfsWriter, UnwritableOutput) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, mkfs_cramfs((t / "src").c_str(), (t / "no/such/dir/img").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ROM image write failed (-1 4096)\n");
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
