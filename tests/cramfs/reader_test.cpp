// The path-based reader on hand-made images: superblock placement, lookups and their caching,
// listings and callbacks, page reads.
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "common/fatal.h"
#include "cramfs/cramfs.h"
#include "support/test_util.h"

using namespace romforge;

namespace {

// A hand-made image: superblock at `base`, root listing at `base` + 76.
struct Img {
    std::vector<uint8_t> b;
    uint32_t base;
    explicit Img(uint32_t base_ = 0, size_t size = 8192) : b(size, 0), base(base_) {
        put_le32(&b[base], 0x28CD3D45);
        put_le32(&b[base + 4], uint32_t(size));
        put_le32(&b[base + 8], 3);
        std::memcpy(&b[base + 16], "Compressed ROMFS", 16);
        root(0x41ED, 0, (base + 76) / 4);
    }
    void root(uint32_t mode, uint32_t size, uint32_t offset_words) {
        inode(base + 64, mode, size, 0, offset_words);
    }
    void inode(size_t at, uint32_t mode, uint32_t size, uint32_t namelen, uint32_t offset_words) {
        put_le32(&b[at], mode);
        put_le32(&b[at + 4], size);
        put_le32(&b[at + 8], namelen | (offset_words << 6));
    }
    // A directory entry with a 4-byte-padded name; returns the position after it.
    size_t dirent(size_t at, uint32_t mode, uint32_t size, const char* name, uint32_t offset_words) {
        size_t len = std::strlen(name), padded = (len + 3) & ~size_t(3);
        inode(at, mode, size, uint32_t(padded / 4), offset_words);
        std::memcpy(&b[at + 12], name, len);
        return at + 12 + padded;
    }
};

struct Reader {
    cramfs_data d;
    explicit Reader(const std::vector<uint8_t>& img) { cramfs_real_init_memory(&d, img.data(), img.size()); }
};

int collect(void* buf, const char* name, const struct stat*, off_t) {
    static_cast<std::vector<std::string>*>(buf)->push_back(name);
    return 0;
}
int stop7(void* buf, const char* name, const struct stat* st, off_t off) {
    collect(buf, name, st, off);
    return st ? 7 : 0;  // go on through "." and "..", stop at the first real entry
}

// root { a/ { b (empty file) }, c (empty file) }
Img small_tree() {
    Img img;
    size_t p = img.dirent(76, 0x41ED, 16, "a", 0);  // a's listing follows at 108
    p = img.dirent(p, 0x81A4, 0, "c", 0);
    img.root(0x41ED, uint32_t(p - 76), 19);
    img.inode(76, 0x41ED, 16, 1, uint32_t(p / 4));
    img.dirent(p, 0x81A4, 0, "b", 0);
    return img;
}

TEST(CramfsReader, LookupsListEachDirectoryOnceAndRememberMisses) {
    Img img = small_tree();
    Reader r(img.b);
    ASSERT_EQ(r.d.error, 0);
    ASSERT_TRUE(cramfs_lookup(&r.d, "/"));
    EXPECT_EQ(cramfs_lookup(&r.d, "/")->ino, 1);
    cramfs_inode_context* b = cramfs_lookup(&r.d, "/a/b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(cramfs_lookup(&r.d, "/a/missing"));
    // From here on the image is out of reach: anything still found comes from the tables.
    r.d.image_size = 0;
    EXPECT_EQ(cramfs_lookup(&r.d, "/a/b"), b);
    EXPECT_TRUE(cramfs_lookup(&r.d, "/c"));
    EXPECT_TRUE(cramfs_lookup(&r.d, "/a"));
    EXPECT_FALSE(cramfs_lookup(&r.d, "/a/missing"));
    // Discovery order: root 1, then a and c from the root listing, then b.
    EXPECT_EQ(cramfs_lookup(&r.d, "/a")->ino, 2);
    EXPECT_EQ(cramfs_lookup(&r.d, "/c")->ino, 3);
    EXPECT_EQ(b->ino, 4);
}

TEST(CramfsReader, PathsMatchExactly) {
    Img img = small_tree();
    Reader r(img.b);
    for (const char* p : {"a", "a/b", "/a/", "//a", "/a//b", ""}) EXPECT_FALSE(cramfs_lookup(&r.d, p)) << p;
}

TEST(CramfsReader, SuperblockAt512) {
    struct Case {
        uint32_t root_off;
    };
    for (Case c : {Case{588}, Case{76}}) {
        Img img(512);
        size_t p = img.dirent(588, 0x81A4, 0, "file", 0);
        img.root(0x41ED, uint32_t(p - 588), 588 / 4);
        if (c.root_off == 76) img.root(0x41ED, 0, 19);  // passes the check; empty listing
        Reader r(img.b);
        EXPECT_EQ(r.d.error, 0) << c.root_off;
        EXPECT_EQ(cramfs_lookup(&r.d, "/file") != nullptr, c.root_off == 588);
    }
}

TEST(CramfsReader, OpenFailures) {
    set_fatal_handler(fatal_throw_handler);
    std::vector<uint8_t> tiny(40, 0);
    testing::internal::CaptureStderr();
    Reader t(tiny);
    EXPECT_EQ(t.d.error, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error:Input/output error\n");
    std::vector<uint8_t> short_foreign(300, 0x5A);  // no magic at 0, too short for one at 512
    testing::internal::CaptureStderr();
    Reader sf(short_foreign);
    EXPECT_EQ(sf.d.error, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wrong magic! is it really cramfs image file?\n");

    Img magic;
    put_le32(&magic.b[0], 0x12345678);
    Reader m(magic.b);
    EXPECT_EQ(m.d.error, 22);

    Img flags;
    put_le32(&flags.b[8], 0x103);
    Reader f(flags.b);
    EXPECT_EQ(f.d.error, 22);

    Img notdir;
    notdir.root(0x81A4, 0, 19);
    Reader n(notdir.b);
    EXPECT_EQ(n.d.error, 22);

    Img shifted;
    shifted.root(0x41ED, 0, 100);
    put_le32(&shifted.b[8], 0x403);  // flag 0x400 lifts the root offset check, but is unsupported
    testing::internal::CaptureStderr();
    Reader s(shifted.b);
    EXPECT_EQ(s.d.error, 22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unsupported filesystem features, sorry :-(\n");

    Img bad;
    bad.root(0x41ED, 0, 100);
    testing::internal::CaptureStderr();
    try {
        Reader b(bad.b);
        ADD_FAILURE() << "a bad root offset must end the process";
    } catch (const FatalExit& e) {
        EXPECT_EQ(e.status, 22);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "init: bad root offset 400\n");

    // Foreign bytes that already failed the magic check are refused without ending the process.
    Img foreign(512);
    put_le32(&foreign.b[512], 0);  // no magic at 0 (all zero) nor at 512
    foreign.root(0x41ED, 0, 100);
    testing::internal::CaptureStderr();
    Reader fo(foreign.b);
    EXPECT_EQ(fo.d.error, 22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wrong magic! is it really cramfs image file?\ninit: bad root offset 400\n");
    set_fatal_handler(nullptr);
}

TEST(CramfsReader, ListingsAndCallbacks) {
    Img empty;
    empty.root(0x41ED, 0, 19);
    Reader e(empty.b);
    std::vector<std::string> names;
    EXPECT_EQ(0, cramfs_real_readdir(&e.d, "/", &names, collect));
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));

    Img img = small_tree();
    Reader r(img.b);
    names.clear();
    EXPECT_EQ(7, cramfs_real_readdir(&r.d, "/", &names, stop7));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a"}));
    EXPECT_EQ(-20, cramfs_real_readdir(&r.d, "/c", nullptr, nullptr));
    EXPECT_EQ(-2, cramfs_real_readdir(&r.d, "/nope", nullptr, nullptr));
    EXPECT_EQ(-22, cramfs_real_readdir(&r.d, "", nullptr, nullptr));
    EXPECT_EQ(0, cramfs_real_opendir(&r.d, "/a"));
    EXPECT_EQ(-20, cramfs_real_opendir(&r.d, "/c"));
    EXPECT_EQ(0, cramfs_real_open(&r.d, "/c"));
    EXPECT_EQ(-22, cramfs_real_open(&r.d, "/a"));
    struct stat st;
    ASSERT_EQ(0, cramfs_real_getattr(&r.d, "/a", &st));
    EXPECT_EQ(st.st_mode, 0x41EDu);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST(CramfsReader, PagesAndRanges) {
    // root { z: 4096 bytes whose one page has compressed length 0; e: empty file }
    Img img;
    size_t p = img.dirent(76, 0x81A4, 4096, "z", 0);
    p = img.dirent(p, 0x81A4, 0, "e", 0x3FFFFFF);  // empty: its offset must never be followed
    img.root(0x41ED, uint32_t(p - 76), 19);
    size_t table = p;
    img.inode(76, 0x81A4, 4096, 1, uint32_t(table / 4));
    put_le32(&img.b[table], uint32_t(table + 4));  // page 0 ends where it starts
    Reader r(img.b);
    std::vector<uint8_t> buf(4096, 0xEE);
    EXPECT_EQ(0, cramfs_real_read(&r.d, "/z", buf.data(), 100, 0));  // ends inside page 0
    EXPECT_EQ(4096, cramfs_real_read(&r.d, "/z", buf.data(), 4096, 0));
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(0, cramfs_real_read(&r.d, "/e", buf.data(), 4096, 0));

    // A table word pointing backwards is a bad compressed length, not a huge read.
    put_le32(&img.b[table], 8);
    Reader bad(img.b);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-5, cramfs_real_read(&bad.d, "/z", buf.data(), 4096, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bigger than PAGE_CACHE_SIZE * 2"),
              std::string::npos);
}

}  // namespace
