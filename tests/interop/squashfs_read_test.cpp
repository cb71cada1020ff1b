// Images made by the peer gensquashfs, read by our squashfs reader: every kind of object and
// file layout, three block sizes, xz options, fragments off, extended attributes, and refusals.
#include <gtest/gtest.h>

#include <sstream>

#include "../squashfs/sqfs_test_util.h"
#include "common/bytes.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// The regular files of a pack file: image path -> host file.
std::vector<std::pair<std::string, std::string>> pack_files(const SampleTree& t) {
    // Each pack line is split on whitespace into up to six fields, so this works only while image
    // paths and host names contain no spaces. Fields missing from a shorter line stay empty, which
    // is harmless because only "file" lines use the host name, taken relative to t.files.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(read_text(t.pack));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string kind, path, mode, uid, gid, host;
        w >> kind >> path >> mode >> uid >> gid >> host;
        if (kind == "file") out.emplace_back(path, t.files + "/" + host);
    }
    return out;
}

// The published device number encoding.
uint32_t encode_dev(uint32_t major, uint32_t minor) {
    // The low eight bits of the minor stay at the bottom, the major starts at bit 8, and the rest
    // of the minor moves up by 12 to start at bit 20. For (300, 70000), minor 0x11170 splits into
    // 0x70 and 0x11100, giving 0x11100000 | 0x12C00 | 0x70 = 0x11112C70.
    return (major << 8) | (minor & 0xFF) | ((minor & ~0xFFu) << 12);
}

// A failed ASSERT here returns from this helper but not from the calling test. Pass many as false
// when the tree was made without the /many directory, because that lookup is dereferenced without
// a null check.
void check_sample(squashfs_entry* root, const SampleTree& t, bool many = true) {
    for (auto& [path, host] : pack_files(t)) {
        auto want = read_bytes(host);
        squashfs_entry* e = squashfs_find(root, path);
        ASSERT_TRUE(e) << path;
        EXPECT_EQ(e->cur_inode.data, int64_t(want.size())) << path;
        EXPECT_EQ(e->buf, nullptr) << path;  // read from the image when asked
        // Comparing inside EXPECT_TRUE makes a mismatch print the path instead of dumping both
        // byte vectors.
        EXPECT_TRUE(squashfs_node_bytes(e) == want) << path;
    }
    squashfs_entry* link = squashfs_find(root, "/link");
    ASSERT_TRUE(link);
    // 0xA1FF is the symbolic link type 0xA000 with permissions 0777. The size of 15 is the length
    // of "/a/b/c/deep.txt" without a terminator, while content_of returns the target with one NUL
    // byte added.
    EXPECT_EQ(link->stbuf.st_mode, 0xA1FF);
    EXPECT_EQ(link->cur_inode.data, 15);
    EXPECT_EQ(content_of(root, "/link"), std::string("/a/b/c/deep.txt") + '\0');
    EXPECT_EQ(content_of(root, "/dangling"), std::string("../nowhere") + '\0');
    EXPECT_EQ(squashfs_find(root, "/dangling")->stbuf.st_uid, 3u);

    struct Dev {
        const char* path;
        uint16_t mode;
        uint32_t rdev;
    } devs[] = {{"/dev/console", 0x2180, encode_dev(5, 1)},
                {"/dev/sda", 0x31B0, encode_dev(8, 0)},
                {"/dev/big", 0x2180, encode_dev(300, 70000)},
                {"/dev/fifo", 0x11A4, 0},
                {"/dev/sock", 0xC1A4, 0}};
    // None of these objects has file content, so both buf and stored must stay null. The fifo and
    // the socket must also report device number 0.
    for (const Dev& d : devs) {
        squashfs_entry* e = squashfs_find(root, d.path);
        ASSERT_TRUE(e) << d.path;
        EXPECT_EQ(e->stbuf.st_mode, d.mode) << d.path;
        EXPECT_EQ(e->stbuf.st_rdev, d.rdev) << d.path;
        EXPECT_EQ(e->buf, nullptr) << d.path;
        EXPECT_EQ(e->stored, nullptr) << d.path;
    }
    squashfs_entry* owner = squashfs_find(root, "/bigowner");
    ASSERT_TRUE(owner);
    // 40000 and 65534 lie above 32767, so an id that passed through a signed 16-bit type would
    // come back changed.
    EXPECT_EQ(owner->stbuf.st_uid, 40000u);
    EXPECT_EQ(owner->stbuf.st_gid, 65534u);
    EXPECT_EQ(owner->stbuf.st_mode, 0x8000 | 04755);
    squashfs_entry* deep = squashfs_find(root, "/a/b/c");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->stbuf.st_mode, 0x41C0);
    EXPECT_EQ(deep->stbuf.st_uid, 5u);
    EXPECT_EQ(deep->stbuf.st_gid, 6u);

    // A hard link is one inode: same number, one stored content.
    squashfs_entry* hard = squashfs_find(root, "/hard");
    squashfs_entry* small = squashfs_find(root, "/small");
    ASSERT_TRUE(hard && small);
    EXPECT_EQ(hard->stbuf, small->stbuf);
    // The first operand rules out a pass in which both stored pointers are null.
    EXPECT_TRUE(hard->stored && hard->stored == small->stored);

    squashfs_entry* empty = squashfs_find(root, "/empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->child, nullptr);
    if (many) {
        int n = 0;
        // Children form a singly linked list from child through next, so walking it counts the
        // direct entries of /many.
        for (squashfs_entry* c = squashfs_find(root, "/many")->child; c; c = c->next) n++;
        EXPECT_EQ(n, 300);
    }
    EXPECT_EQ(root->name, "/");
    EXPECT_EQ(root->path, "");
}

struct BlockSizes : ::testing::TestWithParam<uint32_t> {};

// The block size goes both to the tree builder and to the packer. Standard output is captured
// around the load alone, because the announcements checked at the end are printed while the tree
// is built.
TEST_P(BlockSizes, PeerImageLoadsWhole) {
    TempDir tmp;
    uint32_t bs = GetParam();
    SampleTree t = make_sample_tree(tmp.path(), bs);
    auto image = gensquashfs(t, tmp / "peer.sqfs", bs);
    ASSERT_FALSE(image.empty());
    testing::internal::CaptureStdout();
    Tree root(load(image));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->image->super4.block_size, bs);
    check_sample(root.get(), t);
    // Objects without content are announced on standard output, one line each.
    EXPECT_NE(out.find("[squashfs_dir_scan_4 11] //dev/console has other type 5]\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("//dev/sda has other type 4]\n"), std::string::npos);
    EXPECT_NE(out.find("//dev/fifo has other type 6]\n"), std::string::npos);
    EXPECT_NE(out.find("//dev/sock has other type 7]\n"), std::string::npos);
}

// These are the smallest block size squashfs allows, its usual default, and the largest.
INSTANTIATE_TEST_SUITE_P(Peer, BlockSizes, ::testing::Values(4096u, 131072u, 1048576u));

TEST(SquashfsPeerRead, OptionsAndLayouts) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 131072, false);
    // The sort file gives every file priority 0 and the dont_fragment flag, so file tails are not
    // packed into shared fragment blocks.
    write_text(tmp / "sort.txt", "0 [glob_no_path,dont_fragment] *\n");
    write_text(tmp / "xattr.txt",
               "# file: a/b/c/deep.txt\nuser.note=\"hello\"\n\n# file: small\nuser.x=0x0102\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"x86 filter and 64 KiB dictionary", {"-X", "dictsize=65536,x86"}},
        {"several filters", {"-X", "x86,arm,powerpc"}},
        {"fragments disabled", {"-S", tmp / "sort.txt"}},
        {"no tail packing", {"-T"}},
        {"extended attributes", {"-A", tmp / "xattr.txt"}},
        {"export table", {"-e"}},
    };
    // Each option set packs the same tree over the same output path, and the loaded result must
    // look the same whatever the layout. The attribute values themselves are not compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = gensquashfs(t, tmp / "peer.sqfs", 131072, c.args);
        ASSERT_FALSE(image.empty());
        testing::internal::CaptureStdout();
        Tree root(load(image));
        // The text is thrown away, but the capture has to end before the next round, since
        // GoogleTest allows one stdout capture at a time.
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(root);
        check_sample(root.get(), t, false);
    }
}

TEST(SquashfsPeerRead, RefusedImages) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 131072, false);
    auto image = gensquashfs(t, tmp / "peer.sqfs", 131072);
    ASSERT_FALSE(image.empty());
    // A squashfs 4 superblock takes 96 bytes, so 95 is one byte too few. Each of the other copies
    // gets a single header field changed.
    std::vector<uint8_t> minor1 = image, v3 = image, swapped = image, unknown = image,
                         short_image(image.begin(), image.begin() + 95);
    // In the little-endian superblock the magic is at offset 0, the compressor id at 20, the major
    // version at 28 and the minor at 30. Writing 0x68737173 stores the bytes "sqsh", the reverse
    // of the normal "hsqs".
    put_le16(minor1.data() + 30, 1);
    put_le16(v3.data() + 28, 3);  // a 3.x layout with the plain magic
    put_le32(swapped.data(), 0x68737173);
    put_le16(unknown.data() + 20, 7);  // a compressor id past the known ones
    struct Case {
        const char* what;
        // The cases hold references, so the vectors above must outlive this table.
        const std::vector<uint8_t>& bytes;
        std::string err;
    } cases[] = {
        {"4.1", minor1, "squashfs error: [squashfs_load 2]\n"},
        {"compressor 7", unknown, "squashfs compressor 7 (unknown) is not supported\n"},
        {"hsqs 3.x", v3, "squashfs error: [squashfs_load 2]\n"},
        {"big-endian", swapped, "squashfs error: [squashfs_load 2]\n"},
        {"short", short_image, "squashfs error: [squashfs_load 2]\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Tree root(load(c.bytes));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_FALSE(root) << c.what;
    }
}

TEST(SquashfsPeerRead, TwoLoadsGiveIndependentTrees) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 4096, false);
    auto image = gensquashfs(t, tmp / "peer.sqfs", 4096);
    testing::internal::CaptureStdout();
    Tree a(load(image)), b(load(image));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a && b);
    // Removing a subtree from one tree must leave the other intact, although both were loaded from
    // the same bytes.
    EXPECT_EQ(squashfs_rm(a.get(), "/a"), 0);
    EXPECT_EQ(squashfs_find(a.get(), "/a/b"), nullptr);
    EXPECT_NE(squashfs_find(b.get(), "/a/b"), nullptr);
    EXPECT_NE(a->image, b->image);
}

// Damaged images: every outcome is a tree, a refusal or an orderly end of the process.
TEST(SquashfsPeerRead, DamagedImagesNeverCrash) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 4096, false);
    auto image = gensquashfs(t, tmp / "peer.sqfs", 4096, {"-X", "x86"});
    ASSERT_FALSE(image.empty());
    // Offset 40 holds the used size of the image. Its low 32 bits bound the damage, so later
    // rounds hit bytes that belong to the file system and not padding after it.
    uint32_t used = get_le32(image.data() + 40);
    auto noise = pseudo_random(4096, 77);
    // Slot 0 counts trees, slot 1 refusals that return null, and slot 2 fatal exits.
    int outcomes[3] = {0, 0, 0};
    // The replacement handler throws, which turns an exit of the process into a FatalExit this
    // loop can catch. The old handler is put back after the loop.
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    for (int i = 0; i < 600; i++) {
        std::vector<uint8_t> bad = image;
        // The first 200 rounds walk the 96 header bytes, covering each at least twice. Later
        // rounds pick offsets from the noise: a value of 200 gives 200 * 131 = 26200, reduced
        // modulo used.
        size_t at = i < 200 ? size_t(i) % 96 : size_t(noise[size_t(i) % noise.size()]) * 131 % used;
        // Setting bit 0 keeps the value handed to flip_byte from being zero.
        flip_byte(bad, at, uint8_t(noise[size_t(i) * 3 % noise.size()] | 1));
        // Every fifth round also cuts the image short, down to nothing when the noise value is 0.
        if (i % 5 == 0) bad.resize(size_t(noise[size_t(i)]) * 37 % bad.size());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        try {
            squashfs_entry* root = squashfs_load_memory(bad.data(), bad.size());
            outcomes[root ? 0 : 1]++;
            squashfs_free(root);
        } catch (const FatalExit& e) {
            EXPECT_EQ(e.status, 1);
            outcomes[2]++;
        }
        // Both captures end after the catch block, so a round that threw closes them too.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    set_fatal_handler(old);
    // At least one round must be refused or end fatally, or the damage would not be reaching the
    // checks.
    EXPECT_GT(outcomes[1] + outcomes[2], 0);
}

}  // namespace
