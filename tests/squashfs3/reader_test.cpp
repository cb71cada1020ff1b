// The 3.x reader: generated images (zlib, LZMA, mixed, check data, fragments, every object kind,
// owners) load to the trees that went in; rejected and damaged images give clear answers.
#include <gtest/gtest.h>

#include <functional>

#include "common/bytes.h"
#include "sq3_fixtures.h"
#include "sq3_tree.h"

using namespace romforge;
using namespace sq3fix;

namespace {

// Names the image variants the reader is run on. A name alone, as for "mix", takes the maker's
// default options; each function after the name changes them, and exportable_check combines two.
std::vector<Variant> read_cases() {
    using namespace vary;
    std::vector<Variant> v;
    add_variant(v, "mix");
    add_variant(v, "zlib", zlib);
    add_variant(v, "lzma", lzma);
    add_variant(v, "lzma_eopm", lzma_eopm);
    add_variant(v, "stored", stored);
    add_variant(v, "check_data", check_data);
    add_variant(v, "minor0_64k", minor0_64k);
    add_variant(v, "no_fragments_4k", no_fragments_4k);
    add_variant(v, "exportable_check", exportable, check_data);
    return v;
}

}  // namespace

// The fixture is empty because each case gets its input through GetParam. The instantiated suite
// is named Variants/Reader3, so the plain TEST(Reader3, ...) cases below form a suite of their own
// and do not conflict with this class.
class Reader3 : public testing::TestWithParam<Variant> {};

TEST_P(Reader3, LoadsTheTreeThatWentIn) {
    const Variant& c = GetParam();
    // sample_tree depends on the block size, so it is built anew for each variant, while
    // big_dir_tree is the same for all of them.
    for (const sq3gen::Node& tree : {sample_tree(c.opt.block_size), big_dir_tree()}) {
        sq3gen::Image img = sq3gen::make_image(tree, c.opt);
        LoadResult r = load(img.bytes);
        // A failed load stops the test here, since the checks below follow r.root.
        ASSERT_NE(r.root, nullptr) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(actual(r.root), expected(tree));
        EXPECT_EQ(r.root->image->version, 3);
        // The root is the entry whose name and path differ in kind: it is named "/" but its path
        // is empty.
        EXPECT_EQ(r.root->name, "/");
        EXPECT_EQ(r.root->path, "");
        // The superblock is kept as read for the writer.
        EXPECT_TRUE(std::equal(img.bytes.begin(), img.bytes.begin() + 119, r.root->image->super3.begin()));
        // The caller owns the loaded tree. It is freed last because the checks above still read
        // its entries and its image.
        squashfs_free(r.root);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Reader3, testing::ValuesIn(read_cases()), variant_name);

TEST(Reader3, OtherObjectsAreReportedOnStdout) {
    sq3gen::Image img = sq3gen::make_image(sample_tree(131072), sq3gen::Options{});
    LoadResult r = load(img.bytes);
    ASSERT_NE(r.root, nullptr);
    // The whole of stdout is compared, so directories, regular files and symlinks must print
    // nothing. The numbers are the squashfs inode types: 4 block device, 5 character device, 6
    // fifo, 7 socket.
    EXPECT_EQ(r.out,
              "[squashfs_dir_scan_3 11] //dev/console has other type 5]\n"
              "[squashfs_dir_scan_3 11] //dev/initctl has other type 6]\n"
              "[squashfs_dir_scan_3 11] //dev/log has other type 7]\n"
              "[squashfs_dir_scan_3 11] //dev/mtdblock0 has other type 4]\n");
    // Image order is kept: the maker writes directories sorted.
    std::vector<std::string> want = {"/bin", "/bin/busybox", "/bin/tiny", "/dev", "/dev/console"};
    std::vector<std::string> got = order(r.root);
    // Only the first five entries are compared, enough to show that a directory comes before its
    // children and siblings keep their order. A shorter list would be padded with empty strings
    // and fail.
    got.resize(5);
    EXPECT_EQ(got, want);
    const squashfs_entry* e = squashfs_find(r.root, "/etc/empty");
    ASSERT_NE(e, nullptr);
    // An empty file must still be found as an entry; its size of 0 is not the same as a missing
    // path.
    EXPECT_EQ(squashfs_file_size(e), 0u);
    squashfs_free(r.root);
}

TEST(Reader3, TwoLoadsGiveIndependentTrees) {
    sq3gen::Node a = sq3gen::dir("/", {sq3gen::file("a", "first")});
    sq3gen::Node b = sq3gen::dir("/", {sq3gen::file("b", "second")});
    LoadResult ra = load(sq3gen::make_image(a, {}).bytes);
    // Both images are loaded before either tree is checked, so state shared between loads would
    // show up as the second load spoiling the first tree.
    LoadResult rb = load(sq3gen::make_image(b, {}).bytes);
    ASSERT_TRUE(ra.root && rb.root);
    EXPECT_EQ(actual(ra.root), expected(a));
    EXPECT_EQ(actual(rb.root), expected(b));
    EXPECT_EQ(squashfs_find(ra.root, "/b"), nullptr);
    squashfs_free(ra.root);
    squashfs_free(rb.root);
}

TEST(Reader3, RejectedImages) {
    std::vector<uint8_t> good = sq3gen::make_image(sample_tree(131072), {}).bytes;
    struct Case {
        const char* what;
        size_t off;
        std::vector<uint8_t> bytes;
        const char* err;
    } cases[] = {
        {"plain magic", 0, {'h', 's', 'q', 's'}, "squashfs error: [squashfs_load 2]\n"},
        {"big-endian magic", 0, {'q', 's', 'h', 's'}, "squashfs error: [squashfs_load 2]\n"},
        {"major 2", 28, {2, 0}, "squashfs error: [squashfs_load 2]\n"},
        {"minor 2",
         30,
         {2, 0},
         "squashfs error: Filesystem on  is (3:2), squashfs error: which is a later filesystem version than "
         "I "
         "support!\nsquashfs error: [squashfs_load 2]\n"},
        {"block size not a power of two",
         51,
         {0x00, 0x30, 0x01, 0x00},
         "squashfs error: [squashfs_load 2]\n"},
        {"block_log disagrees", 34, {16, 0}, "squashfs error: [squashfs_load 2]\n"},
    };
    // Each case overwrites one superblock field of a good image, little-endian. For example, 00 30
    // 01 00 at offset 51 gives a block size of 0x13000 = 77824, which lies between the powers
    // 65536 and 131072.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = good;
        std::copy(c.bytes.begin(), c.bytes.end(), img.begin() + c.off);
        LoadResult r = load(img);
        EXPECT_EQ(r.root, nullptr);
        // A refusal returns -1 to the caller; the cases below that end the process give 1 instead.
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, c.err);
    }
    // The superblock takes 119 bytes, so 118 is the longest image that cannot hold a whole one.
    LoadResult shortimg = load(std::vector<uint8_t>(good.begin(), good.begin() + 118));
    EXPECT_EQ(shortimg.root, nullptr);
}

TEST(Reader3, OversizedLzmaBlockFailsItsFileOnly) {
    // One file of one LZMA block whose header claims more than the block size.
    sq3gen::Options o;
    o.comp = sq3gen::Comp::Lzma;
    o.block_size = 4096;
    // Without fragments the file's content has to go into a data block, which is what gets patched
    // below.
    o.fragments = false;
    std::vector<uint8_t> content = text_bytes(4096);
    sq3gen::Image img = sq3gen::make_image(sq3gen::dir("/", {sq3gen::file("f", content)}), o);
    // The data block is the first thing after the superblock.
    ASSERT_EQ(img.bytes[119], 0x5D);
    // The LZMA header is one property byte, four dictionary bytes and then the size, so the size
    // field is at 119 + 5 = 124. Raising it from 4096 to 4097 is the smallest value that exceeds
    // the block-sized output, and the decoder rejects it before writing past the end.
    EXPECT_EQ(get_le32(img.bytes.data() + 124), 4096u);
    put_le32(img.bytes.data() + 124, 4097);
    LoadResult r = load(img.bytes);
    ASSERT_NE(r.root, nullptr);
    // Contents are read when asked for: the tree loads, and a read of the file fails naming it.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.root->image->damage, "");
    uint8_t b[16];
    testing::internal::CaptureStderr();
    // Asking for 16 bytes is enough to fail, because the block holding them has to be decoded
    // first.
    EXPECT_EQ(romforge::squashfs_read(r.root, "/f", b, sizeof b, 0), -1);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "sqlzma_un: LZMA Invalid argument\nsquashfs error: /f: damaged data, the file cannot be read\n");
    romforge::squashfs_free(r.root);
}

TEST(Reader3, OwnerIndexesStayInsideTheirTables) {
    sq3gen::Options o;
    // Tables are stored uncompressed so that single inode bytes can be changed in place.
    o.comp = sq3gen::Comp::None;
    sq3gen::Node f = sq3gen::file("f", "x");
    f.uid = 7;
    f.gid = 8;
    sq3gen::Image img = sq3gen::make_image(sq3gen::dir("/", {f}), o);
    // Find the file inode (first inode, stored uncompressed): type 2 | mode << 4, then uid, guid.
    uint64_t it = get_le64(img.bytes.data() + 87);
    // The table starts with a 2-byte block length, so the first inode begins two bytes in.
    size_t ino = size_t(it) + 2;
    ASSERT_EQ(img.bytes[ino] & 0xF, 2);
    // Bytes 2 and 3 of the inode are indexes into the uid and guid tables, not the ids themselves.
    // The tree has at most two different owners and groups, so indexes 5 and 9 both point past the
    // end.
    for (auto [off, val] : {std::pair<int, int>{2, 5}, {3, 9}}) {
        std::vector<uint8_t> bad = img.bytes;
        bad[ino + off] = uint8_t(val);
        LoadResult r = load(bad);
        EXPECT_EQ(r.root, nullptr);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("squashfs error: [read_inode "), std::string::npos) << r.err;
    }
}

TEST(Reader3, UnsafeNamesAreRefused) {
    sq3gen::Options o;
    o.comp = sq3gen::Comp::None;
    struct Case {
        std::string made, patched;
    } cases[] = {{"zz", ".."}, {"zzz", "a/b"}, {"z", "."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patched);
        std::vector<uint8_t> bad = sq3gen::make_image(sq3gen::dir("/", {sq3gen::file(c.made, "x")}), o).bytes;
        // The name is stored once, in the (uncompressed) directory table.
        auto it = std::search(bad.begin() + 119, bad.end(), c.made.begin(), c.made.end());
        ASSERT_NE(it, bad.end());
        std::copy(c.patched.begin(), c.patched.end(), it);
        LoadResult r = load(bad);
        EXPECT_EQ(r.root, nullptr);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("squashfs error: [squashfs_opendir 9]\n"), std::string::npos) << r.err;
    }
}

// Every truncation and a sweep of flipped bytes must give a tree, a refusal or a clean end of
// the process, never a crash (the fuzz target runs the same under ASan).
TEST(Reader3, DamagedImagesGiveClearAnswers) {
    sq3gen::Options o;
    o.block_size = 4096;
    o.check_data = true;
    std::vector<uint8_t> good = sq3gen::make_image(sample_tree(4096), o).bytes;
    size_t used = size_t(get_le64(good.data() + 63));
    // Cuts are taken every 7 bytes, starting with an empty image at n = 0. The small 4096 block
    // size keeps the number of loads down.
    for (size_t n = 0; n < used; n += 7) {
        LoadResult r = load(std::vector<uint8_t>(good.begin(), good.begin() + n));
        if (r.root) squashfs_free(r.root);
        EXPECT_TRUE(r.root || r.status == 1 || r.status == -1);
    }
    for (size_t off = 0; off < used; off += 3) {
        std::vector<uint8_t> bad = good;
        // The mask changes with the offset, 0x5A at 0 and 0x5D at 3, so different bits are flipped
        // along the image. No result is asserted, since some changes still leave a loadable image;
        // the load just has to come back.
        bad[off] ^= uint8_t(0x5A + off);
        LoadResult r = load(bad);
        if (r.root) squashfs_free(r.root);
    }
}

// Table failures of the opening: some end the process after their message, others refuse.
TEST(Reader3, TableFailures) {
    sq3gen::Options o;
    o.comp = sq3gen::Comp::Zlib;
    std::vector<uint8_t> good = sq3gen::make_image(sample_tree(131072), o).bytes;
    // Offsets 87 and 95 hold the starts of the inode and directory tables. The damage cases skip
    // the 2-byte block length and invert a byte inside the zlib data.
    uint64_t itab = get_le64(good.data() + 87), dtab = get_le64(good.data() + 95);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        int status;
        const char* err_tail;
    } cases[] = {
        {"inode table block", [&](std::vector<uint8_t>& b) { b[itab + 2 + 10] ^= 0xFF; }, 1,
         "squashfs error aborting: uncompress_inode_table: failed to read block\n"},
        {"directory table block", [&](std::vector<uint8_t>& b) { b[dtab + 2 + 10] ^= 0xFF; }, 1,
         "squashfs error aborting: uncompress_directory_table: failed to read block\n"},
        {"uid table outside", [](std::vector<uint8_t>& b) { put_le64(b.data() + 71, 1u << 30); }, 1,
         "squashfs error aborting: read_uids_guids: failed to read uid/gid table\n"},
        {"fragment index outside", [](std::vector<uint8_t>& b) { put_le64(b.data() + 103, 1u << 30); }, -1,
         "squashfs error: [read_fragment_table 1]\nsquashfs error: [squashfs_load 2]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        LoadResult r = load(bad);
        EXPECT_EQ(r.root, nullptr);
        // Only the fragment index case is an ordinary refusal with -1; the other three end the
        // process with 1.
        EXPECT_EQ(r.status, c.status);
        std::string tail = c.err_tail;
        // Only the end of stderr is compared, because a decoder may print its own message first.
        // The size check keeps the subtraction below from wrapping when the output is shorter than
        // the expected tail.
        ASSERT_GE(r.err.size(), tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    }
}
