// What one image may make a load allocate: all filesystem partitions together stay within one
// budget, and a filesystem standing in bytes another filesystem partition covers is not
// expanded a second time.
#include "common/load_budget.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "cramfs/cramfs.h"
#include "flash/flash_internal.h"
#include "flash_test_util.h"

namespace romforge::test {
namespace {

constexpr size_t kTable = 0x10000;  // where the table partition starts in the image below

class LoadBudget : public FlashTest {
   protected:
    void SetUp() override {
        FlashTest::SetUp();
        // Two cramfs partitions of about 200 KiB each: a loaded cramfs holds its own copy of the
        // image (its files' pages are decompressed only when read), so that copy is what counts.
        make_dirs(t / "tree");
        write_bytes(t / "tree/noise", pseudo_random(200u << 10, 7));
        ASSERT_EQ(mkfs_cramfs((t / "tree").c_str(), (t / "root.cramfs").c_str()), 0);
        write_bytes(t / "boot.bin", pseudo_random(100, 1));
        write_text(t / "flash.conf",
                   "table_version 2\nflash_size 0x100000\n"
                   "BOOT boot.bin true RAW ro 0 1 0 0x10000 0\n"
                   "TABLE table.bin false RAW ro 0 1 auto 0x10000 0\n"
                   "ROOT root.cramfs true CRAMFS ro 0 1 auto 0x40000 0\n"
                   "ROOT2 root.cramfs true CRAMFS ro 0 1 auto auto 0\n");
        flash* f = flash_load_conf((t / "flash.conf").c_str());
        ASSERT_TRUE(f);
        ASSERT_EQ(flash_save(f, (t / "flash.bin").c_str(), 1), 0);
        flash_free(f);
        image = read_bytes(t / "flash.bin");
    }
    void TearDown() override {
        set_load_budget_limit(0);
        FlashTest::TearDown();
    }

    // Loads `img` and returns what it printed (capture_stdout takes the messages of every level).
    std::string load(const std::vector<uint8_t>& img, flash*& f) {
        testing::internal::CaptureStderr();
        std::string out = capture_stdout([&] { f = flash_load_bin_memory(img.data(), img.size(), false); });
        return out + testing::internal::GetCapturedStderr();
    }

    TempDir t;
    std::vector<uint8_t> image;
};

TEST_F(LoadBudget, AllPartitionsOfAnImageShareOneBudget) {
    flash* f = nullptr;
    std::string err = load(image, f);
    ASSERT_TRUE(f);
    EXPECT_TRUE(flash_get_partition(f, "ROOT")->fs);
    EXPECT_TRUE(flash_get_partition(f, "ROOT2")->fs);
    flash_free(f);

    // Room for one image, not for two.
    set_load_budget_limit(300u << 10);
    err = load(image, f);
    ASSERT_TRUE(f);
    EXPECT_TRUE(flash_get_partition(f, "ROOT")->fs);
    partition_data* second = flash_get_partition(f, "ROOT2");
    EXPECT_FALSE(second->fs);
    EXPECT_EQ(second->fs_damaged, 1);
    EXPECT_NE(err.find("passes the memory budget of 307200 bytes"), std::string::npos) << err;
    flash_free(f);

    // Each image has the whole budget: a second load is not charged for the first.
    err = load(image, f);
    ASSERT_TRUE(f);
    EXPECT_TRUE(flash_get_partition(f, "ROOT")->fs);
    flash_free(f);
}

TEST_F(LoadBudget, AConfigurationsFilesystemsShareOneBudget) {
    set_load_budget_limit(300u << 10);
    flash* f = nullptr;
    capture_stdout([&] { f = flash_load_conf((t / "flash.conf").c_str()); });
    ASSERT_TRUE(f);
    EXPECT_TRUE(flash_get_partition(f, "ROOT")->fs);
    EXPECT_FALSE(flash_get_partition(f, "ROOT2")->fs);
    flash_free(f);
}

TEST_F(LoadBudget, OverlappingFilesystemPartitionsAreExpandedOnce) {
    // ROOT2's descriptor moved onto ROOT's bytes.
    std::vector<uint8_t> img = image;
    uint32_t root_start = 0, root2_at = 0;
    for (unsigned i = 0; i < img[kTable + 4]; ++i) {
        size_t e = kTable + 5 + 28 * i;
        std::string name(reinterpret_cast<const char*>(&img[e]));
        if (name == "ROOT") root_start = get_be32(&img[e + 20]);
        if (name == "ROOT2") root2_at = uint32_t(e);
    }
    ASSERT_NE(root_start, 0u);
    ASSERT_NE(root2_at, 0u);
    put_be32(&img[root2_at + 20], root_start);
    put_be32(&img[root2_at + 8], 0x40000);
    put_be32(&img[kTable + 1020], uint32_t(crc32(0, &img[kTable], 1020)));

    flash* f = nullptr;
    std::string err = load(img, f);
    ASSERT_TRUE(f);
    EXPECT_NE(err.find("warning: partitions ROOT (0x20000-0x60000) and ROOT2 (0x20000-0x60000) overlap"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("partition ROOT2 overlaps another filesystem partition"), std::string::npos) << err;
    int loaded = 0;
    for (const char* n : {"ROOT", "ROOT2"}) {
        partition_data* p = flash_get_partition(f, n);
        if (p->fs)
            ++loaded;
        else
            EXPECT_EQ(p->fs_damaged, 1);
    }
    EXPECT_EQ(loaded, 1);
    flash_free(f);
}

}  // namespace
}  // namespace romforge::test
