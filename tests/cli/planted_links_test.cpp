// Files the user never named (the table file beside a saved image, the self-test's files) are made
// fresh: a symbolic link planted at their name is replaced, and what it points at is untouched.
// The image the user names still follows a link, as cp does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_util.h"

namespace romforge::test {
namespace {

bool is_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(PlantedLinks, TableFileBesideTheImageIsReplacedNotFollowed) {
    TempDir d;
    write_text(d / "boot.bin", "boot");
    write_text(d / "flash.conf",
               "table_version 2\nflash_size 0x40000\ncrc32 true\n"
               "TABLE NULL false RAW ro 0 0 0 0x10000 0\n"
               "BOOT boot.bin true RAW ro 0 0 0x10000 0x10000 0\n");
    ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path()).status, 0);
    make_dirs(d / "out");
    write_text(d / "victim", "not to be written");
    ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "out/table.bin").c_str()), 0);
    // The image named by the user is a link too: that one is followed.
    write_text(d / "real.bin", "old");
    ASSERT_EQ(::symlink((d / "real.bin").c_str(), (d / "out/img.bin").c_str()), 0);
    RunResult r = run_romforge({}, "open img.bin\nsave out/img.bin\n", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(d / "victim"), "not to be written");
    EXPECT_FALSE(is_link(d / "out/table.bin"));
    EXPECT_EQ(read_bytes(d / "out/table.bin").size(), 1024u);  // the version 2 table
    EXPECT_TRUE(is_link(d / "out/img.bin"));
    EXPECT_EQ(read_bytes(d / "real.bin").size(), 0x40000u);
}

TEST(PlantedLinks, SelfTestFilesAreReplacedNotFollowed) {
    TempDir d;
    write_text(d / "test.bin", std::string(5000, 'x'));
    write_text(d / "victim1", "one");
    write_text(d / "victim2", "two");
    ASSERT_EQ(::symlink((d / "victim1").c_str(), (d / "test.bin.zlib").c_str()), 0);
    ASSERT_EQ(::symlink((d / "victim2").c_str(), (d / "a.bin").c_str()), 0);
    RunResult r = run_romforge({"tmpdebug"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(d / "victim1"), "one");
    EXPECT_EQ(read_text(d / "victim2"), "two");
    EXPECT_FALSE(is_link(d / "test.bin.zlib"));
    EXPECT_FALSE(is_link(d / "a.bin"));
    EXPECT_EQ(read_text(d / "a.bin"), std::string(5000, 'x'));
}

}  // namespace
}  // namespace romforge::test
