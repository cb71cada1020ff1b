// Images written by our cramfs writer, judged by 7zz: listing and extraction must give back the
// host tree's names, contents and link targets.
#include <gtest/gtest.h>

#include <sstream>

#include "cramfs/cramfs.h"
#include "cramfs/host_tree.h"
#include "support/test_util.h"

using namespace romforge::test;

namespace {

// Runs 7zz's technical listing and returns the archive members' paths in sorted order, each with a
// leading "/" so they compare directly with the keys of describe_tree. A failed run is reported by
// EXPECT, so the caller still gets whatever was parsed.
std::vector<std::string> listed_paths(const std::string& image) {
    RunResult r = run({"7zz", "l", "-slt", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> paths;
    std::istringstream in(r.out);
    bool body = false;
    for (std::string line; std::getline(in, line);) {
        // The header above the dashed line has a "Path = " of its own that names the archive, so
        // paths count only from here on. "Path = etc/passwd" loses its 7-character label and
        // becomes "/etc/passwd".
        if (line.rfind("----------", 0) == 0) body = true;
        if (body && line.rfind("Path = ", 0) == 0) paths.push_back("/" + line.substr(7));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(CramfsInterop, SevenZipListsAndExtractsMkcramfsImage) {
    // A missing 7zz fails the test instead of skipping it.
    ASSERT_TRUE(have_program("7zz")) << "7zz (7zip) is needed for this test";
    TempDir t;
    make_sample_tree(t / "src");
    ASSERT_EQ(0, romforge::mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));

    auto want = describe_tree(t / "src");
    std::vector<std::string> want_paths;
    for (auto& [p, _] : want) want_paths.push_back(p);
    EXPECT_EQ(listed_paths(t / "img"), want_paths);

    RunResult x = run({"7zz", "x", "-y", "-snld", "-o" + (t / "out"), t / "img"});
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_EQ(describe_tree(t / "out"), want);
}

TEST(CramfsInterop, SevenZipExtractsEditedRebuild) {
    ASSERT_TRUE(have_program("7zz")) << "7zz (7zip) is needed for this test";
    TempDir t;
    make_sample_tree(t / "src");
    ASSERT_EQ(0, romforge::mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto img = read_bytes(t / "img");
    romforge::entry* root = romforge::cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    ASSERT_EQ(0, romforge::cramfs_rm(root, "/usr/lib/deep"));
    // 8193 is two 4096-byte blocks plus one byte, so the last block holds a single byte.
    auto added = pseudo_random(8193, 21);
    ASSERT_TRUE(romforge::cramfs_add_buffer(root, "/etc/added.bin", added.data(), uint32_t(added.size())));
    std::vector<uint8_t> rebuilt;
    ASSERT_TRUE(romforge::cramfs_mmap(root, rebuilt));
    romforge::cramfs_free(root);
    write_bytes(t / "img2", rebuilt);

    auto want = describe_tree(t / "src");
    // Repeats the edits on the expected tree. The prefix match drops the directory and what lies
    // under it, and erase hands back the next iterator because the erased one can't be advanced.
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind("/usr/lib/deep", 0) == 0 ? want.erase(it) : std::next(it);
    want["/etc/added.bin"] = file_summary(added);
    RunResult x = run({"7zz", "x", "-y", "-snld", "-o" + (t / "out"), t / "img2"});
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_EQ(describe_tree(t / "out"), want);
}

}  // namespace

namespace {

// Device nodes, FIFOs and sockets carry offset 0 (no data): 7-Zip tests such an image clean, and
// our reader keeps their modes and device numbers.
TEST(CramfsInterop, SpecialFilesCarryNoOffsetAndSevenZipTestsThem) {
    ASSERT_TRUE(have_program("7zz")) << "7zz (7zip) is needed for this test";
    struct Special {
        const char* path;
        // For device nodes size holds the device number, major << 8 | minor, so 8:1 is 0x0801.
        // mode includes the type bits: 0x2180 is S_IFCHR | 0600.
        uint32_t mode, size;
    };
    const Special specials[] = {{"/dev/console", 0x2180, 0x0501},  // character 5:1
                                {"/dev/sda1", 0x6180, 0x0801},     // block 8:1
                                {"/dev/fifo", 0x1180, 0},
                                {"/dev/sock", 0xC1ED, 0}};
    romforge::entry* root = romforge::cramfs_new_root();
    ASSERT_TRUE(romforge::cramfs_mkdir(root, "/dev"));
    auto data = pseudo_random(5000, 4);
    // The offset arithmetic below needs this entry to come before "dev" and its 5-byte name to pad
    // to 8.
    ASSERT_TRUE(romforge::cramfs_add_buffer(root, "/a.bin", data.data(), uint32_t(data.size())));
    for (const Special& s : specials) {
        // Added as an empty file, then turned into a special one by overwriting its fields; size
        // is no buffer length here, so has_buf is cleared.
        romforge::entry* e = romforge::cramfs_add_buffer(root, s.path, nullptr, 0);
        ASSERT_TRUE(e);
        e->mode = s.mode;
        e->size = s.size;
        e->has_buf = false;
    }
    std::vector<uint8_t> img;
    ASSERT_TRUE(romforge::cramfs_mmap(root, img));
    romforge::cramfs_free(root);
    TempDir t;
    write_bytes(t / "img", img);

    romforge::entry* back = romforge::cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(back);
    for (const Special& s : specials) {
        romforge::entry* e = romforge::cramfs_find(back, s.path);
        ASSERT_TRUE(e) << s.path;
        EXPECT_EQ(e->mode, s.mode) << s.path;
        EXPECT_EQ(e->size, s.size) << s.path;
    }
    romforge::cramfs_free(back);
    // The /dev listing: console, fifo, sda1, sock; each inode's offset word is 0.
    uint32_t dev_listing = (romforge::get_le32(&img[76 + 12 + 8 + 8]) >> 6) * 4;
    // In dev_listing, 76 is the end of the superblock with its root inode, 12 + 8 skips a.bin's
    // inode and padded name, and the last 8 reaches dev's offset word. Its upper 26 bits count
    // 4-byte units.
    size_t at = dev_listing;
    for (int i = 0; i < 4; ++i) {
        uint32_t w2 = romforge::get_le32(&img[at + 8]);
        EXPECT_EQ(w2 >> 6, 0u) << "entry " << i;
        // The low 6 bits give the name length in 4-byte units: "console" pads to 8 bytes, or 2
        // units, so the next inode is 20 bytes on.
        at += 12 + (w2 & 0x3F) * 4;
    }
    // Testing writes nothing to the host, so no device node has to be created.
    RunResult r = run({"7zz", "t", t / "img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
