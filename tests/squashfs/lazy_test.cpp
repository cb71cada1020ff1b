// A lazily loaded tree shows what a whole load shows (names, attributes, link targets, extended
// attributes, contents), makes nodes only where a lookup goes, and rebuilds to the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sqfs_test_util.h"

namespace romforge::test {
namespace {

squashfs_entry* load_lazy(const std::vector<uint8_t>& image) {
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    squashfs_entry* root = nullptr;
    try {
        root = squashfs_load_memory(image.data(), image.size(), nullptr, true, true);
    } catch (const FatalExit& e) {
        ADD_FAILURE() << "load ended the process with status " << e.status;
    }
    set_fatal_handler(old);
    return root;
}

// One line per entry below `path`, depth first, from the listing functions.
void describe(squashfs_entry* root, const std::string& path, std::string& out) {
    std::vector<std::pair<std::string, bool>> dirs;
    ASSERT_TRUE(squashfs_view_list(root, path, [&](const squashfs_entry& e) {
        const squashfs_stat& s = e.stbuf;
        out += e.path + " " + std::to_string(s.st_mode) + " " + std::to_string(s.st_uid) + ":" +
               std::to_string(s.st_gid) + " " + std::to_string(s.st_size) + " " +
               std::to_string(s.st_mtime_s) + " " + std::to_string(s.st_ino) + " " +
               std::to_string(s.st_rdev) + " " + std::to_string(e.xattrs.size());
        if (e.content()) out += " -> " + std::string(reinterpret_cast<const char*>(e.content()));
        out += "\n";
        dirs.emplace_back(e.path, (s.st_mode & SQFS_IFMT) == SQFS_IFDIR);
        return true;
    }));
    for (const auto& dir : dirs) {
        const std::string& p = dir.first;
        bool seen = squashfs_view(root, p, [&](const squashfs_entry& e) { EXPECT_EQ(e.path, p); });
        EXPECT_TRUE(seen) << p;
        if (dir.second) describe(root, p, out);
    }
}

size_t made_nodes(const squashfs_entry* d) {
    size_t n = 0;
    for (const squashfs_entry* c = d->child; c; c = c->next) n += 1 + made_nodes(c);
    return n;
}

TEST(SquashfsLazy, ShowsWhatAWholeLoadShowsAndRebuildsTheSameBytes) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 4096);
    std::vector<uint8_t> img = gensquashfs(t, tmp / "img.sqfs", 4096, {"--keep-xattr"});
    ASSERT_FALSE(img.empty());
    Tree whole(load(img));
    Tree lazy(load_lazy(img));
    ASSERT_TRUE(whole && lazy);

    std::string a, b;
    describe(whole.get(), "/", a);
    describe(lazy.get(), "/", b);
    EXPECT_EQ(a, b);
    // Listing made no node; a lookup makes the directories on its way only.
    EXPECT_EQ(made_nodes(lazy.get()), 0u);
    EXPECT_FALSE(squashfs_view(lazy.get(), "/a/b/nothing", [](const squashfs_entry&) {}));
    EXPECT_FALSE(squashfs_view_list(lazy.get(), "/small", [](const squashfs_entry&) { return true; }));
    squashfs_entry* deep = squashfs_find(lazy.get(), "a/b/c/deep.txt");
    ASSERT_TRUE(deep);
    EXPECT_EQ(squashfs_node_bytes(deep), std::vector<uint8_t>({'d', 'e', 'e', 'p', '\n'}));
    EXPECT_LT(made_nodes(lazy.get()), 30u);
    EXPECT_EQ(squashfs_find(lazy.get(), "/many/entry_299")->stbuf.st_size,
              squashfs_find(whole.get(), "/many/entry_299")->stbuf.st_size);

    // The same edits on both, then the same image.
    for (squashfs_entry* root : {whole.get(), lazy.get()}) {
        EXPECT_EQ(squashfs_rm(root, "/many/entry_007"), 0);
        ASSERT_TRUE(squashfs_find(root, "/dev/sda"));
        squashfs_find(root, "/dev/sda")->stbuf.st_uid = 77;
    }
    // One build time for both, or two builds either side of a second differ in mkfs_time.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    std::vector<uint8_t> ra = rebuild(whole.get()), rb = rebuild(lazy.get());
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_FALSE(ra.empty());
    EXPECT_TRUE(ra == rb);
    std::string after_a, after_b;
    describe(whole.get(), "/", after_a);
    describe(lazy.get(), "/", after_b);
    EXPECT_EQ(after_a, after_b);
}

}  // namespace
}  // namespace romforge::test
