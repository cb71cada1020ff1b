// The MINIFS row of the filesystem layer, driven as the flash core drives it.
#include "common/confined.h"
#include "flash/fs_layer.h"
#include "minifs_test_util.h"

namespace romforge::test {
namespace {

std::vector<uint8_t> read_via(const fs_ops& ops, void* fs, const char* path, uint32_t max = 1 << 20) {
    std::vector<uint8_t> buf(max);
    int n = ops.read(fs, path, buf.data(), max, 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
}

TEST(MinifsAdapter, EditSaveAndEditAgain) {
    const fs_ops& ops = *fs_ops_for(127);
    ASSERT_EQ(ops.type, 127);
    EXPECT_FALSE(ops.attach_on_conf);
    // A partition of 1 MiB whose content is an image of one file.
    std::vector<uint8_t> part(1 * MiB, 0xFF);
    {
        Disk d(20 * MiB);
        ASSERT_TRUE(put_file(d.dev, "/hello.txt", {'h', 'i'}));
        std::vector<uint8_t> img;
        minifs_mmap(d.dev, img);
        std::copy(img.begin(), img.end(), part.begin());
    }
    void* fs = ops.load(part.data(), 65536, uint32_t(part.size()), nullptr);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(read_via(ops, fs, "/hello.txt"), (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(read_via(ops, fs, "hello.txt"), (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(ops.read(fs, "/missing", part.data(), 4, 0), 0);
    // A first file fills block 1 and more; once it is removed block 1 is erased, so the saved
    // image starts with what the device holds in block 2.
    auto first = pseudo_random(70000, 2);
    EXPECT_EQ(ops.write(fs, "/first.bin", first.data(), uint32_t(first.size())), 0);
    auto big = pseudo_random(30000, 3);
    EXPECT_EQ(ops.write(fs, "new.bin", big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(ops.rm(fs, "/first.bin"), 0);
    EXPECT_EQ(ops.write(fs, "/no/dir/x", big.data(), 10), -1);
    EXPECT_EQ(ops.rm(fs, "/hello.txt"), 0);
    EXPECT_EQ(ops.rm(fs, "/hello.txt"), -1);

    // Save as the flash core does it: the new image replaces the partition's bytes.
    std::vector<uint8_t> img;
    ASSERT_TRUE(ops.serialise(fs, img));
    std::fill(part.begin(), part.end(), 0xFF);
    std::copy(img.begin(), img.end(), part.begin());
    // The device still matches its buffer: more edits and a second save are sound.
    EXPECT_EQ(read_via(ops, fs, "/new.bin"), big);
    EXPECT_EQ(ops.write(fs, "/after.txt", big.data(), 100), 0);
    std::vector<uint8_t> img2;
    ASSERT_TRUE(ops.serialise(fs, img2));
    ops.release(fs);

    Disk check(20 * MiB, false);
    std::copy(img2.begin(), img2.end(), check.mem.begin());
    std::string out = captured([&] { check.mount(); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(get_file(check.dev, "/new.bin"), big);
    EXPECT_EQ(get_file(check.dev, "/after.txt"), std::vector<uint8_t>(big.begin(), big.begin() + 100));
    EXPECT_EQ(minifs_exists(check.dev, "/hello.txt"), 2);
    out = captured([&] { minifs_ls(minifs_root(check.dev), 0); });
    EXPECT_EQ(out, "|-- after.txt\t\t(100)\n`-- new.bin\t\t(30000)\n");

    TempDir t;
    void* fs2 = ops.load(check.mem.data(), 0, uint32_t(check.mem.size()), nullptr);
    ConfinedDir dir;
    ASSERT_TRUE(dir.open_root(t.path(), false));
    dump_report report;
    EXPECT_EQ(ops.dump(fs2, dir, report), 2);
    EXPECT_EQ(read_bytes(t / "new.bin"), big);
    ops.release(fs2);
}

TEST(MinifsAdapter, EverythingRemovedSavesAnEmptyImage) {
    std::vector<uint8_t> part(2 * 65536, 0xFF);
    void* fs = fs_ops_for(127)->load(part.data(), 0, uint32_t(part.size()), nullptr);
    ASSERT_NE(fs, nullptr);
    uint8_t b[3] = {1, 2, 3};
    fs_ops_for(127)->write(fs, "/x", b, 3);
    fs_ops_for(127)->rm(fs, "/x");
    std::vector<uint8_t> img;
    ASSERT_TRUE(fs_ops_for(127)->serialise(fs, img));
    EXPECT_TRUE(img.empty());
    fs_ops_for(127)->release(fs);
}

}  // namespace
}  // namespace romforge::test
