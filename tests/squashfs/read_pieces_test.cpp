// Reading many pieces of many files at once (squashfs_read_pieces): every piece gets the bytes a
// plain read gives, in whatever order the pieces come and however the tails are spread over the
// fragment blocks, and a block that does not decode fails only the pieces that need it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sqfs_test_util.h"
#include "squashfs/format_common.h"

namespace romforge::test {
namespace {

// Text that compresses, so that every block and fragment block is stored compressed.
std::vector<uint8_t> text_of(size_t n, uint32_t seed) {
    std::vector<uint8_t> out;
    std::mt19937 rnd(seed);
    while (out.size() < n) {
        std::string w = "word" + std::to_string(rnd() % 97) + (rnd() % 5 ? " " : "\n");
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

// 300 small files (tails spread over many 4 KiB fragment blocks by gensquashfs), a file of
// several blocks with a zero block and a tail, and an empty file.
std::vector<uint8_t> make_image(const TempDir& tmp, std::vector<std::string>& names) {
    SampleTree t{tmp / "pack.txt", tmp / "files"};
    make_dirs(t.files);
    std::string pack = "dir /s 0755 0 0\n";
    auto file = [&](const std::string& name, const std::vector<uint8_t>& data) {
        std::string host = name.substr(1);
        std::replace(host.begin(), host.end(), '/', '_');
        write_bytes(t.files + "/" + host, data);
        pack += "file " + name + " 0644 0 0 " + host + "\n";
        names.push_back(name);
    };
    for (int i = 0; i < 300; ++i)
        file("/s/f" + std::to_string(i), text_of(size_t(1 + i * 37 % 1500), uint32_t(i)));
    std::vector<uint8_t> big = text_of(4096 * 6 + 123, 1000);
    std::fill(big.begin() + 4096 * 2, big.begin() + 4096 * 3, 0);
    file("/big", big);
    file("/empty", {});
    write_text(t.pack, pack);
    return gensquashfs(t, tmp / "img.sqfs", 4096);
}

// Each file in three pieces (the last may be empty), all pieces shuffled.
std::vector<squashfs_piece> pieces_of(squashfs_entry* root, const std::vector<std::string>& names,
                                      std::vector<std::vector<uint8_t>>& room) {
    std::vector<squashfs_piece> pieces;
    room.clear();
    room.reserve(names.size() * 3);
    for (const std::string& name : names) {
        const squashfs_entry* e = squashfs_find(root, name);
        EXPECT_NE(e, nullptr) << name;
        uint64_t size = squashfs_file_size(e);
        uint64_t cuts[] = {0, size / 3, size / 3 + (size - size / 3) / 2, size};
        for (int k = 0; k < 3; ++k) {
            room.emplace_back(size_t(cuts[k + 1] - cuts[k]), uint8_t(0xAA));
            pieces.push_back({e, cuts[k], room.back().size(), room.back().data(), false});
        }
    }
    std::vector<size_t> order(pieces.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<squashfs_piece> shuffled;
    for (size_t k : order) shuffled.push_back(pieces[k]);
    return shuffled;
}

std::vector<uint8_t> plain_read(const squashfs_entry* e, uint64_t offset, size_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_EQ(squashfs_read_node(e, offset, out.data(), size, false), int64_t(size)) << e->path;
    return out;
}

TEST(SquashfsReadPieces, EveryPieceReadsAsAPlainRead) {
    TempDir tmp;
    std::vector<std::string> names;
    std::vector<uint8_t> img = make_image(tmp, names);
    ASSERT_FALSE(img.empty());
    for (bool lazy : {false, true}) {
        Tree root(lazy ? squashfs_load_memory(img.data(), img.size(), nullptr, true, true) : load(img));
        ASSERT_TRUE(root);
        for (unsigned threads : {1u, 4u}) {
            std::vector<std::vector<uint8_t>> room;
            std::vector<squashfs_piece> pieces = pieces_of(root.get(), names, room);
            squashfs_read_pieces(pieces.data(), pieces.size(), threads);
            for (const squashfs_piece& p : pieces) {
                ASSERT_TRUE(p.ok) << p.node->path << " at " << p.offset;
                EXPECT_EQ(std::vector<uint8_t>(p.out, p.out + p.size), plain_read(p.node, p.offset, p.size))
                    << p.node->path << " at " << p.offset << " lazy " << lazy << " threads " << threads;
            }
        }
    }
}

TEST(SquashfsReadPieces, ADamagedFragmentBlockFailsOnlyItsTails) {
    TempDir tmp;
    std::vector<std::string> names;
    std::vector<uint8_t> img = make_image(tmp, names);
    ASSERT_FALSE(img.empty());
    uint64_t bad = 0;
    {
        Tree root(load(img));
        ASSERT_TRUE(root);
        const squashfs_entry* e = squashfs_find(root.get(), "/s/f100");
        ASSERT_TRUE(e && e->stored && e->stored->has_fragment);
        ASSERT_EQ(e->stored->frag_word & sqfs::COMPRESSED_BIT_BLOCK, 0u) << "stored compressed";
        bad = e->stored->frag_start;
        // Near the end of the compressed stream, where its check fails.
        flip_byte(img, size_t(bad + (e->stored->frag_word & ~sqfs::COMPRESSED_BIT_BLOCK) - 6));
    }
    Tree root(load(img));
    ASSERT_TRUE(root);
    std::vector<std::vector<uint8_t>> room;
    std::vector<squashfs_piece> pieces = pieces_of(root.get(), names, room);
    squashfs_read_pieces(pieces.data(), pieces.size(), 4);
    size_t failed = 0;
    for (const squashfs_piece& p : pieces) {
        const squashfs_stored_blocks* s = p.node->stored.get();
        bool needs_bad = s && s->has_fragment && s->frag_start == bad &&
                         p.offset + p.size > uint64_t(s->words.size()) * 4096;
        EXPECT_EQ(p.ok, !needs_bad) << p.node->path << " at " << p.offset;
        if (needs_bad) {
            failed++;
        } else {
            EXPECT_EQ(std::vector<uint8_t>(p.out, p.out + p.size), plain_read(p.node, p.offset, p.size))
                << p.node->path;
        }
    }
    EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace romforge::test
