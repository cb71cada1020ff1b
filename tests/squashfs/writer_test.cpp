// The 4.x writer, on trees made in memory: settings kept from the loaded superblock, the stored
// xz options record, padding, file layouts (blocks, fragments, holes), duplicates, hard links,
// entry order, determinism across builds and worker counts, metadata that must survive, and
// the refusal of a directory loop in a damaged image.
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "sqfs_test_util.h"
#include "squashfs/state.h"

using namespace romforge;
using namespace romforge::test;

namespace {

std::vector<uint8_t> text_bytes(size_t n, const char* word = "squash ") {
    std::vector<uint8_t> v;
    for (size_t i = 0; v.size() < n; i++) {
        std::string s = word + std::to_string(i % 1000) + "\n";
        v.insert(v.end(), s.begin(), s.end());
    }
    v.resize(n);
    return v;
}

squashfs_entry* add(squashfs_entry* root, const std::string& path, const std::vector<uint8_t>& data) {
    return squashfs_add_buffer(root, path, data.data(), data.size());
}

std::vector<uint32_t> block_list(squashfs_entry* root, const std::string& path) {
    squashfs_entry* e = squashfs_find(root, path);
    std::vector<uint32_t> out;
    if (!e) return out;
    const auto& table = root->image->inode_table;
    for (uint32_t k = 0; k < e->cur_inode.blocks; k++)
        out.push_back(get_le32(table.data() + e->cur_inode.block_ptr + 4 * k));
    return out;
}

Tree reload(const std::vector<uint8_t>& image) {
    testing::internal::CaptureStdout();
    Tree t(load(image));
    testing::internal::GetCapturedStdout();
    return t;
}

TEST(SquashfsWriter, KeepsBlockSizeAndFlags) {
    Tree t = make_empty_tree(131072, 0x0C0);
    add(t.get(), "/big", text_bytes(200000));
    add(t.get(), "/f", text_bytes(5000));
    auto img = rebuild(t.get());
    ASSERT_GE(img.size(), 4096u);
    EXPECT_EQ(get_le32(img.data()), 0x73717368u);
    EXPECT_EQ(get_le32(img.data() + 4), 3u);        // inodes: root, big, f
    EXPECT_EQ(get_le32(img.data() + 12), 131072u);  // block_size
    EXPECT_EQ(get_le16(img.data() + 20), 4);        // xz
    EXPECT_EQ(get_le16(img.data() + 22), 17);       // block_log
    EXPECT_EQ(get_le16(img.data() + 24), 0x0C0);    // flags: duplicates, export table
    EXPECT_EQ(get_le16(img.data() + 28), 4);
    EXPECT_EQ(get_le16(img.data() + 30), 0);
    EXPECT_EQ(get_le64(img.data() + 56), ~uint64_t(0));  // no xattr table
    EXPECT_NE(get_le64(img.data() + 88), ~uint64_t(0));  // export table
    // No options block: the first data block (an xz stream) starts right after the superblock.
    const uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
    EXPECT_EQ(std::memcmp(img.data() + 96, xz_magic, 6), 0);
    // Padded to 4 KiB with zero bytes after bytes_used.
    uint64_t used = get_le64(img.data() + 40);
    EXPECT_EQ(img.size() % 4096, 0u);
    EXPECT_EQ(img.size(), (used + 4095) / 4096 * 4096);
    for (size_t i = used; i < img.size(); i++) ASSERT_EQ(img[i], 0) << i;

    Tree back = reload(img);
    ASSERT_TRUE(back);
    EXPECT_EQ(squashfs_find(back.get(), "/big")->cur_inode.start, 96);
    EXPECT_EQ(squashfs_node_bytes(squashfs_find(back.get(), "/big")), text_bytes(200000));

    // Without the export flag there is no export table.
    Tree plain = make_empty_tree(65536, 0x040);
    add(plain.get(), "/x", text_bytes(10));
    auto img2 = rebuild(plain.get());
    EXPECT_EQ(get_le16(img2.data() + 24), 0x040);
    EXPECT_EQ(get_le32(img2.data() + 12), 65536u);
    EXPECT_EQ(get_le64(img2.data() + 88), ~uint64_t(0));
}

TEST(SquashfsWriter, KeepsStoredXzOptions) {
    Tree t = make_empty_tree(131072, 0x4C0);
    t->image->buffer.assign(8192, 0);
    const uint8_t opts[8] = {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};  // 64 KiB, x86
    std::memcpy(t->image->buffer.data(), opts, 8);
    add(t.get(), "/f", text_bytes(200000));  // a block: its start is where the data begins
    auto img = rebuild(t.get());
    const uint8_t expect[10] = {0x08, 0x80, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(img.data() + 96, expect, 10), 0);
    EXPECT_EQ(get_le16(img.data() + 24), 0x4C0);
    Tree back = reload(img);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(back->image->buffer.data(), opts, 8), 0);
    EXPECT_EQ(squashfs_find(back.get(), "/f")->cur_inode.start, 106);
    // The settings go back to their defaults after the build.
    EXPECT_EQ(squashfs_state().build.block_size, 131072u);
    EXPECT_EQ(squashfs_state().xz.dictionary_size, 0u);
    EXPECT_FALSE(squashfs_state().xz.selected[0]);
}

TEST(SquashfsWriter, StoredDictionaryRules) {
    struct Case {
        uint32_t block_size, dict;
        const char* err;  // null: the build succeeds and keeps the record
    } cases[] = {
        {131072, 40960, "dict-size must be storable in xz header"},
        // Kept as stored: a valid image's dictionary may exceed a small block size...
        {4096, 8192, nullptr},
        // ...but never beyond the largest block size (found by fuzzing: a 3 GiB dictionary made
        // the encoder ask for 4 GiB).
        {4096, 0xC0000000u, "xz: -Xdict-size is larger than block_size\n"},
        {4096, 2u << 20, "xz: -Xdict-size is larger than block_size\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        Tree t = make_empty_tree(c.block_size, 0x4C0);
        t->image->buffer.assign(8192, 0);
        put_le32(t->image->buffer.data(), c.dict);
        add(t.get(), "/f", text_bytes(10));
        fatal_handler old = set_fatal_handler(fatal_throw_handler);
        testing::internal::CaptureStderr();
        std::vector<uint8_t> out;
        int status = 0;
        try {
            squashfs_mmap(t.get(), out);
        } catch (const FatalExit& e) {
            status = e.status;
        }
        std::string err = testing::internal::GetCapturedStderr();
        set_fatal_handler(old);
        if (c.err) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        } else {
            EXPECT_EQ(status, 0) << err;
            ASSERT_GE(out.size(), 106u);
            EXPECT_EQ(get_le16(out.data() + 96), 0x8008);
            EXPECT_EQ(get_le32(out.data() + 98), c.dict);
        }
        EXPECT_EQ(squashfs_state().build.block_size, 131072u);
    }
}

TEST(SquashfsWriter, FileLayouts) {
    const uint32_t bs = 4096;
    for (uint16_t flags : {uint16_t(0x0C0), uint16_t(0x0E0), uint16_t(0x0D0)}) {
        SCOPED_TRACE(flags);
        bool always = flags & 0x20, none = flags & 0x10;
        Tree t = make_empty_tree(bs, flags);
        add(t.get(), "/exact", pseudo_random(bs, 1));
        add(t.get(), "/plus", pseudo_random(bs + 1, 2));
        add(t.get(), "/small", pseudo_random(bs - 1, 3));
        std::vector<uint8_t> holey = pseudo_random(3 * bs, 4);
        std::fill(holey.begin() + bs, holey.begin() + 2 * bs, 0);
        add(t.get(), "/holey", holey);
        Tree back = reload(rebuild(t.get()));
        ASSERT_TRUE(back);
        squashfs_entry* exact = squashfs_find(back.get(), "/exact");
        EXPECT_EQ(exact->cur_inode.blocks, 1u);
        EXPECT_EQ(exact->cur_inode.fragment, 0xFFFFFFFFu);
        EXPECT_EQ(block_list(back.get(), "/exact"), std::vector<uint32_t>{bs | 0x1000000});  // stored raw
        squashfs_entry* plus = squashfs_find(back.get(), "/plus");
        if (always) {
            EXPECT_EQ(block_list(back.get(), "/plus"), std::vector<uint32_t>{bs | 0x1000000});
            EXPECT_NE(plus->cur_inode.fragment, 0xFFFFFFFFu);
        } else {
            // Two blocks, the second one byte long and stored as it is.
            EXPECT_EQ(block_list(back.get(), "/plus"), (std::vector<uint32_t>{bs | 0x1000000, 0x1000001}));
            EXPECT_EQ(plus->cur_inode.fragment, 0xFFFFFFFFu);
        }
        squashfs_entry* small = squashfs_find(back.get(), "/small");
        EXPECT_EQ(small->cur_inode.fragment == 0xFFFFFFFFu, none);
        EXPECT_EQ(small->cur_inode.blocks, none ? 1u : 0u);
        // A file without blocks (after files with some) says it starts at 0.
        if (!none) {
            EXPECT_EQ(small->cur_inode.start, 0);
        }
        EXPECT_GT(exact->cur_inode.start, 0);
        // The zero block is a hole, which makes the inode an extended one.
        auto holes = block_list(back.get(), "/holey");
        ASSERT_EQ(holes.size(), 3u);
        EXPECT_EQ(holes[1], 0u);
        EXPECT_EQ(squashfs_find(back.get(), "/holey")->cur_inode.type, 9);
        EXPECT_EQ(squashfs_node_bytes(squashfs_find(back.get(), "/holey")), holey);
        EXPECT_EQ(squashfs_node_bytes(plus), pseudo_random(bs + 1, 2));
        EXPECT_EQ(squashfs_node_bytes(small), pseudo_random(bs - 1, 3));
    }
}

TEST(SquashfsWriter, DuplicatesAreStoredOnce) {
    Tree t = make_empty_tree(4096, 0x0C0);
    auto big = text_bytes(20000), tail = text_bytes(700, "tail ");
    add(t.get(), "/a", big);
    add(t.get(), "/b", big);
    auto other = big;
    other[19999] ^= 1;
    add(t.get(), "/c", other);
    add(t.get(), "/s1", tail);
    add(t.get(), "/s2", tail);
    Tree back = reload(rebuild(t.get()));
    ASSERT_TRUE(back);
    auto a = squashfs_find(back.get(), "/a")->cur_inode, b = squashfs_find(back.get(), "/b")->cur_inode,
         c = squashfs_find(back.get(), "/c")->cur_inode;
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(block_list(back.get(), "/a"), block_list(back.get(), "/b"));
    EXPECT_NE(a.start, c.start);
    auto s1 = squashfs_find(back.get(), "/s1")->cur_inode, s2 = squashfs_find(back.get(), "/s2")->cur_inode;
    EXPECT_EQ(s1.fragment, s2.fragment);
    EXPECT_EQ(s1.offset, s2.offset);
    EXPECT_EQ(squashfs_node_bytes(squashfs_find(back.get(), "/c")), other);

    // With duplicate checking off, every file has its own data.
    Tree nodup = make_empty_tree(4096, 0x080);
    add(nodup.get(), "/a", big);
    add(nodup.get(), "/b", big);
    Tree back2 = reload(rebuild(nodup.get()));
    EXPECT_NE(squashfs_find(back2.get(), "/a")->cur_inode.start,
              squashfs_find(back2.get(), "/b")->cur_inode.start);
}

// A full rebuild of a loaded image finds duplicates among files held in fragments by their
// tails' sums, whichever fragment blocks the earlier files sit in.
TEST(SquashfsWriter, FullRebuildOfALoadedImageFindsDuplicateTails) {
    Tree t = make_empty_tree(4096, 0x0C0);
    auto x = text_bytes(700, "first "), y = text_bytes(700, "other ");
    add(t.get(), "/a", x);
    for (int i = 0; i < 12; i++)
        add(t.get(), "/b" + std::to_string(10 + i), text_bytes(900 + size_t(i), "fill "));
    add(t.get(), "/c", y);
    add(t.get(), "/d", x);
    Tree loaded = reload(rebuild(t.get()));
    ASSERT_TRUE(loaded);
    squashfs_state().copy_blocks = false;
    Tree back = reload(rebuild(loaded.get()));
    squashfs_state().copy_blocks = true;
    ASSERT_TRUE(back);
    auto a1 = squashfs_find(back.get(), "/a")->cur_inode, a2 = squashfs_find(back.get(), "/c")->cur_inode,
         a3 = squashfs_find(back.get(), "/d")->cur_inode;
    EXPECT_EQ(a1.fragment, a3.fragment);
    EXPECT_EQ(a1.offset, a3.offset);
    EXPECT_NE(a1.fragment, a2.fragment);
    EXPECT_EQ(squashfs_node_bytes(squashfs_find(back.get(), "/c")), y);
    EXPECT_EQ(squashfs_node_bytes(squashfs_find(back.get(), "/d")), x);
}

TEST(SquashfsWriter, IdenticalStatusRecordsBecomeOneInode) {
    Tree t = make_empty_tree();
    squashfs_entry* a = add(t.get(), "/a", text_bytes(100));
    squashfs_mkdir(t.get(), "/d");
    // A second name for the same object, as the reader makes it for a hard link.
    squashfs_entry* b = squashfs_entry_new(t->image, "b", &a->cur_inode, &a->stbuf);
    b->buf = a->buf;
    b->path = "/d/b";
    entry_add_child(squashfs_find(t.get(), "/d"), b);
    hash_add(t->image->entry_table, "/d/b", b);
    Tree back = reload(rebuild(t.get()));
    ASSERT_TRUE(back);
    squashfs_entry* a2 = squashfs_find(back.get(), "/a");
    squashfs_entry* b2 = squashfs_find(back.get(), "/d/b");
    EXPECT_EQ(a2->cur_inode.inode_number, b2->cur_inode.inode_number);
    EXPECT_EQ(a2->cur_inode.nlink, 2u);
    EXPECT_EQ(a2->cur_inode.type, 9);  // more than one link needs the extended form
    EXPECT_TRUE(a2->stored && a2->stored == b2->stored);
    EXPECT_EQ(get_le32(rebuild(t.get()).data() + 4), 3u);  // root, d, one file
}

TEST(SquashfsWriter, EntriesInByteOrderWhateverTheListOrder) {
    Tree t = make_empty_tree();
    for (const char* p : {"/z", "/a", "/M", "/_"}) add(t.get(), p, text_bytes(3));
    // Put the list out of order by hand.
    squashfs_entry* root = t.get();
    squashfs_entry* first = root->child;
    root->child = first->next;
    root->child->prev = nullptr;
    entry_add_child(root, first);
    Tree back = reload(rebuild(t.get()));
    std::vector<std::string> names;
    for (squashfs_entry* c = back->child; c; c = c->next) names.push_back(c->name);
    EXPECT_EQ(names, (std::vector<std::string>{"M", "_", "a", "z"}));
}

TEST(SquashfsWriter, SameImageEveryTimeAndWithAnyWorkerCount) {
    Tree t = make_empty_tree(4096, 0x0C0);
    for (int i = 0; i < 60; i++) {
        std::string dir = "/d" + std::to_string(i % 7);
        if (!squashfs_find(t.get(), dir)) squashfs_mkdir(t.get(), dir);
        add(t.get(), dir + "/f" + std::to_string(i),
            i % 3 ? text_bytes(size_t(i) * 911) : pseudo_random(size_t(i) * 533, i));
    }
    squashfs_state().workers = 1;
    auto one = rebuild(t.get());
    squashfs_state().workers = 8;
    auto many = rebuild(t.get());
    auto again = rebuild(t.get());
    squashfs_state().workers = 0;
    ASSERT_EQ(one.size(), many.size());
    ASSERT_EQ(one.size(), again.size());
    for (auto* img : {&many, &again}) std::memset(img->data() + 8, 0, 4);  // mkfs_time
    std::memset(one.data() + 8, 0, 4);
    EXPECT_TRUE(one == many);
    EXPECT_TRUE(many == again);
}

TEST(SquashfsWriter, MetadataSurvivesRebuild) {
    Tree t = make_empty_tree();
    inode dev;
    dev.type = 5;
    dev.mode = 0x2190;
    dev.uid = 40000;
    dev.gid = 65534;
    dev.time = 123456789;
    dev.inode_number = 50;
    dev.data = 0x11112C70;  // major 300, minor 70000
    squashfs_entry* d = squashfs_entry_new(t->image, "dev", &dev, nullptr);
    d->path = "/dev";
    entry_add_child(t.get(), d);
    inode lnk;
    lnk.type = 3;
    lnk.mode = 0xA1FF;
    lnk.uid = 7;
    lnk.time = 99;
    lnk.inode_number = 51;
    lnk.data = 9;
    squashfs_entry* l = squashfs_entry_new(t->image, "lnk", &lnk, nullptr);
    l->buf = std::make_shared<std::vector<uint8_t>>(
        std::vector<uint8_t>{'.', '.', '/', 't', 'a', 'r', 'g', 'e', 't', 0});
    l->path = "/lnk";
    entry_add_child(t.get(), l);
    Tree back = reload(rebuild(t.get()));
    ASSERT_TRUE(back);
    squashfs_entry* d2 = squashfs_find(back.get(), "/dev");
    squashfs_entry* l2 = squashfs_find(back.get(), "/lnk");
    ASSERT_TRUE(d2 && l2);
    EXPECT_EQ(d2->stbuf.st_rdev, 0x11112C70u);
    EXPECT_EQ(d2->stbuf.st_mode, 0x2190);
    EXPECT_EQ(d2->stbuf.st_uid, 40000u);
    EXPECT_EQ(d2->stbuf.st_gid, 65534u);
    EXPECT_EQ(d2->stbuf.st_mtime_s, 123456789u);
    EXPECT_EQ(content_of(back.get(), "/lnk"), std::string("../target") + '\0');
    EXPECT_EQ(l2->stbuf.st_uid, 7u);
    EXPECT_EQ(l2->stbuf.st_mtime_s, 99u);
}

// Finds `name` in a listing of a directory table and points its entry at `ref`.
bool point_entry_at(std::vector<uint8_t>& img, const std::string& name, uint64_t ref) {
    uint64_t dir_start = get_le64(img.data() + 72), frag_start = get_le64(img.data() + 80);
    for (uint64_t p = dir_start + 2 + 12 + 8; p + name.size() <= frag_start; p++) {
        if (std::memcmp(img.data() + p, name.data(), name.size()) != 0) continue;
        if (get_le16(img.data() + p - 2) != name.size() - 1) continue;
        uint8_t* entry = img.data() + p - 8;
        uint8_t* header = entry - 12;  // the only entry of its header
        put_le32(header + 4, uint32_t(ref >> 16));
        put_le16(entry, uint16_t(ref & 0xFFFF));
        return true;
    }
    return false;
}

TEST(SquashfsWriter, DirectoryContainingItsAncestorIsRefused) {
    Tree t = make_empty_tree(4096, 0x0C1);  // uncompressed tables, so they can be edited
    squashfs_mkdir(t.get(), "/d");
    squashfs_mkdir(t.get(), "/d/loop");
    auto img = rebuild(t.get());
    ASSERT_TRUE(reload(img));
    ASSERT_TRUE(point_entry_at(img, "loop", get_le64(img.data() + 32)));
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    testing::internal::CaptureStderr();
    int status = 0;
    try {
        squashfs_free(squashfs_load_memory(img.data(), img.size()));
    } catch (const FatalExit& e) {
        status = e.status;
    }
    std::string err = testing::internal::GetCapturedStderr();
    set_fatal_handler(old);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "squashfs error aborting: [squashfs_dir_scan_4 1]\n");
}

}  // namespace

namespace {

// Found by fuzzing: a name with a NUL in it became an empty name, which no listing can carry,
// so the rebuilt image did not load. Such a listing is refused, and a writer handed an empty
// name leaves the entry out.
TEST(SquashfsWriter, NamesWithNulAreRefusedAndEmptyNamesLeftOut) {
    Tree t = make_empty_tree(4096, 0x0C1);
    std::vector<uint8_t> data = {'x'};
    squashfs_add_buffer(t.get(), "/abc", data.data(), 1);
    squashfs_add_buffer(t.get(), "/keep", data.data(), 1);
    auto img = rebuild(t.get());
    uint64_t dir_start = get_le64(img.data() + 72);
    size_t at = 0;
    for (size_t p = dir_start; p + 3 < img.size(); p++)
        if (std::memcmp(img.data() + p, "abc", 3) == 0) at = p;
    ASSERT_NE(at, 0u);
    img[at] = 0;
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    testing::internal::CaptureStderr();
    int status = 0;
    try {
        squashfs_free(squashfs_load_memory(img.data(), img.size()));
    } catch (const FatalExit& e) {
        status = e.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "squashfs error: [squashfs_opendir_4 9]\nsquashfs error aborting: [squashfs_dir_scan_4 2]\n");
    set_fatal_handler(old);
    EXPECT_EQ(status, 1);

    inode f;
    f.type = 2;
    f.mode = 0x81A4;
    f.data = 1;
    squashfs_entry* e = squashfs_entry_new(t->image, "", &f, nullptr);
    e->buf = std::make_shared<std::vector<uint8_t>>(data);
    e->path = "/";
    entry_add_child(t.get(), e);
    testing::internal::CaptureStderr();
    auto img2 = rebuild(t.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "squashfs error: File / has an empty name, ignoring\n");
    Tree back = reload(img2);
    ASSERT_TRUE(back);
    EXPECT_TRUE(squashfs_find(back.get(), "/keep"));
    EXPECT_TRUE(squashfs_find(back.get(), "/abc"));
}

}  // namespace

namespace {

// Fragment indexes run from 0 to one below the superblock's fragment count: a file whose index
// equals the count names the entry just past the fragment table and is refused; the last real
// entry is read.
TEST(SquashfsReader, FragmentIndexEqualToTheCountIsRefused) {
    Tree t = make_empty_tree(4096, 0x0C1);  // uncompressed inode table, so an inode can be edited
    // Two tails that do not fit one 4096-byte fragment block: two fragments.
    add(t.get(), "/a", pseudo_random(3000, 1));
    add(t.get(), "/b", pseudo_random(3100, 2));
    auto img = rebuild(t.get());
    ASSERT_EQ(get_le32(img.data() + 16), 2u) << "the image does not have two fragments";
    // The inode of /b: u32 start_block, u32 fragment, u32 offset, u32 file_size 3100.
    size_t field = 0;
    for (size_t p = get_le64(img.data() + 64); p + 16 <= img.size(); ++p)
        if (get_le32(img.data() + p + 12) == 3100 && get_le32(img.data() + p + 4) < 2) field = p + 4;
    ASSERT_NE(field, 0u);
    for (uint32_t index : {1u, 2u}) {
        SCOPED_TRACE(index);
        put_le32(img.data() + field, index);
        fatal_handler old = set_fatal_handler(fatal_throw_handler);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status = 0;
        squashfs_entry* root = nullptr;
        try {
            root = squashfs_load_memory(img.data(), img.size());
        } catch (const FatalExit& e) {
            status = e.status;
        }
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        set_fatal_handler(old);
        if (index < 2) {
            EXPECT_TRUE(root) << err;
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(root, nullptr);
            EXPECT_EQ(status, 1);
            EXPECT_EQ(err, "squashfs error aborting: [squashfs_dir_scan_4 8]\n");
        }
        squashfs_free(root);
    }
}

}  // namespace
