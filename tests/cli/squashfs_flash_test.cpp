// A flash image with a SQUASHFS partition made from a peer-made image, through the binary:
// opened, listed, read, dumped, added to, removed from, saved and reopened; the saved
// partition is then read by the peers.
#include <gtest/gtest.h>

#include <string>

#include "../squashfs/sqfs_test_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

// Builds a flash image whose ROOT partition is a squashfs image from gensquashfs, then drives the
// binary over it in interactive sessions. SetUp leaves the sample tree, the peer's image bytes,
// boot.bin and img.bin in one temporary directory, and the tests build on those files. One test
// edits, saves and reopens the image and has other squashfs tools read the result; the other two
// put bytes into ROOT that cannot be read as a tree and check that the image can still be built
// and opened.
class SquashfsFlash : public ::testing::Test {
   protected:
    void SetUp() override {
        tree = make_sample_tree(d / "src", 131072, false);
        peer = gensquashfs(tree, d / "root.sqfs", 131072);
        // An empty result means there is no peer image to test with; a fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_FALSE(peer.empty());
        write_bytes(d / "boot.bin", pseudo_random(0x100, 1));
        // BOOT fills 0 to 0x8000, the table follows there, and ROOT starts at 0x10000. The file
        // names are relative, so mkflash has to run in the same directory.
        write_text(d / "flash.conf",
                   "table_version 2\n"
                   "flash_size 0x400000\n"
                   "crc32 true\n"
                   "BOOT  boot.bin  true  RAW      ro 0 0 0       0x8000 0\n"
                   "TABLE NULL      false RAW      ro 0 0 0x8000  auto   auto\n"
                   "ROOT  root.sqfs true  SQUASHFS rw 0 1 0x10000 auto   0\n");
        RunResult r = run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Each call is a new process: edits reach a later session only through a file that was saved.
    RunResult session(const std::string& input) { return run_romforge({}, input, d.path()); }

    TempDir d;
    SampleTree tree;
    std::vector<uint8_t> peer;
};

TEST_F(SquashfsFlash, OpenEditSaveReopen) {
    write_text(d / "motd.txt", "welcome to the box\n");
    // The dump comes before the edits, so it must still show the original tree, including the
    // directory "empty" that is removed afterwards.
    RunResult r = session(
        "open img.bin\n"
        "ls ROOT\n"
        "cat ROOT/a/b/c/deep.txt\n"
        "dump out\n"
        "add ROOT/etc_motd motd.txt\n"
        "add ROOT/a/b/c/more motd.txt\n"
        "rm ROOT/dup1\n"
        "rm ROOT//empty\n"
        "save img2.bin\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("|-- a\n|   `-- b\n|       `-- c\n|           `-- deep.txt\t\t(5)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("|-- small\t\t(100)\n"), std::string::npos);
    EXPECT_NE(r.out.find("`-- text\t\t(188890)\n"), std::string::npos);
    // cat adds a newline after the content: the five bytes of "deep\n" come out as "deep\n\n".
    EXPECT_NE(r.out.find("deep\n\n"), std::string::npos);
    // The dump holds the raw partition and the unpacked files.
    EXPECT_TRUE(exists(d / "out/BIN.ROOT"));
    // The sample files lie on disk under a leading underscore. Comparing inside EXPECT_TRUE keeps
    // a mismatch from printing whole files.
    EXPECT_TRUE(read_bytes(d / "out/ROOT/one_block_plus") == read_bytes(tree.files + "/_one_block_plus"));
    EXPECT_EQ(read_text(d / "out/ROOT/a/b/c/deep.txt"), "deep\n");
    EXPECT_TRUE(exists(d / "out/ROOT/empty"));

    RunResult r2 = session(
        "open img2.bin\n"
        "cat ROOT/etc_motd\n"
        "cat ROOT/a/b/c/more\n"
        "ls ROOT\n"
        "dumppar ROOT root2.sqfs\n"
        "save img3.bin\n");
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_NE(r2.out.find("welcome to the box\n\n"), std::string::npos) << r2.out;
    EXPECT_EQ(r2.out.find("dup1"), std::string::npos);
    // The pattern starts at the dashes so that it matches an entry in the middle of a directory as
    // well as the last one.
    EXPECT_EQ(r2.out.find("-- empty\n"), std::string::npos);
    EXPECT_NE(r2.out.find("dup2"), std::string::npos);
    EXPECT_TRUE(exists(d / "img3.bin"));

    // The saved partition, as the peers see it.
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("7zz"));
    RunResult desc = run({"rdsquashfs", "-d", d / "root2.sqfs"});
    ASSERT_EQ(desc.status, 0) << desc.err;
    // Added files get mode 0644 and owner 0:0; the device node and the symbolic link checked next
    // were never edited and must survive the rewrite.
    EXPECT_NE(desc.out.find("file etc_motd 0644 0 0"), std::string::npos) << desc.out;
    EXPECT_NE(desc.out.find("file a/b/c/more 0644 0 0"), std::string::npos);
    EXPECT_NE(desc.out.find("nod dev/console 0600 0 0 c 5 1"), std::string::npos);
    EXPECT_NE(desc.out.find("slink link 0777 0 0 /a/b/c/deep.txt"), std::string::npos);
    EXPECT_EQ(desc.out.find("dup1"), std::string::npos);
    EXPECT_EQ(desc.out.find("dir empty "), std::string::npos);
    EXPECT_EQ(run({"rdsquashfs", "-c", "/etc_motd", d / "root2.sqfs"}).out, "welcome to the box\n");
    RunResult big = run({"rdsquashfs", "-c", "/sparse", d / "root2.sqfs"});
    EXPECT_TRUE(std::vector<uint8_t>(big.out.begin(), big.out.end()) == read_bytes(tree.files + "/_sparse"));
    RunResult l7 = run({"7zz", "l", d / "root2.sqfs"});
    EXPECT_EQ(l7.status, 0) << l7.err;
    EXPECT_NE(l7.out.find("etc_motd"), std::string::npos);
    EXPECT_NE(l7.out.find("one_block_plus"), std::string::npos);
}

TEST_F(SquashfsFlash, DamagedPartitionIsRawBytes) {
    // A partition that is no squashfs image has no tree: file access fails, the rest works.
    write_bytes(d / "junk.sqfs", pseudo_random(5000, 3));
    write_text(d / "bad.conf",
               "table_version 2\n"
               "flash_size 0x100000\n"
               "BOOT  boot.bin  true  RAW      ro 0 0 0       0x8000 0\n"
               "TABLE NULL      false RAW      ro 0 0 0x8000  auto   auto\n"
               "ROOT  junk.sqfs true  SQUASHFS rw 0 1 0x10000 auto   0\n");
    RunResult r = run_romforge({"mkflash", "bad.conf", "bad.bin"}, "", d.path());
    // Building succeeds although the partition cannot be read as squashfs; the reason appears only
    // on standard error.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("squashfs error: [squashfs_load 2]"), std::string::npos) << r.err;
    RunResult s = session("open bad.bin\ncat ROOT/x\ndump out\n");
    // The failed cat does not change the session's status, and the dump after it still runs.
    EXPECT_EQ(s.status, 0);
    // The dump says why the partition has no files, on standard error.
    EXPECT_NE(s.err.find("squashfs_load_memory error."), std::string::npos) << s.err;
}

TEST_F(SquashfsFlash, UnknownCompressorIsNamedAndTheBytesKept) {
    std::vector<uint8_t> odd = peer;
    // The superblock of squashfs 4.0 keeps its compressor id in two little-endian bytes at offset
    // 20, so this changes the id and leaves the rest of the image as it was.
    odd[20] = 7;  // a compressor id past the known ones
    write_bytes(d / "odd.sqfs", odd);
    write_text(d / "odd.conf",
               "table_version 2\n"
               "flash_size 0x400000\n"
               "BOOT  boot.bin  true  RAW      ro 0 0 0       0x8000 0\n"
               "TABLE NULL      false RAW      ro 0 0 0x8000  auto   auto\n"
               "ROOT  odd.sqfs  true  SQUASHFS rw 0 1 0x10000 auto   0\n");
    RunResult r = run_romforge({"mkflash", "odd.conf", "odd.bin"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    RunResult s = session("open odd.bin\nsave odd2.bin\ndumppar ROOT back.sqfs\n");
    // Comparing the whole of standard error also proves that the message comes once, not again for
    // the save or the dumppar.
    EXPECT_EQ(s.err, "ROOT: squashfs compressor 7 (unknown) is not supported\n");
    // Equality covers the length too: dumppar gives back the image without the unused rest of the
    // partition.
    EXPECT_TRUE(read_bytes(d / "back.sqfs") == odd);
}

}  // namespace
}  // namespace romforge::test
