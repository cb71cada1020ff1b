// The editable tree: sorted insert, adding and its refusals, removing, read ranges, the listing
// format, printing a file, and dumping into a host directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "sqfs_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// An empty 4.0 tree made by hand, as a load would leave it.
Tree empty_tree() {
    // The returned handle holds just the root entry, and its deleter passes that to squashfs_free.
    // The tests reach this data block through `t->image`, so it must be fully set up before the
    // handle is returned.
    auto* info = new squashfs_data;
    info->version = 4;
    info->entry_table = hash_new(800, nullptr);
    inode root;
    // Type and mode must agree: 0x41ED is octal 040755, a directory with permissions 0755. The
    // number 7 is arbitrary but fixes what follows, since the next node made in this tree gets 8.
    root.type = 1;
    root.mode = 0x41ED;
    root.inode_number = 7;
    squashfs_entry* r = squashfs_entry_new(info, "/", &root, nullptr);
    // The root is recorded twice, as the image's root entry and in the path table under "/".
    info->root_entry = r;
    hash_add(info->entry_table, "/", r);
    return Tree(r);
}

// Follows `child` and then the `next` links, so the result shows sibling order. It reads neither
// `prev` nor `last_child`, so a test that depends on those has to check them itself.
std::vector<std::string> child_names(squashfs_entry* dir) {
    std::vector<std::string> names;
    for (squashfs_entry* c = dir->child; c; c = c->next) names.push_back(c->name);
    return names;
}

// The length comes from the string, so a terminating zero is not counted: "x" is stored as one
// byte. A refused add comes back as null, which the tests below check.
squashfs_entry* add_text(squashfs_entry* root, const std::string& path, const std::string& text) {
    return squashfs_add_buffer(root, path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The adds cover the different insert positions: "y" goes after "a", "x" between the two, "B"
// before the head and "z" after the tail.
TEST(SquashfsTree, SortedInsert) {
    Tree t = empty_tree();
    ASSERT_TRUE(add_text(t.get(), "/a", "1"));
    ASSERT_TRUE(add_text(t.get(), "/y", "2"));
    ASSERT_TRUE(add_text(t.get(), "/x", "3"));
    EXPECT_EQ(child_names(t.get()), (std::vector<std::string>{"a", "x", "y"}));
    ASSERT_TRUE(add_text(t.get(), "/B", "4"));  // upper case sorts first in byte order
    EXPECT_EQ(child_names(t.get()), (std::vector<std::string>{"B", "a", "x", "y"}));
    ASSERT_TRUE(add_text(t.get(), "/z", "5"));
    // An insert at either end must also move the parent's end pointers, which a walk along `next`
    // would not reveal. The new head must have no `prev`.
    EXPECT_EQ(t->last_child->name, "z");
    EXPECT_EQ(t->child->name, "B");
    EXPECT_EQ(t->child->prev, nullptr);
}

// `last_node` is the next number to hand out, not the last one used. The root has 7, so it starts
// at 8; /etc takes 8, /etc/passwd takes 9, and 10 is left.
TEST(SquashfsTree, AddedNodesTakeFixedAttributesAndNewNumbers) {
    Tree t = empty_tree();
    ASSERT_EQ(t->image->last_node, 8u);
    squashfs_entry* d = squashfs_mkdir(t.get(), "/etc");
    ASSERT_TRUE(d);
    // 0x41FD is octal 040775, a directory with 0775, so a made directory differs from the root's
    // 0755.
    EXPECT_EQ(d->stbuf.st_mode, 0x41FD);
    EXPECT_EQ(d->stbuf.st_ino, 8u);
    squashfs_entry* f = add_text(t.get(), "/etc/passwd", "root:x:0:0\n");
    ASSERT_TRUE(f);
    // 0x81A4 is octal 0100644, a regular file with 0644.
    EXPECT_EQ(f->stbuf.st_mode, 0x81A4);
    EXPECT_EQ(f->stbuf.st_uid, 0u);
    EXPECT_EQ(f->stbuf.st_gid, 0u);
    EXPECT_EQ(f->stbuf.st_ino, 9u);
    // For a regular file `data` holds the size in bytes; "root:x:0:0" and its newline make 11.
    EXPECT_EQ(f->cur_inode.data, 11);
    EXPECT_EQ(f->path, "/etc/passwd");
    EXPECT_EQ(t->image->last_node, 10u);
    // Both path forms of the flash layer reach the node.
    EXPECT_EQ(squashfs_find(t.get(), "etc/passwd"), f);
    EXPECT_EQ(squashfs_find(t.get(), "//etc/passwd"), f);
}

TEST(SquashfsTree, AddRefusals) {
    Tree t = empty_tree();
    ASSERT_TRUE(add_text(t.get(), "/file", "x"));
    EXPECT_EQ(add_text(t.get(), "/missing/x", "1"), nullptr);  // parent missing
    EXPECT_EQ(add_text(t.get(), "/file/x", "1"), nullptr);     // parent is a file
    EXPECT_EQ(add_text(t.get(), "/file", "again"), nullptr);   // never two of one name
    EXPECT_EQ(squashfs_mkdir(t.get(), "/missing/d"), nullptr);
    // A refusal must leave the tree as it was: no second entry is linked, and the earlier content
    // "x" is not replaced.
    EXPECT_EQ(child_names(t.get()), std::vector<std::string>{"file"});
    EXPECT_EQ(content_of(t.get(), "/file"), "x");
}

TEST(SquashfsTree, RemoveTakesEverythingBelow) {
    Tree t = empty_tree();
    squashfs_mkdir(t.get(), "/d");
    squashfs_mkdir(t.get(), "/d/e");
    add_text(t.get(), "/d/e/f", "f");
    add_text(t.get(), "/d/g", "g");
    add_text(t.get(), "/h", "h");
    // /d holds both a file and a nested directory with its own file, so the removal has to go down
    // more than one level.
    EXPECT_EQ(squashfs_rm(t.get(), "/d"), 0);
    for (const char* p : {"/d", "/d/e", "/d/e/f", "/d/g"}) EXPECT_EQ(squashfs_find(t.get(), p), nullptr) << p;
    EXPECT_EQ(child_names(t.get()), std::vector<std::string>{"h"});
    // /d sorted before /h, so once it is unlinked "h" must be both the first and the last child.
    EXPECT_EQ(t->last_child->name, "h");
    // Removing a path that does not exist counts as success and returns 0.
    EXPECT_EQ(squashfs_rm(t.get(), "/not/there"), 0);
    EXPECT_EQ(squashfs_rm(t.get(), "/h"), 0);
    // Taking out the sole child must clear both end pointers; a stale `last_child` would point at
    // a removed node when the next add comes.
    EXPECT_EQ(t->child, nullptr);
    EXPECT_EQ(t->last_child, nullptr);
    // The name can be used again.
    EXPECT_TRUE(add_text(t.get(), "/h", "new"));
}

// Nodes live in the tree's arena: slots given back by removals are handed out again, and more
// nodes than one chunk holds keep their contents through edits and the release of the tree.
TEST(SquashfsTree, ArenaSlotsAreReusedAcrossEdits) {
    // Each round makes one directory and 300 files, then removes them together. The content
    // includes the round, for example "2299" for f299 in the last one, so bytes left from an
    // earlier round would not match.
    Tree t = empty_tree();
    for (int round = 0; round < 3; round++) {
        ASSERT_NE(squashfs_mkdir(t.get(), "/d"), nullptr);
        for (int i = 0; i < 300; i++)
            ASSERT_TRUE(add_text(t.get(), "/d/f" + std::to_string(i), std::to_string(round * 1000 + i)));
        // The first child here is /d itself.
        EXPECT_TRUE(t->child->in_arena);
        EXPECT_EQ(content_of(t.get(), "/d/f299"), std::to_string(round * 1000 + 299));
        EXPECT_EQ(content_of(t.get(), "/d/f0"), std::to_string(round * 1000));
        ASSERT_EQ(squashfs_rm(t.get(), "/d"), 0);
        EXPECT_EQ(t->child, nullptr);
    }
    ASSERT_TRUE(add_text(t.get(), "/kept", "kept"));
    EXPECT_EQ(content_of(t.get(), "/kept"), "kept");
}

// A node made without an image and linked into a tree is released with it, as are unlinked
// nodes of the arena.
TEST(SquashfsTree, TreeWithForeignNodeIsReleasedWhole) {
    // Nothing here checks the release directly. It happens when `t` goes out of scope after the
    // last expectation, so a wrong release would show as a crash or in a memory checker.
    Tree t = empty_tree();
    squashfs_mkdir(t.get(), "/d");
    inode f;
    f.type = 2;
    f.mode = 0x81A4;
    // With a null image there is no arena to take the slot from, so the node is allocated on its
    // own and `in_arena` stays false.
    squashfs_entry* loose = squashfs_entry_new(nullptr, "loose", &f, nullptr);
    ASSERT_NE(loose, nullptr);
    EXPECT_FALSE(loose->in_arena);
    // The node was made without an image, so its pointer is set by hand before it joins the tree.
    loose->image = t->image;
    entry_add_child(squashfs_find(t.get(), "/d"), loose);
    // The pointer is not kept and the node has no parent, so it can be released only through the
    // arena.
    EXPECT_NE(squashfs_entry_new(t->image, "unlinked", &f, nullptr), nullptr);
    EXPECT_EQ(child_names(squashfs_find(t.get(), "/d")), std::vector<std::string>{"loose"});
}

TEST(SquashfsTree, LinkTargetTextCopiesAndMoves) {
    inode a;
    // The length is passed explicitly: "target/path" is 11 bytes.
    a.symlink.assign("target/path", 11);
    // The copy is made before `a` is moved from, and must keep its own text afterwards.
    inode b = a;
    EXPECT_EQ(std::string(b.symlink.begin(), b.symlink.end()), "target/path");
    EXPECT_STREQ(b.symlink.c_str(), "target/path");
    inode c = std::move(a);
    EXPECT_EQ(c.symlink.size(), 11u);
    EXPECT_TRUE(a.symlink.empty());  // NOLINT: a moved-from text is empty
    b.symlink = c.symlink;
    EXPECT_TRUE(b.symlink == c.symlink);
    b.symlink.clear();
    // A cleared text must still give a valid empty C string, not a null pointer.
    EXPECT_STREQ(b.symlink.c_str(), "");
}

// Names and paths read like strings whether their bytes are the arena's or their own.
TEST(SquashfsTree, NamesAndPathsReadAsStrings) {
    Tree t = empty_tree();
    squashfs_mkdir(t.get(), "/etc");
    ASSERT_TRUE(add_text(t.get(), "/etc/passwd", "x"));
    squashfs_entry* f = squashfs_find(t.get(), "/etc/passwd");
    ASSERT_NE(f, nullptr);
    // Built from a literal, so its bytes do not come from the arena; comparing it with `copy`
    // mixes the two kinds of storage.
    squashfs_path own = "/etc/passwd";
    squashfs_path copy = f->path;  // shares the arena's bytes
    EXPECT_TRUE(copy == own);
    EXPECT_EQ(f->name, "passwd");
    EXPECT_EQ(f->name.size(), 6u);
    // Joining must work with the path on either side of the operator and give an ordinary string.
    EXPECT_EQ("/root" + f->path, "/root/etc/passwd");
    EXPECT_EQ(f->path + "/x", "/etc/passwd/x");
    EXPECT_EQ(std::string("<") + f->name + ">", "<passwd>");
    std::string as_string = f->path;
    EXPECT_EQ(as_string, "/etc/passwd");
    own = std::string("/other");
    EXPECT_STREQ(own.c_str(), "/other");
    squashfs_path moved = std::move(own);
    EXPECT_EQ(moved, "/other");
    EXPECT_TRUE(squashfs_path().empty());
    EXPECT_STREQ(squashfs_path().c_str(), "");
    // The root's path is empty although its name is "/", so a prefix such as "/root" joined with
    // it stays "/root", with no trailing slash.
    EXPECT_TRUE(t->path.empty());
}

TEST(SquashfsTree, ReadRanges) {
    Tree t = empty_tree();
    add_text(t.get(), "/f", "0123456789abcdef");
    // A null pointer is accepted with size 0, and the node then has no buffer at all.
    squashfs_entry* empty = squashfs_add_buffer(t.get(), "/empty", nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->buf, nullptr);
    squashfs_mkdir(t.get(), "/d");
    uint8_t buf[32];
    struct Case {
        const char* path;
        size_t size;
        uint64_t offset;
        int64_t result;
    } cases[] = {
        {"/f", 32, 0, 16}, {"/f", 10, 12, 4},    {"/f", 10, 16, 0}, {"/f", 10, 100, 0},
        {"/f", 3, 2, 3},   {"/empty", 10, 0, 0}, {"/d", 10, 0, 0},  {"/none", 10, 0, 0},
    };
    // Reads are cut at the end of the file: 10 bytes from offset 12 of 16 give 4. Offsets at or
    // past the end, a directory and a missing path give 0 rather than a negative result.
    for (const Case& c : cases)
        EXPECT_EQ(squashfs_read(t.get(), c.path, buf, c.size, c.offset), c.result) << c.path;
    ASSERT_EQ(squashfs_read(t.get(), "/f", buf, 10, 12), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "cdef");
}

TEST(SquashfsTree, ListingFormat) {
    Tree t = empty_tree();
    squashfs_mkdir(t.get(), "/bin");
    // The vector is a temporary that lives until the end of this statement, so the pointer is
    // valid during the call but not after it.
    squashfs_add_buffer(t.get(), "/bin/ls", std::vector<uint8_t>(1000).data(), 1000);
    squashfs_add_buffer(t.get(), "/bin/sh", std::vector<uint8_t>(2000).data(), 2000);
    squashfs_add_buffer(t.get(), "/init", std::vector<uint8_t>(500).data(), 500);
    testing::internal::CaptureStdout();
    EXPECT_EQ(squashfs_ls(t.get(), 0), 0);
    // A directory with siblings after it puts a bar in the column of its children, and the last
    // sibling gets a backquote. Files add two tabs and their size; directories add nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "|-- bin\n"
              "|   |-- ls\t\t(1000)\n"
              "|   `-- sh\t\t(2000)\n"
              "`-- init\t\t(500)\n");
    // A last directory draws blanks for its column.
    squashfs_mkdir(t.get(), "/var");
    squashfs_mkdir(t.get(), "/var/log");
    add_text(t.get(), "/var/log/x", "x");
    testing::internal::CaptureStdout();
    // The listing starts with the children of the given directory, so "var" itself is not printed.
    squashfs_ls(squashfs_find(t.get(), "/var"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "`-- log\n    `-- x\t\t(1)\n");
}

TEST(SquashfsTree, Cat) {
    Tree t = empty_tree();
    // The zero byte in the middle ends the printed text, so the "x" after it must not appear in
    // the output.
    const uint8_t text[] = {'h', 'i', 0, 'x'};
    squashfs_add_buffer(t.get(), "/t", text, sizeof text);
    squashfs_mkdir(t.get(), "/d");
    testing::internal::CaptureStdout();
    EXPECT_EQ(squashfs_cat(t.get(), "/t"), 0);
    // A directory is not an error for the result, while a missing path returns 1.
    EXPECT_EQ(squashfs_cat(t.get(), "/d"), 0);
    EXPECT_EQ(squashfs_cat(t.get(), "/none"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hi\n\n");
}

TEST(SquashfsTree, DumpWritesFilesDirectoriesLinksAndNodes) {
    Tree t = empty_tree();
    squashfs_mkdir(t.get(), "/d");
    add_text(t.get(), "/d/f", "short");
    squashfs_add_buffer(t.get(), "/empty", nullptr, 0);
    // A symbolic link and a device, as a load makes them.
    inode link;
    link.type = 3;
    link.mode = 0xA1FF;
    // `data` is the length of the target without its terminator: 3 for "abc", though the buffer
    // below holds 4 bytes.
    link.data = 3;
    squashfs_entry* l = squashfs_entry_new(t->image, "lnk", &link, nullptr);
    l->buf = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'a', 'b', 'c', 0});
    entry_add_child(t.get(), l);
    inode dev;
    dev.type = 5;
    // 0x2180 is octal 020600, a character device with 0600. In `data`, 0x501 stands for major 5
    // and minor 1.
    dev.mode = 0x2180;
    dev.data = 0x501;
    entry_add_child(t.get(), squashfs_entry_new(t->image, "console", &dev, nullptr));

    TempDir tmp;
    std::string out = tmp / "out";
    make_dirs(out + "/d");
    // The old content is longer than the new, so a dump that did not truncate or replace the file
    // would leave a tail behind "short".
    write_text(out + "/d/f", "a much longer old content");
    testing::internal::CaptureStdout();
    EXPECT_EQ(squashfs_dump(t.get(), out), 0);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(out + "/d/f"), "short");  // overwritten files are replaced
    EXPECT_TRUE(exists(out + "/empty"));
    EXPECT_EQ(read_bytes(out + "/empty").size(), 0u);
    struct stat st;
    // lstat looks at the link itself; stat would follow it to "abc", which does not exist.
    ASSERT_EQ(lstat((out + "/lnk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[16];
    ASSERT_EQ(readlink((out + "/lnk").c_str(), target, sizeof target), 3);
    // readlink adds no terminating zero, so the string is built with the length.
    EXPECT_EQ(std::string(target, 3), "abc");
    // Making device nodes needs root. Without it the dump still returns 0, skips the node and
    // reports the count.
    if (geteuid() == 0) {
        ASSERT_EQ(lstat((out + "/console").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), 5u);
        EXPECT_EQ(minor(st.st_rdev), 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
        EXPECT_NE(lstat((out + "/console").c_str(), &st), 0);
        EXPECT_EQ(said, "1 device nodes and fifos not created (not running as root)\n");
    }
}

TEST(SquashfsTree, DumpNeverWritesOutsideItsTarget) {
    Tree t = empty_tree();
    // Names a hostile image could carry.
    for (const char* name : {"..", ".", "", "a/b"}) {
        // These nodes are linked directly because adding goes by path, where "a/b" would mean a
        // file "b" below "a" and not a single name with a slash in it.
        inode f;
        f.type = 2;
        f.mode = 0x81A4;
        f.data = 4;
        squashfs_entry* e = squashfs_entry_new(t->image, name, &f, nullptr);
        e->buf = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'e', 'v', 'i', 'l'});
        entry_add_child(t.get(), e);
    }
    squashfs_mkdir(t.get(), "/sub");
    add_text(t.get(), "/sub/x", "inside");
    add_text(t.get(), "/planted", "inside");

    TempDir tmp;
    std::string out = tmp / "out", outside = tmp / "outside";
    make_dirs(out);
    make_dirs(outside);
    // Links planted in the target must not be followed.
    ASSERT_EQ(symlink(outside.c_str(), (out + "/sub").c_str()), 0);
    // This link dangles, so writing through it would create the file "victim" outside the target.
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (out + "/planted").c_str()), 0);
    testing::internal::CaptureStderr();
    // The refusals make the result -1, but the dump carries on with the other entries, as /planted
    // shows below.
    EXPECT_EQ(squashfs_dump(t.get(), out), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("out/sub is a link or not a directory, nothing dumped into it"), std::string::npos)
        << err;
    EXPECT_NE(err.find("unsafe name \"..\" not dumped"), std::string::npos) << err;
    EXPECT_NE(err.find("unsafe name \"a/b\" not dumped"), std::string::npos) << err;
    EXPECT_NE(err.find("unsafe name \"\" not dumped"), std::string::npos) << err;
    EXPECT_FALSE(exists(tmp / "evil"));
    EXPECT_FALSE(exists(outside + "/x"));
    EXPECT_FALSE(exists(outside + "/victim"));
    // Together with the missing "victim", this shows that the planted link was replaced by a
    // regular file and not followed.
    EXPECT_EQ(read_text(out + "/planted"), "inside");
    EXPECT_FALSE(exists(out + "/a"));
}

// mkfs_squashfs builds a 4.0 image of a host directory that loads back with the same tree.
TEST(SquashfsTree, MkfsBuildsFromAHostDirectory) {
    TempDir tmp;
    make_dirs(tmp / "src/sub");
    write_text(tmp / "src/sub/a.txt", "alpha\n");
    write_bytes(tmp / "src/big", pseudo_random(200000, 3));
    ASSERT_EQ(symlink("sub/a.txt", (tmp / "src/link").c_str()), 0);
    // 0751 differs from the 0644 that added files get, so a mode not taken from the host would be
    // noticed.
    ASSERT_EQ(chmod((tmp / "src/sub/a.txt").c_str(), 0751), 0);
    ASSERT_EQ(mkfs_squashfs(tmp / "src", tmp / "out.sqfs"), 0);
    auto image = read_bytes(tmp / "out.sqfs");
    // 96 bytes is the size of a 4.0 superblock; stopping here keeps the fixed offsets read below
    // inside the image.
    ASSERT_GE(image.size(), 96u);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "hsqs");
    // The compressor id is a 16-bit little-endian field at offset 20, put together here from its
    // two bytes.
    EXPECT_EQ(image[20] | image[21] << 8, 4);  // xz
    testing::internal::CaptureStdout();
    Tree root(load(image));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(root);
    EXPECT_EQ(content_of(root.get(), "/sub/a.txt"), "alpha\n");
    squashfs_entry* a = squashfs_find(root.get(), "/sub/a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->stbuf.st_mode, 0100751);
    squashfs_entry* big = squashfs_find(root.get(), "/big");
    ASSERT_TRUE(big);
    auto want = pseudo_random(200000, 3);
    // The same size and seed give the same bytes as the source file. Comparing inside EXPECT_TRUE
    // keeps a mismatch from printing both buffers.
    EXPECT_TRUE(squashfs_node_bytes(big) == want);
    squashfs_entry* link = squashfs_find(root.get(), "/link");
    ASSERT_TRUE(link);
    // The mask 0170000 keeps the file type bits, and 0120000 is a symbolic link.
    EXPECT_EQ(link->stbuf.st_mode & 0170000, 0120000);
    // A missing source directory must fail without leaving an output file.
    EXPECT_EQ(mkfs_squashfs(tmp / "missing", tmp / "other.sqfs"), -1);
    EXPECT_FALSE(exists(tmp / "other.sqfs"));
}

}  // namespace
