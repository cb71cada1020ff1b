// A rebuild of a peer's squashfs image keeps the layout choices the peer made: a short file of
// zeros stored as one sparse block stays that (not a fragment), and an image stored without
// padding is not padded, so it still fits the partition sized to it.
#include <gtest/gtest.h>

#include "../squashfs/sqfs_test_util.h"
#include "support/test_util.h"

using namespace romforge::test;

namespace {

const std::string kHead =
    "table_version 2\nblock_size 0x10000\ncrc32 true\nwrite_protect false\nzlibmode false\n"
    "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n";

TEST(RebuildLayout, SparseBlockOfAPeerStaysSparse) {
    if (!require_peer("gensquashfs") || !require_peer("sqfsdiff")) return;
    TempDir tmp;
    write_bytes(tmp / "z", std::vector<uint8_t>(4096, 0));
    write_text(tmp / "h", "hi\n");
    write_text(tmp / "pack", "dir / 0755 0 0\nfile /z 0644 0 0 z\nfile /h 0644 0 0 h\n");
    RunResult g = run({"gensquashfs", "-F", tmp / "pack", "-D", tmp.path(), "-q", tmp / "peer.sqfs"});
    ASSERT_EQ(g.status, 0) << g.err;
    write_text(tmp / "flash.conf",
               "flash_size 0x400000\n" + kHead + "FS peer.sqfs true SQUASHFS ro 1 2 auto 0x10000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // An edit undone: the partition is rebuilt from an unchanged tree.
    r = run_romforge(
        {}, "open flash.bin\nadd FS/new h\nrm FS/new\nsave out.bin\nopen out.bin\ndumppar FS fs.img\n",
        tmp.path());
    EXPECT_EQ(r.err, "");
    RunResult d = run({"sqfsdiff", "-a", tmp / "peer.sqfs", "-b", tmp / "fs.img"});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
}

TEST(RebuildLayout, UnpaddedPeerImageFitsItsPartitionAfterARebuild) {
    if (!require_peer("gensquashfs")) return;
    TempDir tmp;
    make_dirs(tmp / "t");
    write_text(tmp / "t/h", "hi\n");
    RunResult g = run({"gensquashfs", "-D", tmp / "t", "-q", tmp / "padded.sqfs"});
    ASSERT_EQ(g.status, 0) << g.err;
    // The image without its padding: exactly bytes_used long.
    std::vector<uint8_t> img = read_bytes(tmp / "padded.sqfs");
    ASSERT_GE(img.size(), 48u);
    uint64_t used = 0;
    for (int i = 7; i >= 0; --i) used = used << 8 | img[40 + size_t(i)];
    ASSERT_NE(used % 4096, 0u);
    img.resize(size_t(used));
    write_bytes(tmp / "peer.sqfs", img);
    // flash_size auto: the last partition is exactly as long as its content. Without
    // unchanged_fs the image is loaded and built again.
    write_text(tmp / "flash.conf",
               "flash_size auto\n" + kHead + "FS peer.sqfs true SQUASHFS ro 1 2 auto auto 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({}, "open flash.bin\ndumppar FS fs.img\n", tmp.path());
    EXPECT_EQ(read_bytes(tmp / "fs.img").size(), img.size());
}

}  // namespace
