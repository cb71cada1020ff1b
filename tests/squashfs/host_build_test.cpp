// Builds from a host directory straight into a file: the file holds the bytes of the same build
// made in memory (both versions, duplicates, hard links, blocks, tails and holes), and a host
// file that changes between the scan and the build fails the build without leaving a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fatal.h"
#include "common/util.h"
#include "squashfs/mkfs.h"
#include "support/test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// Builds images from one host directory by different routes and compares them byte for byte. The
// main test scans the directory into an entry tree, builds that tree in memory and into a file,
// then lets mkfs_squashfs_options do the whole job from the path. The last test shortens a file
// after the scan to force a failure. The caller owns the scanned tree and frees it after the
// builds, even a failed one.
void make_tree(const std::string& dir) {
    make_dirs(dir + "/d/e");
    std::vector<uint8_t> big = pseudo_random(3 * 131072 + 99, 1);
    // Zeroes the second of three 131072-byte runs, leaving a hole between data and a 99-byte tail
    // at the end.
    std::fill(big.begin() + 131072, big.begin() + 2 * 131072, 0);
    write_bytes(dir + "/big", big);
    write_bytes(dir + "/d/big_copy", big);
    write_bytes(dir + "/one_block", pseudo_random(131072, 2));
    write_bytes(dir + "/d/small", pseudo_random(300, 3));
    write_bytes(dir + "/d/e/small_copy", pseudo_random(300, 3));
    // Same length as small but another seed, so equal size alone must not make it a duplicate.
    write_bytes(dir + "/d/e/same_size", pseudo_random(300, 4));
    write_bytes(dir + "/empty", {});
    ASSERT_EQ(::link((dir + "/d/small").c_str(), (dir + "/hard").c_str()), 0);
    ASSERT_EQ(::symlink("d/small", (dir + "/link").c_str()), 0);
}

struct Case {
    const char* name;
    int version;
    const char* compressor;
    bool no_fragments;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostBuild : public testing::TestWithParam<Case> {};

TEST_P(HostBuild, FileHoldsTheBytesOfTheBuildInMemory) {
    // One time for every build, whenever the clock ticks.
    struct epoch {
        epoch() { setenv("SOURCE_DATE_EPOCH", "1700000000", 1); }
        // Runs on an early return from a failed assertion too, so the fixed time does not leak
        // into later tests.
        ~epoch() { unsetenv("SOURCE_DATE_EPOCH"); }
    } fixed;
    TempDir t;
    make_tree(t / "tree");
    squashfs_mkfs_options o;
    o.version = GetParam().version;
    o.compressor = GetParam().compressor;
    o.no_fragments = GetParam().no_fragments;
    // With several workers blocks may finish out of order, and the image must not show it.
    o.workers = 3;
    squashfs_entry* root = squashfs_scan_host(t / "tree", o);
    ASSERT_TRUE(root);
    std::vector<uint8_t> memory;
    ASSERT_TRUE(squashfs_build_image(root, o, memory));
    ASSERT_EQ(squashfs_build_file(root, o, t / "out.sqfs"), 0);
    squashfs_free(root);
    EXPECT_EQ(read_bytes(t / "out.sqfs"), memory);
    ASSERT_EQ(mkfs_squashfs_options(t / "tree", t / "again.sqfs", o), 0);
    EXPECT_EQ(read_bytes(t / "again.sqfs"), memory);
}

INSTANTIATE_TEST_SUITE_P(Variants, HostBuild,
                         testing::Values(Case{"xz", 4, "xz", false}, Case{"lz4", 4, "lz4", false},
                                         Case{"no_fragments", 4, "gzip", true}, Case{"v3", 3, "xz", false}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(HostBuild, FileChangedAfterTheScanFailsTheBuildAndLeavesNoImage) {
    // 500 bytes fit within one block of 131072, while 300000 span two blocks and a tail, so both
    // short and long files are covered.
    for (size_t size : {size_t(500), size_t(300000)}) {
        TempDir t;
        make_dirs(t / "tree");
        write_bytes(t / "tree/f", pseudo_random(size, 5));
        squashfs_mkfs_options o;
        squashfs_entry* root = squashfs_scan_host(t / "tree", o);
        ASSERT_TRUE(root);
        // The scanned tree still describes the full size, but only half the bytes are left to
        // read.
        ASSERT_EQ(::truncate((t / "tree/f").c_str(), off_t(size / 2)), 0);
        testing::internal::CaptureStderr();
        MessagesToStdout to_stdout;
        testing::internal::CaptureStdout();
        EXPECT_THROW(squashfs_build_file(root, o, t / "out.sqfs"), FatalExit);
        std::string said = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        squashfs_free(root);
        EXPECT_NE(
            said.find("squashfs: cannot read " + (t / "tree") + "/f: it changed while the image was made"),
            std::string::npos)
            << said;
        struct stat st;
        EXPECT_NE(::stat((t / "out.sqfs").c_str(), &st), 0);
        std::vector<std::string> names;
        // The one name left is the tree itself; counting names catches a leftover whatever it is
        // called.
        EXPECT_EQ(list_directory(t.path(), names), 1);  // no temporary left beside the tree
    }
}

}  // namespace
