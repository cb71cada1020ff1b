// A loaded tree reads metadata only: file pages are decompressed when read (only those a read
// covers), a page that does not decode is the error of its file alone, and a rebuild copies the
// stored pages of unchanged files as they are, giving the bytes a full rebuild gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/load_budget.h"
#include "cramfs/cramfs.h"
#include "cramfs/host_tree.h"
#include "cramfs/tree_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
size_t le32_at(const std::vector<uint8_t>& b, size_t at) { return get_le32(&b.at(at + 3) - 3); }

std::vector<uint8_t> image_of(entry* root) {
    std::vector<uint8_t> img;
    EXPECT_TRUE(cramfs_mmap(root, img));
    return img;
}

// Rebuilds `root` with page copying on or off.
std::vector<uint8_t> rebuild(entry* root, bool copy) {
    const bool saved = cramfs_settings().copy_pages;
    cramfs_settings().copy_pages = copy;
    std::vector<uint8_t> img = image_of(root);
    cramfs_settings().copy_pages = saved;
    return img;
}

// The image's CRC made right again after a change, so the damage lies behind the check.
void fix_image_crc(std::vector<uint8_t>& img) { fix_crc(img, 32, 0, img.size()); }

// /big: three pages of noise, the middle one to be damaged; /small: a text.
struct DamagedPage {
    std::vector<uint8_t> big = pseudo_random(3 * 4096 - 100, 21);
    std::vector<uint8_t> good, bad;

    DamagedPage() {
        entry* src = cramfs_new_root();
        cramfs_add_buffer(src, "/big", big.data(), uint32_t(big.size()));
        cramfs_add_buffer(src, "/small", u8("small file\n"), 11);
        good = image_of(src);
        cramfs_free(src);
        bad = good;
        auto pages = stored_pages_of(good, "/big");
        EXPECT_EQ(pages.size(), 3u);
        // Page 1 starts where page 0 ends; a changed byte in its middle fails zlib's check.
        size_t page1 = le32_at(good, block_table_of(good, "/big"));
        flip_byte(bad, page1 + pages[1].size() / 2);
        fix_image_crc(bad);
    }
};

TEST(CramfsLazy, ADamagedPageIsTheErrorOfItsFileOnly) {
    DamagedPage f;
    entry* root = nullptr;
    std::string said = run_captured([&] { root = cramfs_load_memory(f.bad.data(), uint32_t(f.bad.size())); });
    ASSERT_TRUE(root) << said;
    // Opening reads metadata only: nothing is found wrong yet.
    EXPECT_EQ(cramfs_damage(root), nullptr);
    EXPECT_EQ(said, "");
    EXPECT_EQ(content_of(cramfs_find(root, "/small")),
              std::vector<uint8_t>(u8("small file\n"), u8("small file\n") + 11));

    // A read decodes only the pages it covers: page 0 and the tail of page 2 read fine.
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(cramfs_read(root, "/big", buf.data(), 4096, 0), 4096);
    EXPECT_EQ(buf, std::vector<uint8_t>(f.big.begin(), f.big.begin() + 4096));
    EXPECT_EQ(cramfs_read(root, "/big", buf.data(), 100, 8192 + 50), 100);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100),
              std::vector<uint8_t>(f.big.begin() + 8192 + 50, f.big.begin() + 8192 + 150));
    // Any read touching page 1 fails, naming the file; the tree is not marked.
    int n = 0;
    said = run_captured([&] { n = cramfs_read(root, "/big", buf.data(), 10, 4095); });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(said, "cramfs: content of /big cannot be read\n");
    EXPECT_EQ(cramfs_damage(root), nullptr);
    said = run_captured([&] { n = cramfs_cat(root, "/big"); });
    EXPECT_EQ(n, 1);
    EXPECT_NE(said.find("cramfs: content of /big cannot be read\n"), std::string::npos) << said;

    // An edit and a rebuild keep the damaged pages as they were stored.
    ASSERT_TRUE(cramfs_add_buffer(root, "/new", u8("added"), 5));
    std::vector<uint8_t> out;
    ASSERT_TRUE(cramfs_mmap(root, out));
    EXPECT_EQ(stored_pages_of(out, "/big"), stored_pages_of(f.bad, "/big"));
    entry* back = cramfs_load_memory(out.data(), uint32_t(out.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(cramfs_damage(back), nullptr);  // the new image's own CRC is right
    EXPECT_EQ(content_of(cramfs_find(back, "/new")), std::vector<uint8_t>(u8("added"), u8("added") + 5));
    EXPECT_EQ(content_of(cramfs_find(back, "/small")).size(), 11u);
    cramfs_free(back);

    // A rebuild that must decode the pages fails, naming the file, and gives no image.
    bool built = true;
    said = run_captured([&] {
        cramfs_settings().copy_pages = false;
        built = cramfs_mmap(root, out);
        cramfs_settings().copy_pages = true;
    });
    EXPECT_FALSE(built);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(said, "cramfs: content of /big cannot be read\n");
    cramfs_free(root);
}

TEST(CramfsLazy, DumpWritesTheReadableFilesAndNamesTheOther) {
    DamagedPage f;
    TempDir t;
    entry* root = cramfs_load_memory(f.bad.data(), uint32_t(f.bad.size()));
    ASSERT_TRUE(root);
    int rc = 0;
    std::string said = run_captured([&] { rc = cramfs_dump(root, (t / "out").c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(said.find((t / "out") + "/big: damaged data in the image, not written"), std::string::npos)
        << said;
    EXPECT_EQ(read_text(t / "out/small"), "small file\n");
    EXPECT_FALSE(exists(t / "out/big"));
    cramfs_free(root);
}

// A block pointer table or a page outside the image is metadata: found at open, as before.
TEST(CramfsLazy, APageOutsideTheImageIsFoundAtOpen) {
    DamagedPage f;
    std::vector<uint8_t> img = f.good;
    size_t table = block_table_of(img, "/big");
    put_le32(&img[table + 4], le32_at(img, table) + 8193);  // page 1 longer than the format allows
    fix_image_crc(img);
    entry* root = nullptr;
    std::string said = run_captured([&] { root = cramfs_load_memory(img.data(), uint32_t(img.size())); });
    ASSERT_TRUE(root);
    ASSERT_TRUE(cramfs_damage(root));
    EXPECT_EQ(std::string(cramfs_damage(root)), "content of /big cannot be read");
    EXPECT_NE(said.find("block size bigger than PAGE_CACHE_SIZE * 2"), std::string::npos) << said;
    cramfs_free(root);
}

// The tree reads from its own copy of the image: the buffer it was loaded from may go.
TEST(CramfsLazy, TheTreeOutlivesTheBufferItWasLoadedFrom) {
    DamagedPage f;
    std::vector<uint8_t> img = f.good;
    entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    std::fill(img.begin(), img.end(), 0xFF);
    img.clear();
    img.shrink_to_fit();
    EXPECT_EQ(content_of(cramfs_find(root, "/big")), f.big);
    EXPECT_EQ(image_of(root), f.good);
    cramfs_free(root);
}

// Copying the stored pages gives the bytes of a rebuild that compresses every page again.
TEST(CramfsLazy, CopyingPagesGivesTheBytesOfAFullRebuild) {
    TempDir t;
    make_sample_tree(t / "src");
    write_bytes(t / "src/large", pseudo_random(300000, 4));
    ASSERT_EQ(mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()), 0);
    auto img = read_bytes(t / "img");
    entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    // Unchanged, both give the image back.
    EXPECT_EQ(rebuild(root, true), img);
    EXPECT_EQ(rebuild(root, false), img);
    // Edited: a file added, one removed, one replaced, one's mode changed.
    auto added = pseudo_random(10240, 5);
    ASSERT_TRUE(cramfs_add_buffer(root, "/usr/lib/added", added.data(), uint32_t(added.size())));
    ASSERT_EQ(cramfs_rm(root, "/usr/lib/page4096"), 0);
    ASSERT_EQ(cramfs_rm(root, "/etc/init.d/rcS"), 0);
    ASSERT_TRUE(cramfs_add_buffer(root, "/etc/init.d/rcS", u8("#!/bin/sh\n"), 10));
    cramfs_find(root, "/large")->mode = 0100600;
    auto copied = rebuild(root, true);
    EXPECT_EQ(copied, rebuild(root, false));
    entry* back = cramfs_load_memory(copied.data(), uint32_t(copied.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(cramfs_damage(back), nullptr);
    EXPECT_EQ(content_of(cramfs_find(back, "/large")), pseudo_random(300000, 4));
    EXPECT_EQ(content_of(cramfs_find(back, "/usr/lib/added")), added);
    cramfs_free(back);
    cramfs_free(root);
}

// Pages another writer left empty (a page of zeros stored in no bytes) are copied empty.
TEST(CramfsLazy, EmptyPagesAreCopiedAsTheyAre) {
    std::vector<uint8_t> img(8192, 0);
    put_le32(&img[0], CRAMFS_MAGIC);
    put_le32(&img[4], 8192);
    put_le32(&img[8], 3);
    std::memcpy(&img[16], CRAMFS_SIGNATURE, 16);
    // root { z: 8192 bytes in two pages, both stored in no bytes }
    cramfs_inode root_ino{0x41ED, 0, 16, 0, 0, 76 / 4};
    cramfs_encode_inode(&img[64], root_ino);
    cramfs_inode z{0x81A4, 0, 8192, 0, 1, 92 / 4};
    cramfs_encode_inode(&img[76], z);
    img[88] = 'z';
    put_le32(&img[92], 100);  // pages end where they start: right after the 2-word table
    put_le32(&img[96], 100);
    fix_image_crc(img);
    entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    EXPECT_EQ(cramfs_damage(root), nullptr);
    EXPECT_EQ(content_of(cramfs_find(root, "/z")), std::vector<uint8_t>(8192, 0));
    auto copied = rebuild(root, true);
    EXPECT_EQ(stored_pages_of(copied, "/z"), (std::vector<std::vector<uint8_t>>{{}, {}}));
    auto full = rebuild(root, false);
    EXPECT_GT(stored_pages_of(full, "/z")[0].size(), 0u);
    cramfs_free(root);
}

}  // namespace
}  // namespace romforge::test

namespace romforge::test {
namespace {

// A loaded tree's nodes count against the image's memory budget, so an image of many small
// entries cannot make a load take more than the budget allows.
TEST(CramfsLazy, NodesCountAgainstTheMemoryBudget) {
    entry* src = cramfs_new_root();
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(cramfs_add_buffer(src, ("/f" + std::to_string(i)).c_str(), nullptr, 0));
    std::vector<uint8_t> img = image_of(src);
    cramfs_free(src);
    ASSERT_LT(img.size(), 100u << 10);  // the image alone fits the budget below
    set_load_budget_limit(100u << 10);
    entry* root = nullptr;
    std::string said = run_captured([&] { root = cramfs_load_memory(img.data(), uint32_t(img.size())); });
    set_load_budget_limit(0);
    EXPECT_EQ(root, nullptr);
    EXPECT_NE(said.find("passes the memory budget of 102400 bytes"), std::string::npos) << said;
    cramfs_free(root);
    root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    EXPECT_TRUE(cramfs_find(root, "/f1999"));
    cramfs_free(root);
}

}  // namespace
}  // namespace romforge::test
