// What a load and a build leave behind and what they accept: nothing is written to the working
// directory, and a load refuses files larger than the stated limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/util.h"
#include "sqfs_test_util.h"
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

TEST(SquashfsLimits, FilesAboveTheLimitsAreRefused) {
    auto img = sample_image();
    struct Case {
        uint64_t max_file, max_total;
        const char* err;
    } cases[] = {
        {4999, 0, "squashfs error aborting: [squashfs_dir_scan_4 5]\n"},
        {0x7FFFFFFF, 6999, "squashfs error aborting: [squashfs_dir_scan_4 6]\n"},
    };
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    for (const Case& c : cases) {
        squashfs_state.limits.max_file_size = c.max_file;
        squashfs_state.limits.max_total_content = c.max_total;
        testing::internal::CaptureStderr();
        int status = 0;
        try {
            squashfs_free(squashfs_load_memory(img.data(), img.size()));
        } catch (const FatalExit& e) {
            status = e.status;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(status, 1);
    }
    squashfs_state.limits = squashfs_load_limits();
    set_fatal_handler(old);
    Tree ok(load(img));
    EXPECT_TRUE(ok);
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
