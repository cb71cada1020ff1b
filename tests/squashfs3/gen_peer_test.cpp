// The test-image maker judged by the peer 7zz: every variant is listed and extracted by 7zz to
// the tree that went in (see expect_7zz_reads in sq3_fixtures.h for what is compared and which
// 7zz behaviours are allowed for), so the maker is not merely our reader's mirror.
#include <gtest/gtest.h>

#include "sq3_fixtures.h"
#include "sq3_judge.h"

using namespace romforge;
using namespace sq3fix;

namespace {

std::vector<Variant> variants() {
    using namespace vary;
    std::vector<Variant> v;
    add_variant(v, "mix_128k");
    add_variant(v, "zlib_only", zlib);
    add_variant(v, "lzma_only", lzma);
    add_variant(v, "lzma_eopm", lzma_eopm);
    add_variant(v, "stored", stored);
    add_variant(v, "stored_tables", stored_tables);
    add_variant(v, "check_data", check_data);
    add_variant(v, "minor0_64k", minor0_64k);
    add_variant(v, "no_fragments_4k", no_fragments_4k);
    add_variant(v, "exportable", exportable);
    return v;
}

}  // namespace

class GenPeer : public testing::TestWithParam<Variant> {};

TEST_P(GenPeer, SevenZipListsAndExtracts) {
    const Variant& v = GetParam();
    for (const sq3gen::Node& root : {sample_tree(v.opt.block_size), big_dir_tree()}) {
        sq3gen::Image img = sq3gen::make_image(root, v.opt);
        if (v.opt.comp == sq3gen::Comp::Mix) {
            EXPECT_GT(img.lzma_blocks, 0);
            EXPECT_GT(img.zlib_blocks, 0);
        }
        // The test-side layout judge, written separately from the maker, agrees with it too.
        Inspect ins = inspect(img.bytes);
        EXPECT_EQ(ins.error, "");
        EXPECT_EQ(ins.listed + 1, img.inodes);
        if (root.children.front().name == "many") {
            EXPECT_GT(ins.index_entries, 0u);  // the listing spans blocks
        }
        test::TempDir tmp;
        test::write_bytes(tmp / "img.sqsh", img.bytes);
        expect_7zz_reads(tmp / "img.sqsh", tmp.path(), root,
                         {v.opt.s_minor, v.opt.block_size, img.bytes[36]});
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, GenPeer, testing::ValuesIn(variants()), variant_name);

// The layout judge is only worth its verdicts if it sees broken listings: single fields of the
// one header of a stored listing, changed in place.
TEST(Inspect3, BrokenListingsAreSeen) {
    sq3gen::Options o;
    o.comp = sq3gen::Comp::None;
    sq3gen::Node tree =
        sq3gen::dir("/", {sq3gen::file("a", "1"), sq3gen::file("b", "2"), sq3gen::file("c", "3")});
    const std::vector<uint8_t> good = sq3gen::make_image(tree, o).bytes;
    ASSERT_EQ(inspect(good).error, "");
    // The directory table holds only the root's listing: after the 2-byte block length, the
    // 9-byte header (count - 1, inode block, base inode number), then the entries.
    const size_t hdr = size_t(rd64(good, 95)) + 2, entry = hdr + 9;
    ASSERT_EQ(good[hdr], 2);
    struct Case {
        const char* what;
        size_t off;
        uint8_t value;
        const char* error;
    } cases[] = {
        {"base inode number", hdr + 5, uint8_t(good[hdr + 5] + 1),
         "directory listing: /a: inode number differs"},
        {"entry type", entry + 1, uint8_t((good[entry + 1] & 0x1F) | (3 << 5)),
         "directory listing: /a: entry type differs from the inode's"},
        {"inode block", hdr + 1, 1, "directory listing: /a: no inode at the entry's reference"},
        {"count", hdr, 3, "directory listing: /: listing overruns its size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        bad[c.off] = c.value;
        EXPECT_EQ(inspect(bad).error, c.error);
    }
}
