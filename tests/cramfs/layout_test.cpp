// Byte layout of images written by the serialiser, checked against offsets and words worked out
// by hand from the format description.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <unordered_map>

#include "common/bytes.h"
#include "cramfs/cramfs.h"
#include "cramfs/tree_util.h"
#include "support/test_util.h"

using namespace romforge;
using romforge::test::TempDir;

namespace {

uint32_t w32(const std::vector<uint8_t>& img, size_t off) { return get_le32(img.data() + off); }

std::vector<uint8_t> serialise(entry* root) {
    std::vector<uint8_t> img;
    EXPECT_TRUE(cramfs_mmap(root, img));
    return img;
}

uint32_t crc_with_zero_field(std::vector<uint8_t> img) {
    std::memset(img.data() + 32, 0, 4);
    return uint32_t(crc32(0, img.data(), uInt(img.size())));
}

TEST(CramfsLayout, EmptyRootIsOnePageWithSuperblockOnly) {
    entry* root = cramfs_new_root();
    auto img = serialise(root);
    ASSERT_EQ(img.size(), 4096u);
    const uint8_t head[] = {0x45, 0x3D, 0xCD, 0x28, 0x00, 0x10, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(img.data(), head, sizeof head));
    EXPECT_EQ(0, std::memcmp(img.data() + 16, "Compressed ROMFS", 16));
    EXPECT_EQ(w32(img, 36), 0u);  // edition
    EXPECT_EQ(w32(img, 40), 0u);  // blocks
    EXPECT_EQ(w32(img, 44), 1u);  // files: the root
    const uint8_t name[16] = {'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(img.data() + 48, name, 16));
    EXPECT_EQ(w32(img, 64), 0x000041EDu);  // mode 0755 dir, uid 0
    EXPECT_EQ(w32(img, 68), 0u);           // size 0, gid 0
    EXPECT_EQ(w32(img, 72), 19u << 6);     // namelen 0, offset 76 / 4
    for (size_t i = 76; i < img.size(); ++i) ASSERT_EQ(img[i], 0) << i;
    EXPECT_EQ(w32(img, 32), crc_with_zero_field(img));
    cramfs_free(root);
}

// root: abcd (5 bytes "hello", uid 0x12345, gid 0x1AB), dir5x/ { f (4097 bytes) }, z (empty)
TEST(CramfsLayout, InodesNamesDirectoriesAndDataInOrder) {
    entry* root = cramfs_new_root();
    entry* a = cramfs_add_buffer(root, "/abcd", reinterpret_cast<const uint8_t*>("hello"), 5);
    ASSERT_TRUE(a);
    a->uid = 0x12345;
    a->gid = 0x1AB;
    ASSERT_TRUE(cramfs_mkdir(root, "/dir5x"));
    std::vector<uint8_t> big(4097, 'q');
    big[4096] = 'r';
    ASSERT_TRUE(cramfs_add_buffer(root, "/dir5x/f", big.data(), uint32_t(big.size())));
    ASSERT_TRUE(cramfs_add_buffer(root, "/z", nullptr, 0));
    auto img = serialise(root);

    // Directory area: root listing 76..128 (16 + 20 + 16), then dir5x's listing 128..144.
    EXPECT_EQ(w32(img, 64 + 4) & 0xFFFFFF, 52u);
    // abcd at 76: mode|uid, size|gid, namelen 1 | offset 144/4.
    EXPECT_EQ(w32(img, 76), 0x234581A4u);
    EXPECT_EQ(w32(img, 80), 0xAB000005u);
    EXPECT_EQ(w32(img, 84), 1u | (36u << 6));
    EXPECT_EQ(0, std::memcmp(img.data() + 88, "abcd", 4));  // no terminator, no padding
    // dir5x at 92: directory, size 16, namelen 2, listing at 128.
    EXPECT_EQ(w32(img, 92), 0x000041EDu);
    EXPECT_EQ(w32(img, 96), 16u);
    EXPECT_EQ(w32(img, 100), 2u | (32u << 6));
    const uint8_t padded[8] = {'d', 'i', 'r', '5', 'x', 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(img.data() + 104, padded, 8));
    // f at 128 inside dir5x: size 4097, data at 164 (after abcd's 164-byte end).
    EXPECT_EQ(w32(img, 128), 0x000081A4u);
    EXPECT_EQ(w32(img, 132), 4097u);
    EXPECT_EQ(w32(img, 136), 1u | (41u << 6));
    EXPECT_EQ(img[140], 'f');

    // Data: abcd's one-word table at 144, its page at 148 = zlib stream of "hello".
    const uint8_t hello_z[] = {0x78, 0x9C, 0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00, 0x06, 0x2C, 0x02, 0x15};
    EXPECT_EQ(w32(img, 144), 148u + sizeof hello_z);
    EXPECT_EQ(0, std::memcmp(img.data() + 148, hello_z, sizeof hello_z));
    // f: two-word table at 164, pages from 172; the second page inflates to one byte.
    uint32_t end0 = w32(img, 164), end1 = w32(img, 168);
    ASSERT_GT(end0, 172u);
    ASSERT_GT(end1, end0);
    uint8_t page[4096];
    uLongf len = sizeof page;
    ASSERT_EQ(Z_OK, uncompress(page, &len, img.data() + 172, end0 - 172));
    EXPECT_EQ(len, 4096u);
    EXPECT_EQ(page[4095], 'q');
    len = sizeof page;
    ASSERT_EQ(Z_OK, uncompress(page, &len, img.data() + end0, end1 - end0));
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(page[0], 'r');
    // z: empty, no table, offset = the data position where it was reached (rounded end of f).
    uint32_t zpos = (end1 + 3) & ~3u;
    EXPECT_EQ(w32(img, 112), 0x000081A4u);
    EXPECT_EQ(w32(img, 116), 0u);
    EXPECT_EQ(w32(img, 120), 1u | ((zpos / 4) << 6));
    EXPECT_EQ(img.size(), 4096u);
    EXPECT_EQ(w32(img, 4), 4096u);
    EXPECT_EQ(w32(img, 40), 3u);  // pages: 1 + 2
    EXPECT_EQ(w32(img, 44), 5u);  // root + 4 entries
    EXPECT_EQ(w32(img, 32), crc_with_zero_field(img));

    // Serialising the same tree again gives the same bytes.
    EXPECT_EQ(serialise(root), img);
    cramfs_free(root);
}

// Listings come in pre-order: root, then a's, then a/b's, then c's.
TEST(CramfsLayout, DirectoryListingsInPreOrder) {
    entry* root = cramfs_new_root();
    for (const char* p : {"/a", "/a/b", "/c"}) ASSERT_TRUE(cramfs_mkdir(root, p));
    for (const char* p : {"/a/b/x", "/a/y", "/c/w"}) ASSERT_TRUE(cramfs_add_buffer(root, p, nullptr, 0));
    cramfs_mkdir(root, "/e");  // empty: size 0, offset 0, never listed
    auto img = serialise(root);
    // Root listing: a @76, c @92, e @108 -> ends 124.
    EXPECT_EQ(w32(img, 76 + 8) >> 6, 124u / 4);  // a's listing follows the root's
    // a's listing at 124: b @124, y @140 -> ends 156; b's listing at 156: x -> ends 172; c's at 172.
    EXPECT_EQ(w32(img, 124 + 8) >> 6, 156u / 4);
    EXPECT_EQ(w32(img, 92 + 8) >> 6, 172u / 4);
    EXPECT_EQ(w32(img, 108 + 4) & 0xFFFFFF, 0u);
    EXPECT_EQ(w32(img, 108 + 8), 1u);  // namelen 1, offset 0
    cramfs_free(root);
}

TEST(CramfsLayout, IdenticalFilesShareOneCopy) {
    TempDir t;
    romforge::test::make_dirs(t / "src/d1");
    romforge::test::make_dirs(t / "src/d2");
    auto content = romforge::test::pseudo_random(5000, 7);
    auto other = romforge::test::pseudo_random(5000, 8);  // same size, other bytes
    romforge::test::write_bytes(t / "src/d1/one", content);
    romforge::test::write_bytes(t / "src/d2/two", content);
    romforge::test::write_bytes(t / "src/d2/zz", other);
    ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto img = romforge::test::read_bytes(t / "img");
    // Root: d1 @76, d2 @92 -> 108; d1: one @108 -> 124; d2: two @124, zz @140 -> 156.
    uint32_t one = w32(img, 108 + 8) >> 6, two = w32(img, 124 + 8) >> 6, zz = w32(img, 140 + 8) >> 6;
    EXPECT_EQ(one, 156u / 4);
    EXPECT_EQ(two, one);
    EXPECT_NE(zz, one);
    EXPECT_EQ(w32(img, 40), 4u);  // two pages each for one and zz; two adds none
    EXPECT_EQ(w32(img, 44), 6u);
}

// Small files matched as they are written, each several pages long, between files of other
// sizes: every copy shares its original's data, and the image is the same on one thread or many.
TEST(CramfsLayout, SmallCopiesOfSeveralPagesShareTheirDataOnAnyThreadCount) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    auto x = romforge::test::pseudo_random(40000, 21), y = romforge::test::pseudo_random(40000, 22);
    for (int k = 0; k < 6; ++k) {
        std::string n = std::to_string(k);
        romforge::test::write_bytes(t / ("src/a" + n), k % 2 ? y : x);
        romforge::test::write_bytes(t / ("src/b" + n),
                                    romforge::test::pseudo_random(9000 + size_t(k), 30 + k));
    }
    unsigned saved = cramfs_settings().threads;
    std::vector<std::vector<uint8_t>> images;
    for (unsigned threads : {1u, 3u, 8u}) {
        cramfs_settings().threads = threads;
        ASSERT_EQ(0, mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
        images.push_back(romforge::test::read_bytes(t / "img"));
    }
    cramfs_settings().threads = saved;
    EXPECT_EQ(w32(images[0], 40), 2u * 10 + 6u * 3);  // x and y once, and the six others
    EXPECT_TRUE(images[0] == images[1]);
    EXPECT_TRUE(images[0] == images[2]);
}

// Large files of one size (above 64 KiB, matched before the writer starts) are compared by
// their first page before their whole content: files that share that page but differ later
// stay apart, a true copy still shares the data, and a file whose first page differs is never
// read whole. Files larger than the piece they are summed and compared in are told apart by a
// byte past the first piece as well.
TEST(CramfsLayout, LargeFilesSharingTheirFirstPageAreComparedWhole) {
    for (uint32_t pages : {20u, 200u}) {
        SCOPED_TRACE(pages);
        auto x = romforge::test::pseudo_random(pages * 4096 + 100, 7);
        auto y = x;
        y[(pages - 2) * 4096 + 5] ^= 1;
        auto z = romforge::test::pseudo_random(x.size(), 8);
        entry* root = cramfs_new_root();
        entry* a = cramfs_add_buffer(root, "/a", x.data(), uint32_t(x.size()));
        entry* b = cramfs_add_buffer(root, "/b", y.data(), uint32_t(y.size()));
        entry* c = cramfs_add_buffer(root, "/c", x.data(), uint32_t(x.size()));
        entry* d = cramfs_add_buffer(root, "/d", z.data(), uint32_t(z.size()));
        ASSERT_TRUE(a && b && c && d);
        eliminate_doubles(root);
        EXPECT_EQ(a->same, nullptr);
        EXPECT_EQ(b->same, nullptr);
        EXPECT_EQ(c->same, a);
        EXPECT_EQ(d->same, nullptr);
        cramfs_free(root);
    }
}

TEST(CramfsLayout, DuplicateLinksToFirstInPreOrder) {
    entry* root = cramfs_new_root();
    const uint8_t x[] = "same bytes";
    entry* b = cramfs_add_buffer(root, "/b", x, 10);
    ASSERT_TRUE(cramfs_mkdir(root, "/a"));
    entry* inner = cramfs_add_buffer(root, "/a/c", x, 10);
    entry* last = cramfs_add_buffer(root, "/c", x, 10);
    eliminate_doubles(root);
    // Small files are matched as the image is laid out. Pre-order: a, a/c, b, c.
    serialise(root);
    EXPECT_EQ(inner->same, nullptr);
    EXPECT_EQ(b->same, inner);
    EXPECT_EQ(last->same, inner);
    cramfs_free(root);
}

TEST(CramfsLayout, ThreadCountDoesNotChangeTheImage) {
    entry* root = cramfs_new_root();
    for (int i = 0; i < 40; ++i) {
        auto data = romforge::test::pseudo_random(3000 + i * 1111, uint32_t(i + 1));
        for (size_t k = 0; k < data.size(); k += 3) data[k] = 'a';  // compressible
        std::string p = "/f" + std::to_string(i);
        ASSERT_TRUE(cramfs_add_buffer(root, p.c_str(), data.data(), uint32_t(data.size())));
    }
    unsigned saved = cramfs_settings().threads;
    cramfs_settings().threads = 1;
    auto one = serialise(root);
    cramfs_settings().threads = 7;
    auto many = serialise(root);
    cramfs_settings().threads = saved;
    EXPECT_EQ(one, many);
    cramfs_free(root);
}

}  // namespace

namespace {

TEST(CramfsLayout, RemovingTheSharedOriginalKeepsTheDuplicateWhole) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    auto content = romforge::test::pseudo_random(6000, 5);
    romforge::test::write_bytes(t / "src/a", content);
    romforge::test::write_bytes(t / "src/b", content);
    entry* root = cramfs_parse_directory((t / "src").c_str(), nullptr);
    ASSERT_TRUE(root);
    serialise(root);  // matches the small duplicate
    ASSERT_TRUE(root->child->next->same == root->child);
    // A scanned tree has no path index, so unlink the original the way the index would.
    hash_add(root->image->entry_table, "/a", root->child);
    ASSERT_EQ(0, cramfs_rm(root, "/a"));
    auto img = serialise(root);
    entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(back);
    entry* b = cramfs_find(back, "/b");
    ASSERT_TRUE(b);
    EXPECT_EQ(romforge::test::content_of(b), content);
    cramfs_free(back);
    cramfs_free(root);
}

}  // namespace

namespace {

// A host file that vanishes between the scan and the write is written as zeros: a later copy of
// what it held keeps its own bytes instead of sharing those zeros. Across units and threads,
// every other copy still shares the first one's data.
TEST(CramfsLayout, AVanishedFileIsNoOriginalForItsCopies) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    auto content = romforge::test::pseudo_random(6000, 5);
    romforge::test::write_bytes(t / "src/a", content);
    for (int i = 0; i < 40; ++i) {  // a copy in every few units
        romforge::test::write_bytes(t / ("src/b" + std::to_string(i)), content);
        romforge::test::write_bytes(t / ("src/c" + std::to_string(i)),
                                    romforge::test::pseudo_random(6000, uint32_t(100 + i)));
    }
    for (unsigned threads : {1u, 4u}) {
        entry* root = cramfs_parse_directory((t / "src").c_str(), nullptr);
        ASSERT_TRUE(root);
        ::unlink((t / "src/a").c_str());
        unsigned saved = cramfs_settings().threads;
        cramfs_settings().threads = threads;
        auto img = serialise(root);
        cramfs_settings().threads = saved;
        entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
        ASSERT_TRUE(back);
        EXPECT_EQ(romforge::test::content_of(cramfs_find(back, "/a")), std::vector<uint8_t>(6000, 0));
        const uint32_t first = cramfs_find(back, "/b0")->stored_offset;
        for (int i = 0; i < 40; ++i) {
            entry* b = cramfs_find(back, ("/b" + std::to_string(i)).c_str());
            ASSERT_TRUE(b);
            EXPECT_EQ(romforge::test::content_of(b), content) << i;
            EXPECT_EQ(b->stored_offset, first) << i;
        }
        cramfs_free(back);
        cramfs_free(root);
        romforge::test::write_bytes(t / "src/a", content);
    }
}

// The same for a large file, whose copies are found before the write: a copy of a file that is
// gone by then is compressed from its own bytes.
TEST(CramfsLayout, AVanishedLargeFileIsNoOriginalForItsCopies) {
    TempDir t;
    romforge::test::make_dirs(t / "src");
    auto content = romforge::test::pseudo_random(100000, 6);
    for (const char* n : {"/a", "/b", "/c"}) romforge::test::write_bytes(t / "src" + n, content);
    entry* root = cramfs_parse_directory((t / "src").c_str(), nullptr);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->child->next->same, root->child);
    ::unlink((t / "src/a").c_str());
    auto img = serialise(root);
    cramfs_free(root);
    entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(romforge::test::content_of(cramfs_find(back, "/a")), std::vector<uint8_t>(content.size(), 0));
    EXPECT_EQ(romforge::test::content_of(cramfs_find(back, "/b")), content);
    EXPECT_EQ(romforge::test::content_of(cramfs_find(back, "/c")), content);
    cramfs_free(back);
}

// A file that is no longer the regular file the scan found, however it changed, is read no
// further than it can be read safely: a link in its place is not followed, a FIFO does not
// block, and its pages are written as zeros; the files beside it are unharmed.
TEST(CramfsLayout, AFileChangedAfterTheScanIsWrittenAsZeros) {
    const auto content = romforge::test::pseudo_random(6000, 7);
    const auto other = romforge::test::pseudo_random(6000, 8);
    struct Case {
        const char* name;
        void (*change)(const std::string& f, const std::string& elsewhere);
    } cases[] = {
        {"removed", [](const std::string& f, const std::string&) { ::unlink(f.c_str()); }},
        {"shrunk",
         [](const std::string& f, const std::string&) { ASSERT_EQ(::truncate(f.c_str(), 100), 0); }},
        {"a link",
         [](const std::string& f, const std::string& elsewhere) {
             ::unlink(f.c_str());
             ASSERT_EQ(::symlink(elsewhere.c_str(), f.c_str()), 0);
         }},
        {"a FIFO",
         [](const std::string& f, const std::string&) {
             ::unlink(f.c_str());
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         }},
        {"a directory",
         [](const std::string& f, const std::string&) {
             ::unlink(f.c_str());
             romforge::test::make_dirs(f);
         }},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 4u}) {
            TempDir t;
            romforge::test::make_dirs(t / "src");
            romforge::test::write_bytes(t / "elsewhere", other);  // the same size, outside the tree
            romforge::test::write_bytes(t / "src/a", content);
            romforge::test::write_bytes(t / "src/f", content);
            romforge::test::write_bytes(t / "src/z", other);
            entry* root = cramfs_parse_directory((t / "src").c_str(), nullptr);
            ASSERT_TRUE(root);
            c.change(t / "src/f", t / "elsewhere");
            unsigned saved = cramfs_settings().threads;
            cramfs_settings().threads = threads;
            auto img = serialise(root);
            cramfs_settings().threads = saved;
            cramfs_free(root);
            entry* back = cramfs_load_memory(img.data(), uint32_t(img.size()));
            ASSERT_TRUE(back) << c.name;
            EXPECT_EQ(romforge::test::content_of(cramfs_find(back, "/f")), std::vector<uint8_t>(6000, 0))
                << c.name << ", " << threads << " threads";
            EXPECT_EQ(romforge::test::content_of(cramfs_find(back, "/a")), content) << c.name;
            EXPECT_EQ(romforge::test::content_of(cramfs_find(back, "/z")), other) << c.name;
            cramfs_free(back);
        }
    }
}

// Equal checksums alone never make files share data: the bytes are compared too. Two different
// 8-byte strings with the same CRC-32 are found by a birthday search; any common tail keeps
// the CRCs equal, so /a and /b agree in size and checksum and differ only in their first bytes.
TEST(CramfsLayout, EqualDigestsWithDifferentBytesStaySeparate) {
    std::unordered_map<uint32_t, uint64_t> seen;
    uint64_t m1 = 0, m2 = 0;
    // The strings must differ across all 64 bits: CRC-32 tells apart any two that differ
    // within 32 bits, so consecutive numbers never collide.
    uint64_t state = 19;
    for (;;) {
        uint64_t m = (state += 0x9E3779B97F4A7C15ull);
        m = (m ^ (m >> 30)) * 0xBF58476D1CE4E5B9ull;
        m = (m ^ (m >> 27)) * 0x94D049BB133111EBull;
        m ^= m >> 31;
        uint8_t buf[8];
        std::memcpy(buf, &m, 8);
        uint32_t c = uint32_t(crc32(0L, buf, 8));
        auto [it, fresh] = seen.emplace(c, m);
        if (!fresh) {
            m1 = it->second, m2 = m;
            break;
        }
    }
    std::vector<uint8_t> x(5000, 'x'), y(5000, 'x');
    std::memcpy(x.data(), &m1, 8);
    std::memcpy(y.data(), &m2, 8);
    ASSERT_EQ(crc32(0L, x.data(), uInt(x.size())), crc32(0L, y.data(), uInt(y.size())));
    ASSERT_NE(x, y);
    entry* root = cramfs_new_root();
    entry* a = cramfs_add_buffer(root, "/a", x.data(), uint32_t(x.size()));
    entry* b = cramfs_add_buffer(root, "/b", y.data(), uint32_t(y.size()));
    entry* c = cramfs_add_buffer(root, "/c", y.data(), uint32_t(y.size()));
    ASSERT_TRUE(a && b && c);
    eliminate_doubles(root);
    auto img = serialise(root);
    EXPECT_EQ(b->same, nullptr);
    EXPECT_EQ(c->same, b);  // the true duplicate among them still shares b's data
    EXPECT_NE(w32(img, 76 + 8) >> 6, w32(img, 92 + 8) >> 6);
    EXPECT_EQ(w32(img, 108 + 8) >> 6, w32(img, 92 + 8) >> 6);
    EXPECT_EQ(w32(img, 40), 4u);  // two pages each for a and b
    cramfs_free(root);
}

}  // namespace
