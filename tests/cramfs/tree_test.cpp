// The editable tree: loading from memory, sorted insert, removal, reads, the listing drawing,
// dumping, links and devices across a rebuild, and damaged images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/util.h"
#include "cramfs/cramfs.h"
#include "cramfs/tree_util.h"
#include "support/test_util.h"

using namespace romforge;
using romforge::test::TempDir;

namespace {

// Builds trees of `entry` nodes in memory, turns them into image bytes with image_of and loads
// them back, so that what survives a rebuild can be compared with what went in. Other tests start
// from a host directory, or from bytes written by hand through Img where the writer would not
// produce such an image. Nodes hang off a root through `child` and `next`, and a directory's
// `size` counts the bytes of its listing. Trees are released through their root with cramfs_free.
// Fatal handler, captured output, working directory and writer settings belong to the process, so
// tests that change them put them back.
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Follows the sibling chain without sorting, so a comparison with the result also checks the
// order. Subdirectories are named but not entered.
std::vector<std::string> child_names(entry* dir) {
    std::vector<std::string> v;
    for (entry* c = dir->child; c; c = c->next) v.push_back(c->name);
    return v;
}

// A failed build is recorded with EXPECT, not ASSERT, so the caller still receives a vector and
// carries on with it.
std::vector<uint8_t> image_of(entry* root) {
    std::vector<uint8_t> img;
    EXPECT_TRUE(cramfs_mmap(root, img));
    return img;
}

// The image vector dies on return, while loaded files may still have unread compressed pages.
// Callers therefore rely on the tree not pointing into these bytes. The result is a second tree,
// freed separately from `root`.
entry* reload(entry* root) {
    auto img = image_of(root);
    return cramfs_load_memory(img.data(), uint32_t(img.size()));
}

TEST(CramfsTree, SortedInsertAndRefusedAdds) {
    entry* root = cramfs_new_root();
    ASSERT_TRUE(cramfs_add_buffer(root, "/a", u8("1"), 1));
    ASSERT_TRUE(cramfs_add_buffer(root, "/y", u8("2"), 1));
    ASSERT_TRUE(cramfs_add_buffer(root, "/x", u8("3"), 1));
    ASSERT_TRUE(cramfs_add_buffer(root, "B", u8("4"), 1));  // the flash layer's form, no leading "/"
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"B", "a", "x", "y"}));
    // A listing entry takes a 12-byte inode plus the name padded to 4 bytes: four one-letter names
    // give 4 * (12 + 4) = 64.
    EXPECT_EQ(root->size, 64u);

    uint32_t before = root->size;
    EXPECT_FALSE(cramfs_add_buffer(root, "/nodir/f", u8("5"), 1));
    EXPECT_FALSE(cramfs_add_buffer(root, "/a/f", u8("5"), 1));  // parent is a file
    EXPECT_FALSE(cramfs_add_buffer(root, "/x", u8("5"), 1));    // never two of one name
    // The inode holds the name length in 6 bits, counted in 4-byte units, so 63 * 4 = 252 is the
    // longest name. 253 characters would pad to 256, or 64 units, which no longer fits.
    std::string n252(252, 'n'), n253(253, 'n');
    EXPECT_TRUE(cramfs_add_buffer(root, ("/" + n252).c_str(), u8("5"), 1));
    EXPECT_FALSE(cramfs_add_buffer(root, ("/" + n253).c_str(), u8("5"), 1));
    // Of the five adds since `before` was taken, only the 252-byte name may count: 64 + 12 + 252 =
    // 328. A refused add must leave the size alone, or the listing would claim bytes it does not
    // have.
    EXPECT_EQ(root->size, before + 12 + 252);
    cramfs_free(root);
}

TEST(CramfsTree, RemoveSubtree) {
    entry* root = cramfs_new_root();
    ASSERT_TRUE(cramfs_mkdir(root, "/d"));
    ASSERT_TRUE(cramfs_mkdir(root, "/d/e"));
    ASSERT_TRUE(cramfs_add_buffer(root, "/d/e/f", u8("x"), 1));
    ASSERT_TRUE(cramfs_add_buffer(root, "/d/g", u8("y"), 1));
    ASSERT_TRUE(cramfs_add_buffer(root, "/k", u8("z"), 1));
    EXPECT_EQ(0, cramfs_rm(root, "/d"));
    for (const char* p : {"/d", "/d/e", "/d/e/f", "/d/g"}) EXPECT_FALSE(cramfs_find(root, p)) << p;
    EXPECT_TRUE(cramfs_find(root, "/k"));
    // Only "k" is left, 12 + 4 bytes. The root's size drops by the entry of "d" alone, since the
    // nodes below it were counted in their own directories' sizes.
    EXPECT_EQ(root->size, 16u);
    // Removing something absent counts as success; the root itself cannot be removed.
    EXPECT_EQ(0, cramfs_rm(root, "/not-there"));
    EXPECT_EQ(-1, cramfs_rm(root, "/"));
    // The path is free again.
    EXPECT_TRUE(cramfs_add_buffer(root, "/d", u8("new"), 3));
    cramfs_free(root);
}

TEST(CramfsTree, ReadRanges) {
    entry* root = cramfs_new_root();
    ASSERT_TRUE(cramfs_add_buffer(root, "/f", u8("0123456789"), 10));
    ASSERT_TRUE(cramfs_mkdir(root, "/d"));
    uint8_t buf[16] = {};
    // Ten bytes are asked for from offset 6 of a 10-byte file, so the read is cut to the 4 that
    // remain. An offset at or past the end, a directory and a missing path give 0 below, not a
    // negative error.
    EXPECT_EQ(4, cramfs_read(root, "/f", buf, 10, 6));
    EXPECT_EQ(0, std::memcmp(buf, "6789", 4));
    EXPECT_EQ(0, cramfs_read(root, "/f", buf, 10, 10));
    EXPECT_EQ(0, cramfs_read(root, "/f", buf, 10, 99));
    EXPECT_EQ(0, cramfs_read(root, "/d", buf, 10, 0));
    EXPECT_EQ(0, cramfs_read(root, "/none", buf, 10, 0));
    cramfs_free(root);
}

TEST(CramfsTree, OversizedFileIsCut) {
    entry* root = cramfs_new_root();
    // 17 bytes more than 0xFFFFFF, the largest value of the 24-bit size field. Adding a buffer
    // shortens it to fit and still succeeds, unlike building from a host directory, which refuses
    // such a file.
    std::vector<uint8_t> big(0x1000010, 'b');
    ASSERT_TRUE(cramfs_add_buffer(root, "/big", big.data(), uint32_t(big.size())));
    EXPECT_EQ(cramfs_find(root, "/big")->size, 0xFFFFFFu);
    std::vector<uint8_t> out(big.size());
    EXPECT_EQ(0xFFFFFF, cramfs_read(root, "/big", out.data(), uint32_t(out.size()), 0));
    cramfs_free(root);
}

TEST(CramfsTree, LsDrawing) {
    entry* root = cramfs_new_root();
    testing::internal::CaptureStdout();
    cramfs_ls(root, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<uint8_t> a(1000), b(2000), c(500);
    ASSERT_TRUE(cramfs_mkdir(root, "/bin"));
    ASSERT_TRUE(cramfs_add_buffer(root, "/bin/ls", a.data(), 1000));
    ASSERT_TRUE(cramfs_add_buffer(root, "/bin/sh", b.data(), 2000));
    ASSERT_TRUE(cramfs_add_buffer(root, "/init", c.data(), 500));
    testing::internal::CaptureStdout();
    cramfs_ls(root, 0);
    // The last name of a directory gets a backquote in place of the bar. Lines below "bin" begin
    // with a bar because "init" still follows at the outer level. Sizes are printed for files
    // only.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "|-- bin\n|   |-- ls\t\t(1000)\n|   `-- sh\t\t(2000)\n`-- init\t\t(500)\n");
    cramfs_free(root);
}

TEST(CramfsTree, RoundTripKeepsFilesOrderLinksAndDevices) {
    TempDir t;
    romforge::test::make_dirs(t / "src/sub/deeper");
    romforge::test::make_dirs(t / "src/empty");
    romforge::test::write_bytes(t / "src/sub/data", romforge::test::pseudo_random(9000, 3));
    romforge::test::write_text(t / "src/B", "upper");
    romforge::test::write_text(t / "src/a", "");
    ASSERT_EQ(0, symlink("sub/data", (t / "src/link").c_str()));
    ASSERT_EQ(0, mkfifo((t / "src/fifo").c_str(), 0644));
    ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto img = romforge::test::read_bytes(t / "img");

    entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mode, 0x41EDu);
    // Byte order, as in the sorted insert: the capital "B" comes before the lower-case names.
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"B", "a", "empty", "fifo", "link", "sub"}));
    entry* link = cramfs_find(root, "/link");
    ASSERT_TRUE(link);
    EXPECT_EQ(std::string(link->buf.begin(), link->buf.end()), "sub/data");
    // A link's content is its target text, so its size is the 8 characters of "sub/data". Unlike a
    // file's pages, the text is already in `buf` after loading.
    EXPECT_EQ(link->size, 8u);
    entry* data = cramfs_find(root, "/sub/data");
    ASSERT_TRUE(data);
    EXPECT_EQ(romforge::test::content_of(data), romforge::test::pseudo_random(9000, 3));
    // Loaded, the file's pages stay compressed in the image until they are read.
    EXPECT_TRUE(data->stored);
    // This runs after content_of has read all 9000 bytes, so it also shows that reading leaves the
    // decompressed content out of the node.
    EXPECT_TRUE(data->buf.empty());
    entry* a = cramfs_find(root, "/a");
    EXPECT_EQ(a->size, 0u);
    EXPECT_TRUE(a->buf.empty());

    // A device node keeps its number through a rebuild (set by hand: no mknod here).
    entry* fifo = cramfs_find(root, "/fifo");
    fifo->mode = 0x21B6;  // character device
    // For a device node the size field carries the device number, not a length, so the writer must
    // store it without looking for that many bytes of data.
    fifo->size = 0x0801;
    entry* again = reload(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(cramfs_find(again, "/fifo")->size, 0x0801u);
    EXPECT_EQ(cramfs_find(again, "/fifo")->mode, 0x21B6u);
    entry* link2 = cramfs_find(again, "/link");
    EXPECT_EQ(std::string(link2->buf.begin(), link2->buf.end()), "sub/data");
    EXPECT_EQ(child_names(cramfs_find(again, "/sub")), (std::vector<std::string>{"data", "deeper"}));
    // Rebuilding the reloaded tree is stable.
    EXPECT_EQ(image_of(again), image_of(root));
    cramfs_free(again);
    cramfs_free(root);
}

TEST(CramfsTree, DumpWritesFilesAndDirsOnlyAndTruncates) {
    TempDir t;
    entry* root = cramfs_new_root();
    ASSERT_TRUE(cramfs_mkdir(root, "/d"));
    ASSERT_TRUE(cramfs_mkdir(root, "/d/empty"));
    ASSERT_TRUE(cramfs_add_buffer(root, "/d/f", u8("short"), 5));
    ASSERT_TRUE(cramfs_add_buffer(root, "/g", nullptr, 0));
    entry* img_root = reload(root);
    ASSERT_TRUE(img_root);
    romforge::test::make_dirs(t / "out/d");
    // 25 bytes of old content against 5 of new: if the dump did not truncate, the tail of the old
    // text would remain after "short".
    romforge::test::write_text(t / "out/d/f", "a much longer old content");
    EXPECT_EQ(0, cramfs_dump(img_root, (t / "out").c_str()));
    EXPECT_EQ(romforge::test::read_text(t / "out/d/f"), "short");
    EXPECT_TRUE(romforge::test::exists(t / "out/d/empty"));
    EXPECT_TRUE(romforge::test::exists(t / "out/g"));
    cramfs_free(img_root);
    cramfs_free(root);
}

TEST(CramfsTree, DumpDoesNotFollowLinksStandingInTheTarget) {
    TempDir t;
    entry* root = cramfs_new_root();
    ASSERT_TRUE(cramfs_mkdir(root, "/d"));
    ASSERT_TRUE(cramfs_add_buffer(root, "/d/f", u8("in d"), 4));
    ASSERT_TRUE(cramfs_add_buffer(root, "/g", u8("in g"), 4));
    entry* img_root = reload(root);
    ASSERT_TRUE(img_root);
    romforge::test::make_dirs(t / "out");
    romforge::test::make_dirs(t / "elsewhere");
    romforge::test::write_text(t / "victim", "untouched");
    // Both names the dump is about to use are already taken by links: "d" leads to another
    // directory and "g" to an existing file. Following either would write outside `out`.
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "out/d").c_str()), 0);
    ASSERT_EQ(symlink((t / "victim").c_str(), (t / "out/g").c_str()), 0);
    testing::internal::CaptureStderr();
    // The -1 reports the skipped directory, but the dump goes on to its siblings: "g" is still
    // written, as checked below.
    EXPECT_EQ(-1, cramfs_dump(img_root, (t / "out").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("out/d is a link or not a directory, nothing dumped into it"), std::string::npos)
        << err;
    EXPECT_FALSE(romforge::test::exists(t / "elsewhere/f"));
    EXPECT_EQ(romforge::test::read_text(t / "victim"), "untouched");
    // The link standing where a file goes is replaced by the file, not written through.
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report the regular file behind
    // it, so the check would pass even if the link were still there.
    ASSERT_EQ(lstat((t / "out/g").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(romforge::test::read_text(t / "out/g"), "in g");
    cramfs_free(img_root);
    cramfs_free(root);
}

// ---- hand-made hostile images ----

struct Img {
    std::vector<uint8_t> b = std::vector<uint8_t>(4096, 0);
    // Fills in only the magic, the image size and the flags. The root inode at 64 stays zero until
    // a test writes it; listings start at 76, right behind it, which is word 19.
    Img() {
        put_le32(&b[0], 0x28CD3D45);
        put_le32(&b[4], 4096);
        put_le32(&b[8], 3);
    }
    // The third word packs two fields: the name length in 4-byte units in the low 6 bits, and the
    // data offset in 4-byte words above them. Length 1 and offset 19 give 1 | 19 << 6 = 1217,
    // which points at byte 76.
    void inode(size_t at, uint32_t mode, uint32_t size, uint32_t namelen, uint32_t off_words) {
        put_le32(&b[at], mode);
        put_le32(&b[at + 4], size);
        put_le32(&b[at + 8], namelen | (off_words << 6));
    }
    // Returns where the next entry goes. "../evil" has 7 characters, pads to 8 and is stored as
    // length 2, so an entry at 76 ends at 96. The padding is the zeros already in the image; a
    // name of a full multiple of 4 has no terminator.
    size_t dirent(size_t at, uint32_t mode, uint32_t size, const std::string& name, uint32_t off_words) {
        size_t padded = (name.size() + 3) & ~size_t(3);
        inode(at, mode, size, uint32_t(padded / 4), off_words);
        std::memcpy(&b[at + 12], name.data(), name.size());
        return at + 12 + padded;
    }
};

// An unsafe name is an error of the image: the tree leaves it out and its damage names it, so no
// dump or walk ever sees it.
TEST(CramfsTree, UnsafeNamesAreDamageAndNeverDumped) {
    Img img;
    put_le32(&img.b[8], 2);  // no image CRC: the name is the one problem
    size_t p = img.dirent(76, 0x81A4, 0, "../evil", 0);
    p = img.dirent(p, 0x81A4, 0, "ok", 0);
    // Written last because the root's size is known only once the entries are placed: they end at
    // 112, so the listing is 36 bytes long.
    img.inode(64, 0x41ED, uint32_t(p - 76), 0, 19);
    entry* root = cramfs_load_memory(img.b.data(), 4096);
    ASSERT_TRUE(root);
    ASSERT_TRUE(cramfs_damage(root));
    EXPECT_EQ(std::string(cramfs_damage(root)), "entry \"../evil\" in / is not a usable name");
    // One bad name does not cost the rest of the listing: "ok" is kept and is the only child.
    EXPECT_EQ(root->child->name, "ok");
    EXPECT_EQ(root->child->next, nullptr);
    TempDir t;
    cramfs_dump(root, (t / "out").c_str());
    // Joined to `out`, the name "../evil" would land one level up, so that is where the test
    // looks.
    EXPECT_FALSE(romforge::test::exists(t / "evil"));
    EXPECT_TRUE(romforge::test::exists(t / "out/ok"));
    cramfs_free(root);
}

TEST(CramfsTree, LoopsAndSharedListingsAreRefused) {
    struct Case {
        const char* what;
        void (*make)(Img&);
    };
    const Case cases[] = {
        {"dir leading back to the root",
         [](Img& i) {
             // The root's listing at 76 holds "d", whose own listing is again at 76, so a walk
             // would find "d" inside "d" without end.
             i.dirent(76, 0x41ED, 16, "d", 19);
             i.inode(64, 0x41ED, 16, 0, 19);
         }},
        {"dir leading back to its parent",
         [](Img& i) {
             // The listing of "d" is at 92 and holds "e", which points back to 92. The root is not
             // part of this loop, so comparing with the root's offset alone would miss it.
             size_t p = i.dirent(76, 0x41ED, 16, "d", 92 / 4);
             i.inode(64, 0x41ED, 16, 0, 19);
             i.dirent(p, 0x41ED, 16, "e", 92 / 4);
         }},
        {"two dirs sharing one listing",
         [](Img& i) {
             // "a" and "b" both list from 108. Nothing loops here, but one entry would belong to
             // two parents.
             size_t p = i.dirent(76, 0x41ED, 16, "a", 108 / 4);
             p = i.dirent(p, 0x41ED, 16, "b", 108 / 4);
             i.inode(64, 0x41ED, 32, 0, 19);
             i.dirent(p, 0x81A4, 0, "f", 0);
         }},
        {"dir listing inside another",
         [](Img& i) {
             // "a" lists bytes 108 to 140, the entries "f" and "g"; "b" lists 124 to 140, only
             // "g". The two start at different offsets, so the overlap shows only when whole
             // ranges are compared.
             size_t p = i.dirent(76, 0x41ED, 32, "a", 108 / 4);
             p = i.dirent(p, 0x41ED, 16, "b", 124 / 4);
             i.inode(64, 0x41ED, 32, 0, 19);
             p = i.dirent(p, 0x81A4, 0, "f", 0);
             i.dirent(p, 0x81A4, 0, "g", 0);
         }},
    };
    for (const Case& c : cases) {
        Img img;
        c.make(img);
        testing::internal::CaptureStderr();
        entry* root = cramfs_load_memory(img.b.data(), 4096);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(root, nullptr) << c.what;
        EXPECT_NE(err.find("image refused"), std::string::npos) << c.what << ": " << err;
        // Expected to be null here, so cramfs_free has to accept null.
        cramfs_free(root);
    }
}

TEST(CramfsTree, DamagedImagesNeverCrash) {
    // A fatal error then arrives as a FatalExit exception instead of ending the test process,
    // which lets the loop over flipped bytes go on.
    set_fatal_handler(fatal_throw_handler);
    entry* src = cramfs_new_root();
    cramfs_mkdir(src, "/d");
    auto blob = romforge::test::pseudo_random(20000, 9);
    cramfs_add_buffer(src, "/d/f", blob.data(), uint32_t(blob.size()));
    cramfs_add_buffer(src, "/g", u8("hello"), 5);
    auto good = image_of(src);
    cramfs_free(src);
    int loaded = 0;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Starts with an empty image and grows by 37 bytes a step. There is no try block here: a
    // shortened image must come back as a tree or as null, never as a fatal error.
    for (size_t cut = 0; cut < good.size(); cut += 37) {
        auto img = good;
        img.resize(cut);
        entry* r = cramfs_load_memory(img.data(), uint32_t(img.size()));
        loaded += r != nullptr;
        cramfs_free(r);
    }
    // The first 400 bytes take in the superblock, the root inode and the listings, where a wrong
    // value steers the loader. With three masks that makes 1200 damaged images; a fatal exit is
    // accepted here, but only with status 22.
    for (size_t off = 0; off < 400; ++off) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            auto img = good;
            romforge::test::flip_byte(img, off, mask);
            try {
                entry* r = cramfs_load_memory(img.data(), uint32_t(img.size()));
                cramfs_free(r);
            } catch (const FatalExit& e) {
                EXPECT_EQ(e.status, 22);
            }
        }
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Guards against a loader that passes by refusing everything: some of the shortened images
    // must still load.
    EXPECT_GT(loaded, 0);
    set_fatal_handler(nullptr);
}

}  // namespace

namespace {

// A chain of 2000 nested directories: loading, listing, rebuilding and freeing stay within the
// stack, and a path past the tree's limit refuses the image instead of recursing further.
TEST(CramfsTree, DeepTrees) {
    entry* root = cramfs_new_root();
    std::string p;
    // A level adds 2 characters, so the deepest directory has a path of 4000 characters and the
    // file below it one of 4002.
    for (int i = 0; i < 2000; ++i) {
        p += "/a";
        ASSERT_TRUE(cramfs_mkdir(root, p.c_str())) << i;
    }
    ASSERT_TRUE(cramfs_add_buffer(root, (p + "/f").c_str(), u8("deep"), 4));
    auto img = image_of(root);
    entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(back);
    uint8_t buf[8];
    EXPECT_EQ(4, cramfs_read(back, (p + "/f").c_str(), buf, 8, 0));
    testing::internal::CaptureStdout();
    cramfs_ls(back, 0);
    EXPECT_GT(testing::internal::GetCapturedStdout().size(), 2000u);
    cramfs_free(back);

    // Now 2100 levels, with a path of 4200 characters. The tree can still be edited and written at
    // this depth; it is loading that refuses it.
    for (int i = 0; i < 100; ++i) {
        p += "/a";
        ASSERT_TRUE(cramfs_mkdir(root, p.c_str()));
    }
    img = image_of(root);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cramfs_load_memory(img.data(), uint32_t(img.size())), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("image refused"), std::string::npos);
    cramfs_free(root);
}

}  // namespace

namespace {

// Loading works from memory: nothing is written to the working directory, and loading the same
// bytes from a file gives the same tree.
TEST(CramfsTree, LoadsWithoutTemporaryFiles) {
    TempDir t;
    entry* src = cramfs_new_root();
    ASSERT_TRUE(cramfs_add_buffer(src, "/f", u8("content"), 7));
    auto img = image_of(src);
    cramfs_free(src);
    romforge::test::write_bytes(t / "img", img);
    romforge::test::make_dirs(t / "cwd");
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(0, chdir((t / "cwd").c_str()));
    // Without write permission a temporary file could not be created here by an ordinary user.
    // Root is not held back by the mode, so the directory is also checked to be empty afterwards.
    ASSERT_EQ(0, chmod(".", 0555));
    entry* mem = cramfs_load_memory(img.data(), uint32_t(img.size()));
    entry* file = cramfs_load((t / "img").c_str());
    // Mode and working directory are restored before the results are asserted, because a failed
    // ASSERT leaves the test at once.
    ASSERT_EQ(0, chmod(".", 0755));
    ASSERT_EQ(0, chdir(old));
    ASSERT_TRUE(mem);
    ASSERT_TRUE(file);
    std::vector<std::string> names;
    EXPECT_EQ(0, list_directory(t / "cwd", names));
    EXPECT_EQ(image_of(mem), image_of(file));
    cramfs_free(mem);
    cramfs_free(file);
}

}  // namespace

namespace {

// A loaded tree reads its files back page by page; a rebuild that decompresses and compresses
// every page again (on worker threads) gives the image it was loaded from, whatever their count.
TEST(CramfsTree, RebuildIsTheSameOnOneThreadOrMany) {
    entry* root = cramfs_new_root();
    ASSERT_TRUE(cramfs_mkdir(root, "/d"));
    for (int i = 0; i < 60; ++i) {
        // Sizes run from 1 byte to 1 + 59 * 2311 = 136350, which is 34 pages, so single partial
        // pages and long files are both covered. Size and seed depend on `i` alone, so the
        // expected content can be made again later.
        auto data = romforge::test::pseudo_random(size_t(1 + i * 2311), uint32_t(i + 9));
        std::string p = (i % 2 ? "/d/f" : "/f") + std::to_string(i);
        ASSERT_TRUE(cramfs_add_buffer(root, p.c_str(), data.data(), uint32_t(data.size())));
    }
    auto img = image_of(root);
    cramfs_free(root);
    const unsigned saved = cramfs_settings().threads;
    const bool copying = cramfs_settings().copy_pages;
    // With page copying on, stored pages could go into the new image as they are, and the
    // comparison would say little about compressing on several threads.
    cramfs_settings().copy_pages = false;
    for (int run = 0; run < 2; ++run) {
        cramfs_settings().threads = run ? 7 : 1;
        entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
        ASSERT_TRUE(back);
        for (int i = 0; i < 60; ++i) {
            std::string p = (i % 2 ? "/d/f" : "/f") + std::to_string(i);
            entry* e = cramfs_find(back, p.c_str());
            ASSERT_TRUE(e) << p;
            EXPECT_EQ(romforge::test::content_of(e),
                      romforge::test::pseudo_random(size_t(1 + i * 2311), uint32_t(i + 9)))
                << p;
        }
        // Both runs are held against the same first image, so they also agree with each other. The
        // files have been read by now, which must not affect the rebuild.
        EXPECT_EQ(image_of(back), img);
        cramfs_free(back);
    }
    cramfs_settings().threads = saved;
    cramfs_settings().copy_pages = copying;
}

}  // namespace
