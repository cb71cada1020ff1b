// The 3.x writer: rebuilds of generated images keep the settings of the loaded superblock, use
// only zlib streams, LZMA blocks and stored blocks in the forms the reader tells apart, and read
// back to the same tree; 7zz lists and extracts them to that tree too.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "sq3_fixtures.h"
#include "sq3_judge.h"
#include "sq3_tree.h"
#include "squashfs/state.h"

using namespace romforge;
using namespace sq3fix;

namespace {

std::vector<uint8_t> rebuild(const squashfs_entry* root) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(squashfs_mmap(root, out));
    return out;
}

std::vector<Variant> write_cases() {
    using namespace vary;
    std::vector<Variant> v;
    add_variant(v, "mix");
    add_variant(v, "zlib_check", zlib, check_data);
    add_variant(v, "lzma_minor0_64k", lzma, minor0_64k);
    add_variant(v, "no_fragments_4k", no_fragments_4k);
    add_variant(v, "exportable_no_dup", exportable, no_duplicates);
    // The rebuild of an image with uncompressed tables stores its tables uncompressed too.
    add_variant(v, "stored_tables_minor0_64k", stored_tables, minor0_64k);
    return v;
}

}  // namespace

class Writer3 : public testing::TestWithParam<Variant> {};

TEST_P(Writer3, RebuildKeepsSettingsBlockFormsAndTreeAndSevenZipReadsIt) {
    const Variant& c = GetParam();
    for (const sq3gen::Node& tree : {sample_tree(c.opt.block_size), big_dir_tree()}) {
        sq3gen::Image img = sq3gen::make_image(tree, c.opt);
        LoadResult first = load(img.bytes);
        ASSERT_NE(first.root, nullptr) << first.err;
        testing::internal::CaptureStderr();
        std::vector<uint8_t> out = rebuild(first.root);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(out.size() % 4096, 0u);

        Inspect ins = inspect(out);
        ASSERT_EQ(ins.error, "");
        EXPECT_EQ(ins.listed + 1, ins.inodes);
        if (tree.children.front().name == "many") {
            EXPECT_GT(ins.index_entries, 0u);  // the listing spans blocks
        }
        EXPECT_EQ(ins.magic, 0x71736873u);
        EXPECT_EQ(ins.s_major, 3);
        EXPECT_EQ(ins.s_minor, c.opt.s_minor);
        EXPECT_EQ(ins.block_size, c.opt.block_size);
        EXPECT_EQ(1u << ins.block_log, c.opt.block_size);
        EXPECT_EQ(ins.flags, img.bytes[36]);
        EXPECT_EQ(ins.lookup_start == ~uint64_t(0), !c.opt.exportable);
        for (size_t k = ins.bytes_used; k < out.size(); k++) ASSERT_EQ(out[k], 0) << k;
        for (const BlockInfo& b : ins.metadata) {
            EXPECT_NE(b.kind, '!');
            EXPECT_TRUE(b.lzma_header_ok);
            EXPECT_TRUE(b.marker_ok);
        }
        for (const BlockInfo& b : ins.data) {
            EXPECT_TRUE(b.kind == 'z' || b.kind == 'l' || b.kind == 's') << b.kind;
            EXPECT_TRUE(b.lzma_header_ok);
        }
        // With noI | noD | noF every table, data and fragment block is stored as it is.
        if ((ins.flags & 0x0B) == 0x0B) {
            for (const std::vector<BlockInfo>* blocks : {&ins.metadata, &ins.data})
                for (const BlockInfo& b : *blocks) EXPECT_EQ(b.kind, 's');
        }

        LoadResult second = load(out);
        ASSERT_NE(second.root, nullptr) << second.err;
        EXPECT_EQ(actual(second.root), expected(tree));

        test::TempDir tmp;
        test::write_bytes(tmp / "re.sqsh", out);
        expect_7zz_reads(tmp / "re.sqsh", tmp.path(), tree, {c.opt.s_minor, c.opt.block_size, img.bytes[36]});
        squashfs_free(first.root);
        squashfs_free(second.root);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Writer3, testing::ValuesIn(write_cases()), variant_name);

TEST(Writer3, MinorBlockSizeFlagsAndDataStart) {
    sq3gen::Options o;
    o.s_minor = 1;
    o.block_size = 65536;
    o.duplicates = true;  // flags 0x40
    sq3gen::Image img = sq3gen::make_image(sq3gen::dir("/", {sq3gen::file("big", text_bytes(200000))}), o);
    ASSERT_EQ(img.bytes[36], 0x40);
    LoadResult r = load(img.bytes);
    ASSERT_NE(r.root, nullptr);
    std::vector<uint8_t> out = rebuild(r.root);
    // "shsq", major 3, minor 1, block size 65536, block_log 16, flags 0x40.
    const uint8_t magic[4] = {0x73, 0x68, 0x73, 0x71};
    EXPECT_TRUE(std::equal(magic, magic + 4, out.begin()));
    EXPECT_EQ(get_le16(out.data() + 28), 3);
    EXPECT_EQ(get_le16(out.data() + 30), 1);
    EXPECT_EQ(get_le32(out.data() + 51), 65536u);
    EXPECT_EQ(get_le16(out.data() + 34), 16);
    EXPECT_EQ(out[36], 0x40);
    // The first data block starts right after the 119-byte superblock.
    Inspect ins = inspect(out);
    ASSERT_EQ(ins.error, "");
    ASSERT_EQ(ins.files.size(), 1u);
    EXPECT_EQ(ins.files[0].start, 119u);
    EXPECT_EQ(ins.files[0].blocks.size(), 4u);  // 200000 bytes in 64 KiB blocks, short tail block
    squashfs_free(r.root);
}

TEST(Writer3, RepetitiveBlocksGoLzmaIncompressibleStored) {
    sq3gen::Options o;
    o.block_size = 65536;
    o.comp = sq3gen::Comp::Zlib;  // the loaded image has no LZMA at all
    std::string rep;
    while (rep.size() < 65536) rep += "repetitive text repetitive text ";
    rep.resize(65536);
    sq3gen::Node tree = sq3gen::dir("/", {sq3gen::file("a_rep", std::vector<uint8_t>(rep.begin(), rep.end())),
                                          sq3gen::file("b_rnd", test::pseudo_random(65536, 11))});
    std::vector<uint8_t> in = sq3gen::make_image(tree, o).bytes;
    LoadResult r = load(in);
    ASSERT_NE(r.root, nullptr);
    // Compressing every block again: the shorter of zlib and LZMA, or the bytes as they are.
    squashfs_state().copy_blocks = false;
    Inspect ins = inspect(rebuild(r.root));
    squashfs_state().copy_blocks = true;
    ASSERT_EQ(ins.error, "");
    ASSERT_EQ(ins.data.size(), 2u);
    EXPECT_EQ(ins.data[0].kind, 'l');
    EXPECT_EQ(ins.data[1].kind, 's');
    // By default the blocks of unchanged files are copied as the loaded image stores them.
    std::vector<uint8_t> copied = rebuild(r.root);
    Inspect kept = inspect(copied);
    ASSERT_EQ(kept.error, "");
    ASSERT_EQ(kept.data.size(), 2u);
    EXPECT_EQ(kept.data[0].kind, 'z');
    EXPECT_EQ(kept.data[1].kind, 's');
    // Each file's single block, byte for byte where the loaded image had it.
    Inspect orig = inspect(in);
    ASSERT_EQ(orig.files.size(), 2u);
    ASSERT_EQ(kept.files.size(), 2u);
    for (size_t k = 0; k < 2; k++) {
        ASSERT_EQ(kept.files[k].blocks, orig.files[k].blocks) << k;
        uint32_t len = orig.files[k].blocks.at(0) & 0xFFFFFF;
        EXPECT_TRUE(std::equal(in.begin() + long(orig.files[k].start),
                               in.begin() + long(orig.files[k].start + len),
                               copied.begin() + long(kept.files[k].start)))
            << k;
    }
    // Metadata of a small tree is short and regular: every block is one of the known forms.
    for (const BlockInfo& b : ins.metadata) EXPECT_TRUE(b.kind == 'z' || b.kind == 'l' || b.kind == 's');
    squashfs_free(r.root);
}

TEST(Writer3, OwnerTablesAndGroupSameAsOwner) {
    sq3gen::Node same = sq3gen::file("same", "s");
    same.uid = same.gid = 500;
    sq3gen::Node diff = sq3gen::file("diff", "d");
    diff.uid = 501;
    diff.gid = 20;
    sq3gen::Node tree = sq3gen::dir("/", {same, diff});
    LoadResult r = load(sq3gen::make_image(tree, {}).bytes);
    ASSERT_NE(r.root, nullptr);
    std::vector<uint8_t> out = rebuild(r.root);
    Inspect ins = inspect(out);
    ASSERT_EQ(ins.error, "");
    ASSERT_EQ(ins.files.size(), 2u);
    // Sorted: "diff" first. Its group is a real index; "same" stores 255.
    EXPECT_NE(ins.files[0].guid_idx, 255);
    EXPECT_EQ(ins.files[1].guid_idx, 255);
    // Owners in order of first use: root's 0 is used by the root directory last, so the file
    // owners come first: 501, 500, then 0.
    ASSERT_EQ(ins.no_uids, 3);
    EXPECT_EQ(get_le32(out.data() + ins.uid_start), 501u);
    EXPECT_EQ(get_le32(out.data() + ins.uid_start + 4), 500u);
    ASSERT_EQ(ins.no_guids, 1);
    EXPECT_EQ(get_le32(out.data() + ins.guid_start), 20u);
    squashfs_free(r.root);
}

TEST(Writer3, NoOwnersGiveZeroTableStarts) {
    // Only root-owned nodes: one uid (0), no guids.
    LoadResult r = load(sq3gen::make_image(sq3gen::dir("/", {sq3gen::file("f", "x")}), {}).bytes);
    ASSERT_NE(r.root, nullptr);
    Inspect ins = inspect(rebuild(r.root));
    EXPECT_EQ(ins.no_guids, 0);
    EXPECT_EQ(ins.guid_start, 0u);
    squashfs_free(r.root);
}

TEST(Writer3, EditedTreeRebuildsAndSameResultForAnyWorkerCount) {
    LoadResult r = load(sq3gen::make_image(sample_tree(131072), {}).bytes);
    ASSERT_NE(r.root, nullptr);
    std::vector<uint8_t> added = text_bytes(300000, 9);
    ASSERT_NE(squashfs_add_buffer(r.root, "/etc/added", added.data(), added.size()), nullptr);
    ASSERT_EQ(squashfs_rm(r.root, "/lib"), 0);
    std::vector<uint8_t> images[2];
    int counts[2] = {1, 6};
    for (int k = 0; k < 2; k++) {
        squashfs_state().workers = counts[k];
        images[k] = rebuild(r.root);
        // mkfs_time differs between builds.
        std::fill(images[k].begin() + 39, images[k].begin() + 43, 0);
    }
    squashfs_state().workers = 0;
    EXPECT_EQ(images[0], images[1]);
    LoadResult back = load(images[1]);
    ASSERT_NE(back.root, nullptr);
    const squashfs_entry* e = squashfs_find(back.root, "/etc/added");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(squashfs_node_bytes(e), added);
    EXPECT_EQ(squashfs_find(back.root, "/lib/exact"), nullptr);
    EXPECT_EQ(actual(back.root), actual(r.root));
    squashfs_free(r.root);
    squashfs_free(back.root);
}

// The superblock counts owners in 8 bits: a tree with more distinct owners than that still gives
// a readable image, with the extra owners folded onto the first one and a warning.
TEST(Writer3, TooManyOwnersStayReadable) {
    LoadResult r = load(sq3gen::make_image(sq3gen::dir("/", {sq3gen::file("f", "x")}), {}).bytes);
    ASSERT_NE(r.root, nullptr);
    for (int i = 0; i < 300; i++) {
        std::string path = "/u" + std::to_string(i);
        squashfs_entry* e = squashfs_add_buffer(r.root, path, reinterpret_cast<const uint8_t*>("y"), 1);
        ASSERT_NE(e, nullptr);
        e->stbuf.st_uid = uint32_t(1000 + i);
        e->stbuf.st_gid = uint32_t(1000 + i);
    }
    testing::internal::CaptureStderr();
    std::vector<uint8_t> out = rebuild(r.root);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("squashfs error: Out of uids! - using uid 0 - probably not what's wanted!\n"),
              std::string::npos);
    EXPECT_EQ(out[37], 255);  // no_uids
    LoadResult back = load(out);
    ASSERT_NE(back.root, nullptr) << back.err;
    EXPECT_EQ(squashfs_find(back.root, "/u0")->stbuf.st_uid, 1000u);
    squashfs_free(r.root);
    squashfs_free(back.root);
}
