// Bare filesystem images, as builders and vendors hand them out, opened without a flash.conf:
// probed by their magic, shown as one partition named by the type word, listed, read, edited and
// saved back as a bare image of the same format, which the peers read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../squashfs/sqfs_test_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

struct Format {
    const char* name;
    std::vector<std::string> build;  // the builder command (source and image appended)
    const char* word;                // the one partition's name
    const char* peer;                // a peer that lists the saved image, or null
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class Standalone : public ::testing::TestWithParam<Format> {
   protected:
    TempDir d;
};

TEST_P(Standalone, OpensListsReadsEditsSavesAndReopens) {
    const Format& f = GetParam();
    make_dirs(d / "tree/etc");
    write_text(d / "tree/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write_text(d / "motd", "welcome\n");
    std::vector<std::string> build = f.build;
    build.push_back("tree");
    build.push_back("fs.img");
    ASSERT_EQ(run_romforge(build, "", d.path()).status, 0);
    const std::vector<uint8_t> before = read_bytes(d / "fs.img");
    const std::string part = f.word;

    RunResult r = run_romforge({"-i", "fs.img", "ls"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0  " + part), std::string::npos) << r.out;
    r = run_romforge({"-i", "fs.img", "cat", part + "/etc/passwd"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "root:x:0:0:root:/root:/bin/sh\n\n");
    // A save without changes gives the file back byte for byte.
    r = run_romforge({"-i", "fs.img", "save", "same.img"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes(d / "same.img") == before);

    r = run_romforge({"-i", "fs.img", "add", part + "/etc/motd", "motd"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({"-i", "fs.img", "rm", part + "/etc/passwd"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({}, "open fs.img\ncat " + part + "/etc/motd\nls -l " + part + "\n", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("welcome\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("passwd"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // Still a bare image of the same format, not a flash image.
    r = run_romforge({"-i", "fs.img", "check"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (f.peer) {
        ASSERT_TRUE(have_program(f.peer));
        RunResult p = std::string(f.peer) == "rdsquashfs"
                          ? run({"rdsquashfs", "-c", "/etc/motd", d / "fs.img"})
                          : run({"7zz", "e", "-so", d / "fs.img", "etc/motd"});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "welcome\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Standalone,
                         ::testing::Values(Format{"cramfs", {"mkcramfs"}, "CRAMFS", "7zz"},
                                           Format{"squashfs4", {"mksqfs"}, "SQUASHFS", "rdsquashfs"},
                                           Format{"squashfs3", {"mksqfs", "-3"}, "SQUASHFS", "7zz"},
                                           Format{"minifs", {"mkminifs"}, "MINIFS", nullptr}),
                         [](const auto& i) { return std::string(i.param.name); });

// A peer-made squashfs edited in place through -i, then judged by the peers: the saved image
// differs from the original by exactly the added file.
TEST(StandalonePeer, GensquashfsImageEditedThroughTheCommand) {
    TempDir d;
    SampleTree tree = make_sample_tree(d / "src", 131072, false);
    ASSERT_FALSE(gensquashfs(tree, d / "rootfs.sqfs", 131072).empty());
    ASSERT_TRUE(require_peer("sqfsdiff") && require_peer("rdsquashfs"));
    std::filesystem::copy_file(d / "rootfs.sqfs", d / "orig.sqfs");
    write_text(d / "motd", "welcome to the box\n");
    RunResult r = run_romforge({"-i", "rootfs.sqfs", "add", "SQUASHFS/motd", "motd"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult p = run({"rdsquashfs", "-c", "/motd", d / "rootfs.sqfs"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "welcome to the box\n");
    p = run({"sqfsdiff", "-a", d / "orig.sqfs", "-b", d / "rootfs.sqfs"});
    EXPECT_EQ(p.status, 1) << p.out << p.err;  // differences found
    EXPECT_EQ(p.out, "> motd\n") << p.out;     // only in the edited image
}

// Files that hold no filesystem and no table stay refused, with the message they always had.
TEST(StandalonePeer, NoFilesystemNoTableIsRefused) {
    TempDir d;
    write_bytes(d / "junk.bin", pseudo_random(8192, 9));
    RunResult r = run_romforge({"-i", "junk.bin", "ls"}, "", d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "junk.bin: no partition table found\n");
}

}  // namespace
}  // namespace romforge::test

namespace romforge::test {
namespace {

// mkminifs writes a large first file's header again after its data and deletes the first one:
// the image then starts with a deleted page, and is still recognised.
TEST(StandalonePeer, MinifsWhoseFirstHeaderWasRewrittenOpens) {
    TempDir d;
    make_dirs(d / "tree");
    write_bytes(d / "tree/a_big.bin", pseudo_random(300000, 4));
    write_text(d / "tree/b.txt", "hi\n");
    ASSERT_EQ(run_romforge({"mkminifs", "tree", "m.img"}, "", d.path()).status, 0);
    std::vector<uint8_t> img = read_bytes(d / "m.img");
    ASSERT_GE(img.size(), 512u);
    ASSERT_EQ(img[500 + 8], 0) << "the first page is expected to be a deleted header";
    RunResult r = run_romforge({"-i", "m.img", "cat", "MINIFS/b.txt"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hi\n\n");
}

}  // namespace
}  // namespace romforge::test
