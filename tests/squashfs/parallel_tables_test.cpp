// The inode and directory tables of a large image are decompressed by several workers: the
// tree is the same as when one thread decompresses them, and a damaged block gives the same
// messages and result.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "sqfs_test_util.h"

namespace romforge::test {
namespace {

// Runs `f` with this thread allowed on one CPU (so that it uses one worker), then as before.
template <class F>
void on_one_cpu(F f) {
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    f();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

void describe(squashfs_entry* root, const std::string& path, std::string& out) {
    std::vector<std::string> dirs;
    squashfs_view_list(root, path, [&](const squashfs_entry& e) {
        const squashfs_stat& s = e.stbuf;
        out += e.path + " " + std::to_string(s.st_mode) + " " + std::to_string(s.st_uid) + " " +
               std::to_string(s.st_size) + " " + std::to_string(s.st_ino) + "\n";
        if ((s.st_mode & SQFS_IFMT) == SQFS_IFDIR) dirs.push_back(e.path);
        return true;
    });
    for (const std::string& d : dirs) describe(root, d, out);
}

std::string load_and_describe(const std::vector<uint8_t>& img) {
    std::string out;
    std::string said = run_captured([&] {
        Tree root(squashfs_load_memory(img.data(), img.size(), nullptr, true, true));
        if (root) describe(root.get(), "/", out);
        out += root ? "loaded\n" : "refused\n";
    });
    return said + out;
}

TEST(SquashfsParallelTables, TheTreeIsTheSameOnOneWorkerAndOnMany) {
    TempDir tmp;
    SampleTree t{tmp / "pack.txt", tmp / "files"};
    make_dirs(t.files);
    write_bytes(t.files + "/one", {'x'});
    std::string pack;
    for (int d = 0; d < 40; ++d) {
        pack += "dir /d" + std::to_string(d) + " 0755 " + std::to_string(d) + " 0\n";
        for (int f = 0; f < 150; ++f)
            pack += "file /d" + std::to_string(d) + "/some_longer_file_name_" + std::to_string(f) + " 0644 " +
                    std::to_string(f % 7) + " 0 one\n";
    }
    write_text(t.pack, pack);
    std::vector<uint8_t> img = gensquashfs(t, tmp / "img.sqfs", 4096);
    ASSERT_FALSE(img.empty());
    const uint64_t inodes = get_le64(img.data() + 64), dirs = get_le64(img.data() + 72);
    size_t blocks = 0;
    for (uint64_t pos = inodes; pos < dirs; ++blocks) pos += 2 + (get_le16(img.data() + pos) & 0x7FFF);
    ASSERT_GE(blocks, 20u) << "enough inode blocks for several workers";
    std::string many = load_and_describe(img), one;
    on_one_cpu([&] { one = load_and_describe(img); });
    EXPECT_EQ(many, one);
    EXPECT_NE(many.find("/d39/some_longer_file_name_149 "), std::string::npos);

    // A damaged block in the middle of the inode table.
    flip_byte(img, size_t(inodes + (dirs - inodes) / 2));
    many = load_and_describe(img);
    on_one_cpu([&] { one = load_and_describe(img); });
    EXPECT_EQ(many, one);
    EXPECT_NE(many.find("refused"), std::string::npos) << many;
}

}  // namespace
}  // namespace romforge::test
