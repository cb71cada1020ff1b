// Failures that end the romforge command come back to a library caller as values: the call
// fails with its reason and the status the command ends with, the process goes on, and a
// following load and save work. The command itself still ends with its old status and message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/last_error.h"
#include "common/util.h"
#include "flash_test_util.h"
#include "romforge/romforge.h"

namespace romforge::test {
namespace {

void drop(void*, int, const char*) {}

class NoExit : public FlashTest {
   protected:
    void SetUp() override {
        FlashTest::SetUp();
        // A cramfs whose root inode points past the superblock: the format's fatal case.
        make_dirs(dir / "tree");
        write_text(dir / "tree/a.txt", "a");
        ASSERT_EQ(run_romforge({"mkcramfs", dir / "tree", dir / "good.cramfs"}).status, 0);
        std::vector<uint8_t> c = read_bytes(dir / "good.cramfs");
        uint32_t w = get_le32(c.data() + 72);
        put_le32(c.data() + 72, (w & 0x3F) | (20u << 6));
        put_le32(c.data() + 32, 0);
        put_le32(c.data() + 32, crc32_of(c.data(), c.size()));
        write_bytes(dir / "bad.cramfs", c);
        write_text(dir / "ok.txt", "ok");
        romforge_set_message_handler(drop, nullptr);
    }
    void TearDown() override {
        romforge_set_message_handler(nullptr, nullptr);
        FlashTest::TearDown();
    }

    static std::string conf_with(const std::string& root, const std::string& table_size = "0x10000") {
        return "flash_size 0x40000\n"
               "TABLE NULL false RAW ro 0 0 0 " +
               table_size +
               " 0\n"
               "K ok.txt true RAW ro 0 0 auto 0x10000 0\n"
               "ROOT " +
               root + " true CRAMFS ro 0 0 auto 0x20000 0\n";
    }

    static std::string many_partitions() {
        std::string text = "flash_size 0\nTABLE NULL false RAW ro 0 0 0 0x10000 0\n";
        for (int i = 0; i < 12; ++i)
            text += "P" + std::to_string(i) + " ok.txt false RAW ro 0 0 auto 0x10000 0\n";
        return text;
    }

    // After a failure the process is fully usable: a sound configuration loads and saves.
    void expect_usable() {
        write_text(dir / "good.conf", conf_with("good.cramfs"));
        flash* f = flash_load_conf((dir / "good.conf").c_str());
        ASSERT_TRUE(f) << romforge_last_error();
        EXPECT_EQ(flash_save(f, (dir / "out.bin").c_str(), 0), 0) << romforge_last_error();
        flash_free(f);
        flash* g = flash_load_bin((dir / "out.bin").c_str());
        ASSERT_TRUE(g) << romforge_last_error();
        uint8_t b = 0;
        EXPECT_EQ(flash_read(g, "ROOT/a.txt", &b, 1, 0), 1);
        flash_free(g);
    }
};

TEST_F(NoExit, FormerProcessEndingPathsFailWithTheirReason) {
    struct Case {
        const char* what;
        std::string conf;
        int status;          // what the command ends with
        const char* reason;  // part of romforge_last_error()
    } cases[] = {
        {"no room left for the table",
         "table_version 2\nflash_size 0x100000\nblock_size 0x10000\n"
         "BOOT NULL false RAW ro 0 1 0 0x100000 0\nTABLE NULL false RAW ro 0 1 auto 0x10000 0\n",
         1, "TABLE"},
        {"content larger than its partition",
         "flash_size 0\nTABLE NULL false RAW ro 0 0 0 0x10000 0\nK ok.txt true RAW ro 0 0 auto 0 0\n", 1,
         "partition K"},
        {"more partitions than the table holds", many_partitions(), 1, "No more than 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(dir / "flash.conf", c.conf);
        flash* f = nullptr;
        EXPECT_NO_THROW(f = flash_load_conf((dir / "flash.conf").c_str()));
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(error_fatal_status(), c.status);
        EXPECT_NE(std::string(romforge_last_error()).find(c.reason), std::string::npos)
            << romforge_last_error();
        expect_usable();

        // The command ends where it always did, with the same status.
        RunResult r = run_romforge({"mkflash", "flash.conf", "x.bin"}, "", dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
}

// A cramfs whose root inode points past the superblock used to end the process; now its
// partition is kept as loaded and marked damaged, and the configuration loads.
TEST_F(NoExit, BadCramfsRootOffsetIsADamagedPartition) {
    write_text(dir / "flash.conf", conf_with("bad.cramfs"));
    flash* f = flash_load_conf((dir / "flash.conf").c_str());
    ASSERT_TRUE(f) << romforge_last_error();
    EXPECT_EQ(flash_get_partition(f, "ROOT")->fs_damaged, 1);
    flash_free(f);
    expect_usable();
}

}  // namespace
}  // namespace romforge::test
