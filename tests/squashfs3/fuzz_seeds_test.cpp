// Seed corpus of the squashfs load fuzz target for 3.x images: small generated images of every
// block form (zlib, LZMA with and without end marker, mixed, stored), with check data, fragments,
// an export table and every object kind. Disabled in normal runs; fuzz/squashfs3_corpus.sh runs
// it in the corpus directory.
#include <gtest/gtest.h>

#include "sq3_fixtures.h"

using namespace sq3fix;

TEST(FuzzSeeds, DISABLED_Write) {
    using sq3gen::Comp;
    struct Seed {
        const char* name;
        Comp comp;
        uint32_t bs;
        bool check, frags, exp;
    } seeds[] = {
        {"sq3_mix_4k.img", Comp::Mix, 4096, false, true, false},
        {"sq3_zlib_check_4k.img", Comp::Zlib, 4096, true, true, false},
        {"sq3_lzma_8k.img", Comp::Lzma, 8192, false, true, true},
        {"sq3_lzma_eopm_4k.img", Comp::LzmaEopm, 4096, true, false, false},
        {"sq3_stored_4k.img", Comp::None, 4096, false, true, true},
    };
    for (const Seed& s : seeds) {
        sq3gen::Options o;
        o.comp = s.comp;
        o.block_size = s.bs;
        o.check_data = s.check;
        o.fragments = s.frags;
        o.exportable = s.exp;
        // A small tree keeps the inputs short: every object kind, owners, a two-block file.
        sq3gen::Node f = sq3gen::file("owned", "x\n");
        f.uid = 7;
        f.gid = 9;
        sq3gen::Node tree = sq3gen::dir(
            "/", {sq3gen::dir("d", {f, sq3gen::file("two", text_bytes(s.bs + 100, 1)), sq3gen::fifo("p")}),
                  sq3gen::device("c", false, 0x0501), sq3gen::file("e", std::vector<uint8_t>{}),
                  sq3gen::symlink("l", "d/owned")});
        sq3gen::Image img = sq3gen::make_image(tree, o);
        img.bytes.resize(img.bytes_used);  // the padding only makes inputs longer
        romforge::test::write_bytes(s.name, img.bytes);
    }
}
