// flash.conf content given as a host directory or an archive: mkflash builds the partition's
// filesystem from it, with the bytes the matching builder command gives; a raw partition keeps
// an archive as bytes and refuses a directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "../interop/host_tree_util.h"
#include "cramfs/cramfs.h"
#include "flash/flash.h"
#include "squashfs/state.h"
#include "support/test_util.h"

using namespace romforge::test;

namespace {

// Builds whole flash images from a flash.conf made of these shared keys plus each test's own
// partition lines, and checks the bytes, the contents or the refusal. The table takes the first
// 0x10000 bytes, so the first partition with an automatic offset starts at 0x10000. Tests that
// compare bytes set SOURCE_DATE_EPOCH around their builds and unset it afterwards, because the
// environment belongs to the whole process.
const char* const kKeys =
    "table_version 2\nflash_size 0x400000\nblock_size 0x10000\ncrc32 true\n"
    "write_protect false\nzlibmode false\n"
    "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n";

// The size test comes first so that the comparison cannot run past the end of the image. Bytes
// after the part are not looked at, so a filesystem smaller than its partition still matches.
bool holds_at(const std::vector<uint8_t>& image, size_t at, const std::vector<uint8_t>& part) {
    return image.size() >= at + part.size() && std::equal(part.begin(), part.end(), image.begin() + long(at));
}

TEST(ConfTree, FilesystemPartitionsAreBuiltFromDirectoriesAndArchives) {
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src, false);
    std::string plain = tmp / "plain";  // what minifs stores: no owners, one name per file
    make_dirs(plain + "/etc");
    write_text(plain + "/etc/passwd", "root\n");
    write_bytes(plain + "/big", pseudo_random(100000, 2));
    ASSERT_EQ(run({"tar", "-C", src, "-cf", tmp / "src.tar", "."}).status, 0);
    // Only etc is packed: the 100000 bytes of big alone would overflow the 0x10000 (65536) bytes
    // given to BLOB.
    ASSERT_EQ(run({"tar", "-C", plain, "-cf", tmp / "small.tar", "etc"}).status, 0);
    write_text(tmp / "flash.conf", std::string(kKeys) +
                                       "ROOT src true CRAMFS ro 1 2 auto 0x100000 0\n"
                                       "APP src.tar true SQUASHFS ro 1 2 auto 0x100000 0\n"
                                       "BLOB small.tar false RAW ro 0 0 auto 0x10000 0\n"
                                       "DATA plain false MINIFS rw 0 0 auto auto 0x10000\n");
    // Must cover the flash build and the separate builder runs alike, so that times stored in the
    // images do not make their bytes differ.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", tmp.path());
    RunResult c = run_romforge({"mkcramfs", src, "c.img"}, "", tmp.path());
    RunResult s = run_romforge({"mksqfs", "src.tar", "s.img"}, "", tmp.path());
    RunResult m = run_romforge({"mkminifs", plain, "m.img"}, "", tmp.path());
    RunResult again = run_romforge({"mkflash", "flash.conf", "rebuilt.bin"}, "", tmp.path());
    unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(c.status + s.status + m.status, 0);
    auto image = read_bytes(tmp / "flash.bin");
    // Offsets follow from the sizes in the configuration: ROOT at 0x10000 plus 0x100000 puts APP
    // at 0x110000, another 0x100000 puts BLOB at 0x210000, and its 0x10000 puts DATA at 0x220000.
    EXPECT_TRUE(holds_at(image, 0x10000, read_bytes(tmp / "c.img")));
    EXPECT_TRUE(holds_at(image, 0x110000, read_bytes(tmp / "s.img")));
    EXPECT_TRUE(holds_at(image, 0x210000, read_bytes(tmp / "small.tar")));  // raw: the archive's bytes
    EXPECT_TRUE(holds_at(image, 0x220000, read_bytes(tmp / "m.img")));
    // Without unchanged_fs the trees are rebuilt and read back the same.
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    // The commands go in as standard input, with no arguments. The expected output has one newline
    // after each file's own, so "root\n" appears as "root\n\n".
    r = run_romforge({}, "open rebuilt.bin\ncat ROOT/etc/passwd\ncat APP/etc/hard\ncat DATA/etc/passwd\n",
                     tmp.path());
    EXPECT_EQ(r.out, "root:x:0:0::/root:/bin/sh\n\nroot:x:0:0::/root:/bin/sh\n\nroot\n\n");
}

TEST(ConfTree, RawPartitionNamingADirectoryIsAnError) {
    TempDir tmp;
    make_dirs(tmp / "tree");
    write_text(tmp / "flash.conf", std::string(kKeys) + "KERNEL tree true RAW ro 0 0 auto 0x10000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", tmp.path());
    EXPECT_EQ(r.status, 1);
    // Compares all of standard error, so an additional warning would fail the test too.
    EXPECT_EQ(r.err,
              "error: partition KERNEL: content ./tree is a directory, but only a CRAMFS, SQUASHFS or MINIFS "
              "partition is built from one\nmkflash error.\n");
    EXPECT_FALSE(exists(tmp / "flash.bin"));
}

}  // namespace

namespace {

// Two builds of one configuration with SOURCE_DATE_EPOCH set, a second apart and with different
// worker counts for the cramfs and squashfs builders, are the same bytes.
TEST(ConfTree, BuildsAreReproducibleAcrossTimeAndWorkerCounts) {
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src, false);
    // Each file gets its own seed, so the contents differ and give the workers separate data. The
    // eight add up to 800000 bytes, within the 0x200000 given to ROOT.
    for (int i = 0; i < 8; i++)
        write_bytes(src + "/f" + std::to_string(i), pseudo_random(100000, uint32_t(i)));
    write_text(tmp / "flash.conf", std::string(kKeys) +
                                       "ROOT src true CRAMFS ro 1 2 auto 0x200000 0\n"
                                       "APP src true SQUASHFS ro 1 2 auto auto 0\n");
    setenv("SOURCE_DATE_EPOCH", "1600000001", 1);
    // Builds inside the test process, because the worker counts are set through global settings
    // that a separate command would not see. A configuration that does not load counts as -1, and
    // the captured output is shown only when the check fails.
    auto build = [&](unsigned workers, const std::string& out) {
        romforge::cramfs_settings().threads = workers;
        romforge::squashfs_state().workers = int(workers);
        testing::internal::CaptureStdout();
        flash* f = flash_load_conf((tmp / "flash.conf").c_str());
        int rc = f ? flash_save(f, (tmp / out).c_str(), 0) : -1;
        flash_free(f);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << out << printed;
    };
    build(1, "one.bin");
    // Moves the clock on by at least a second, so a build that stored the current time instead of
    // the set one would differ.
    sleep(1);
    build(7, "seven.bin");
    unsetenv("SOURCE_DATE_EPOCH");
    // The settings outlive this test, so the count of 7 must not carry over to later tests in the
    // process.
    romforge::cramfs_settings().threads = 0;
    romforge::squashfs_state().workers = 0;
    auto one = read_bytes(tmp / "one.bin");
    // 0x400000 is the flash_size from the shared keys. Without this check two equally empty or
    // short results would pass as identical.
    EXPECT_EQ(one.size(), 0x400000u);
    EXPECT_TRUE(one == read_bytes(tmp / "seven.bin"));
}

}  // namespace
