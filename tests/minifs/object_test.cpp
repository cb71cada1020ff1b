// Objects, path lookup, the chunk data path with its cache, headers and garbage collection.
#include "minifs_test_util.h"

namespace romforge::test {
namespace {

// Drives the object layer on small in-memory devices and checks each result both through the
// returned objects and in the raw pages and tags of the test's own buffer. The tests create files
// by path, write chunks directly or through the one-chunk cache, and then look at which page holds
// the current copy. The collector tests set or build block states by hand and reset the search
// cursor first, since the outcome depends on where the search starts. Numbers follow the geometry:
// 500 data bytes plus 12 tag bytes per page, 128 pages per block, pages and blocks counted from 1.
minifs_Object* mkfile(minifs_device* dev, const char* path) {
    return minifs_CreateNewObjectByName(dev, path, MINIFS_OBJECT_TYPE_FILE, 0, 0, 0664, nullptr, nullptr);
}

// Live pages of an object counted from the tags on the medium.
int live_pages_of(Disk& d, uint32_t id, bool headers) {
    int n = 0;
    for (int p = 1; p <= d.dev->page_count; ++p) {
        minifs_PageTags t = d.tags(p);
        // Chunk 0 marks a header page, so the flag selects either headers or data chunks.
        // Superseded copies keep their object id but have status 0, which is why the status has to
        // be tested as well.
        if (t.objectId == id && t.pageStatus == 0xFF && (t.chunkId == 0) == headers) ++n;
    }
    return n;
}

// The root holds id 1, so numbering starts at 2. Deleting c frees 3 while 2 and 4 stay taken: the
// next file fills the gap with 3 and the one after it gets 5.
TEST(MinifsObjects, IdsAreSmallestFreeAndReused) {
    Disk d(20 * MiB);
    minifs_Object* a = mkfile(d.dev, "/a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->objectId, 2u);
    minifs_DeleteObject(a);
    minifs_Object* b = mkfile(d.dev, "/b");
    EXPECT_EQ(b->objectId, 2u);
    minifs_Object* c = mkfile(d.dev, "/c");
    minifs_Object* e = mkfile(d.dev, "/e");
    EXPECT_EQ(c->objectId, 3u);
    EXPECT_EQ(e->objectId, 4u);
    minifs_DeleteObject(c);
    EXPECT_EQ(mkfile(d.dev, "/f")->objectId, 3u);
    EXPECT_EQ(mkfile(d.dev, "/g")->objectId, 5u);
    EXPECT_EQ(minifs_FindObjectByIdFromRootTree(d.dev, 4), e);
    EXPECT_EQ(minifs_FindObjectByIdFromRootTree(d.dev, 99), nullptr);
}

TEST(MinifsObjects, PathLookupAndCreation) {
    Disk d(20 * MiB);
    ASSERT_EQ(minifs_mkdir(d.dev, "/dir", 0775), 0);
    minifs_Object* dir = minifs_FindObjectByName(d.dev, "/dir");
    ASSERT_NE(dir, nullptr);
    minifs_Object* x = mkfile(d.dev, "/dir/x");
    minifs_Object* y = mkfile(d.dev, "/dir/y");
    // The newest child comes first.
    EXPECT_EQ(minifs_sibling_object(dir->variant.dirVariant.children.next), y);
    // Lookups compare object pointers. A leading slash is optional, but a trailing or doubled
    // slash finds nothing, and names match whole and case-sensitively, so neither "/di" nor
    // "/dir/xx" finds a neighbour.
    struct Case {
        const char* path;
        minifs_Object* want;
    } cases[] = {
        {"", d.dev->root}, {"/", d.dev->root},   {"/dir", dir},        {"dir/x", x},
        {"/dir/x", x},     {"/dir/", nullptr},   {"/dir//x", nullptr}, {"/dir/x/z", nullptr},
        {"/DIR", nullptr}, {"/dir/xx", nullptr}, {"/di", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(minifs_FindObjectByName(d.dev, c.path), c.want) << c.path;

    // 32 characters is the longest name accepted; one more makes creation return null rather than
    // cut the name short.
    std::string n32(32, 'n'), n33(33, 'n');
    EXPECT_NE(mkfile(d.dev, ("/" + n32).c_str()), nullptr);
    EXPECT_EQ(mkfile(d.dev, ("/" + n33).c_str()), nullptr);
    EXPECT_EQ(mkfile(d.dev, "/missing/f"), nullptr);
    EXPECT_EQ(mkfile(d.dev, "/dir/x/under-a-file"), nullptr);
    // Creation is stricter than lookup: "dir/x" is found without a leading slash, yet a bare name
    // cannot be created.
    EXPECT_EQ(mkfile(d.dev, "nodir"), nullptr);
    EXPECT_EQ(minifs_exists(d.dev, "/dir/x"), 1);
    EXPECT_EQ(minifs_exists(d.dev, "/nothing"), 2);
}

// Lookups go through a per-directory name index once a directory has been searched: after every
// kind of change (create, rename inside and across directories, delete, a remount's scan) the
// index answers as a walk of the children would, the first holder of a name in list order.
TEST(MinifsObjects, NameIndexFollowsEveryChange) {
    Disk d(20 * MiB);
    ASSERT_EQ(minifs_mkdir(d.dev, "/a", 0775), 0);
    ASSERT_EQ(minifs_mkdir(d.dev, "/b", 0775), 0);
    for (int i = 0; i < 50; ++i) ASSERT_NE(mkfile(d.dev, ("/a/f" + std::to_string(i)).c_str()), nullptr);
    auto walk = [&](const char* dir, const char* name) -> minifs_Object* {
        minifs_Object* o = minifs_FindObjectByName(d.dev, dir);
        list_head* head = &o->variant.dirVariant.children;
        for (list_head* l = head->next; l != head; l = l->next) {
            minifs_Object* c = minifs_sibling_object(l);
            if (c->sum == std::strlen(name) && std::memcmp(c->Header.name, name, c->sum) == 0) return c;
        }
        return nullptr;
    };
    auto agree = [&](const char* dir, const char* name) {
        std::string path = std::string(dir) + "/" + name;
        EXPECT_EQ(minifs_FindObjectByName(d.dev, path.c_str()), walk(dir, name)) << path;
    };
    agree("/a", "f7");  // builds the index of /a
    ASSERT_EQ(minifs_rename(d.dev, "/a/f7", "/a/g7"), 0);
    ASSERT_EQ(minifs_rename(d.dev, "/a/f8", "/b/f8"), 0);
    ASSERT_EQ(minifs_rmfile(d.dev, "/a/f9"), 1);
    ASSERT_NE(mkfile(d.dev, "/a/f9"), nullptr);
    for (const char* n : {"f7", "g7", "f8", "f9", "f10", "f49", "nothing"}) agree("/a", n);
    agree("/b", "f8");
    // A damaged image may hold one name twice: the first in list order is found, and removing it
    // finds the other.
    minifs_Object* dup = mkfile(d.dev, "/a/dup");
    minifs_Object* other = mkfile(d.dev, "/a/other");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(minifs_UpdateObjectHeader(other, "dup", 1) > 0, true);
    agree("/a", "dup");
    minifs_DeleteObject(walk("/a", "dup"));
    EXPECT_EQ(minifs_FindObjectByName(d.dev, "/a/dup"), dup);
    d.umount();
    d.mount();
    for (const char* n : {"f7", "g7", "f8", "f9", "f10", "dup"}) agree("/a", n);
    agree("/b", "f8");
}

TEST(MinifsObjects, HeaderPageBytes) {
    Disk d(20 * MiB);
    minifs_Object* f = mkfile(d.dev, "/hello.txt");
    ASSERT_EQ(f->chunkId, 1);
    // This points into the buffer behind the device, so the checks below pin the stored layout.
    // Moving a header field would make existing images unreadable.
    const uint8_t* p = d.page(1);
    EXPECT_EQ(p[0], 0xFF);
    EXPECT_EQ(0, std::memcmp(p + 1, "hello.txt\0\0", 11));
    EXPECT_EQ(p[33], 0);
    EXPECT_EQ(get_le32(p + 36), 0664u);
    EXPECT_EQ(get_le32(p + 68), 1u);  // type file
    EXPECT_EQ(get_le32(p + 72), 1u);  // parent: the root
    EXPECT_EQ(p[240], 0xFF);
    EXPECT_EQ(p[243], 0);
    EXPECT_EQ(p[244], 0xFF);
    EXPECT_EQ(p[499], 0xFF);
    // word 0: 1 << 20 | 0x3FF << 22 = 0xFFD00000; word 1: 2 | 0xFFF << 18 | 3 << 30 = 0xFFFC0002
    const uint8_t tags[12] = {0x00, 0x00, 0xD0, 0xFF, 0x02, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(p + 500, tags, 12));
    // A rewrite moves the header and marks the old page deleted.
    EXPECT_EQ(minifs_UpdateObjectHeader(f, nullptr, -1), 2);
    EXPECT_EQ(d.tags(1).pageStatus, 0);
    EXPECT_EQ(d.page(2)[0], 'Z');
    EXPECT_EQ(d.page(2)[240], 'Z');
    EXPECT_EQ(d.tags(2).serialNumber, 2u);
}

TEST(MinifsObjects, ChunkSerialsCycle) {
    Disk d(20 * MiB);
    minifs_Object* f = mkfile(d.dev, "/f");
    uint8_t buf[500] = {};
    // The serial has two bits: it starts at 1 and each rewrite adds one, so 3 is followed by 0.
    uint32_t want[] = {1, 2, 3, 0, 1, 2};
    for (uint32_t s : want) {
        int page = minifs_WriteChunkToObject(f, 1, buf, 500, 0);
        ASSERT_GT(page, 0);
        EXPECT_EQ(d.tags(page).serialNumber, s);
    }
    // Six writes of the same chunk leave one live page, because each new copy retires the one
    // before it, and the chunk count does not grow on a rewrite.
    EXPECT_EQ(live_pages_of(d, f->objectId, false), 1);
    EXPECT_EQ(f->dataChunks, 1);
}

TEST(MinifsObjects, CacheWriteBackSizes) {
    Disk d(20 * MiB);
    minifs_Object* f = mkfile(d.dev, "/f");
    auto data = pseudo_random(1012, 9);

    // The offset comes before the length in this call. Twelve bytes do not fill a chunk, so they
    // stay in the cache until the flush, while the file size already includes them.
    ASSERT_EQ(minifs_WriteDataToObject(f, data.data(), 0, 12), 12);
    EXPECT_EQ(f->Cache.chunkId, 1);
    EXPECT_EQ(f->Cache.Bytes, 12);
    EXPECT_EQ(f->variant.fileVariant.fileSize, 12u);
    EXPECT_EQ(live_pages_of(d, f->objectId, false), 0);  // nothing on the medium yet
    ASSERT_EQ(minifs_FlushObjectPageCache(f), 1);
    int p = minifs_FindPageInFile(f, 1, nullptr);
    ASSERT_GT(p, 0);
    EXPECT_EQ(d.tags(p).byteCount, 12u);

    minifs_Object* g = mkfile(d.dev, "/g");
    // Exactly two full chunks from offset 0 go straight to pages and leave nothing in the cache.
    ASSERT_EQ(minifs_WriteDataToObject(g, data.data(), 0, 1000), 1000);
    EXPECT_EQ(g->Cache.Bytes, 0);
    EXPECT_GT(minifs_FindPageInFile(g, 1, nullptr), 0);
    EXPECT_GT(minifs_FindPageInFile(g, 2, nullptr), 0);

    minifs_Object* h = mkfile(d.dev, "/h");
    // Starting at 12, the 1000 bytes split into 488 for chunk 1, 500 for chunk 2 and 12 for chunk
    // 3. Chunk 1 is stored with a count of 500, since 12 + 488 reaches its end.
    ASSERT_EQ(minifs_WriteDataToObject(h, data.data(), 12, 1000), 1000);
    // 488 bytes of chunk 1 went through the cache and were flushed when chunk 3 came in.
    int c1 = minifs_FindPageInFile(h, 1, nullptr), c2 = minifs_FindPageInFile(h, 2, nullptr);
    ASSERT_GT(c1, 0);
    ASSERT_GT(c2, 0);
    EXPECT_EQ(d.tags(c1).byteCount, 500u);
    EXPECT_EQ(d.tags(c2).byteCount, 500u);
    EXPECT_EQ(minifs_FindPageInFile(h, 3, nullptr), -1);
    EXPECT_EQ(h->Cache.chunkId, 3);
    EXPECT_EQ(h->Cache.Bytes, 12);
    EXPECT_EQ(h->variant.fileVariant.fileSize, 1012u);
    EXPECT_EQ(0, std::memcmp(d.page(c1) + 12, data.data(), 488));
    std::vector<uint8_t> back(1000);
    // The last 12 bytes have no page yet, so the read has to combine chunks from the medium with
    // the cached chunk 3.
    EXPECT_EQ(minifs_ReadDataFromObject(h, back.data(), 12, 1000), 1000);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), 1000));
}

TEST(MinifsObjects, FailedHeaderWriteKeepsThePreviousHeader) {
    Disk d(2 * 65536);
    minifs_Object* f = mkfile(d.dev, "/keep");
    int first = f->chunkId;
    // Takes pages until the allocator returns no valid page number, so the header update below has
    // nowhere to write.
    while (minifs_AllocatePage(d.dev, 1) > 0) {
    }
    std::string out = captured([&] { EXPECT_LT(minifs_UpdateObjectHeader(f, "renamed", 1), 0); });
    EXPECT_NE(out.find("Allocator out"), std::string::npos);
    EXPECT_EQ(f->chunkId, first);
    // The remount rebuilds the objects from the medium, which shows that the old header page was
    // not marked deleted before its replacement was written.
    d.umount();
    d.mount();
    ASSERT_NE(d.dev, nullptr);
    EXPECT_NE(minifs_FindObjectByName(d.dev, "/keep"), nullptr);
}

TEST(MinifsObjects, DeletingADirectoryDeletesEverythingBelow) {
    Disk d(20 * MiB);
    minifs_mkdir(d.dev, "/a", 0775);
    minifs_mkdir(d.dev, "/a/b", 0775);
    ASSERT_TRUE(put_file(d.dev, "/a/b/f", pseudo_random(20000, 2)));
    ASSERT_TRUE(put_file(d.dev, "/a/g", pseudo_random(700, 2)));
    EXPECT_EQ(minifs_rmfile(d.dev, "/a"), 1);
    // The results differ by case: 1 for a removal, 0 for a path that no longer exists, -1 for the
    // root, which cannot be removed.
    EXPECT_EQ(minifs_rmfile(d.dev, "/a"), 0);
    EXPECT_EQ(minifs_rmfile(d.dev, "/"), -1);
    EXPECT_TRUE(list_empty(&d.dev->root->variant.dirVariant.children));
    for (int b = 1; b <= d.dev->EndBlock; ++b) EXPECT_EQ(pages_in_use(d.dev, b), 0) << b;
    EXPECT_TRUE(d.dev->objectIndex.size() == 1);  // the root alone
}

TEST(MinifsGc, VictimChoice) {
    Disk d(20 * MiB);
    // Changes the in-memory block records alone; no page is written, so a block can be given any
    // live count.
    auto setFull = [&](int b, int live) {
        d.dev->blocks[b].blockInfo.blockState = MINIFS_BLOCK_STATE_FULL;
        d.dev->blocks[b].blockInfo.pagesInUse = live;
    };
    // Passive: 320 / 16 + 1 = 21 blocks examined, fewer than 3 live pages needed.
    setFull(5, 3);
    setFull(30, 1);
    EXPECT_EQ(minifs_FindDirtiestBlock(d.dev, false), -1);
    EXPECT_EQ(d.dev->currentDirtyChecker, 21);
    d.dev->currentDirtyChecker = 0;
    setFull(7, 2);
    setFull(9, 1);
    setFull(12, 1);
    EXPECT_EQ(minifs_FindDirtiestBlock(d.dev, false), 9);  // fewest live pages, first of equals
    // The next search resumes after block 21 and reaches block 30.
    EXPECT_EQ(minifs_FindDirtiestBlock(d.dev, false), 30);
    // Aggressive: every block is examined and anything below 128 live pages qualifies.
    d.dev->currentDirtyChecker = 0;
    setFull(5, 100);
    setFull(7, 90);
    setFull(9, 127);
    setFull(12, 127);
    setFull(30, 120);
    // Block 7 wins with 90 live pages against 100, 120 and twice 127. The blocks with 127 qualify
    // but lose on count.
    EXPECT_EQ(minifs_FindDirtiestBlock(d.dev, true), 7);
}

TEST(MinifsGc, CollectsANearlyEmptyBlockAndKeepsTheData) {
    Disk d(20 * MiB);
    auto keep = pseudo_random(400, 5);
    minifs_Object* f = mkfile(d.dev, "/kept");  // header on page 1
    ASSERT_EQ(minifs_WriteDataToObject(f, keep.data(), 0, 400), 400);
    ASSERT_EQ(minifs_FlushObject(f), 1);  // chunk on page 2, header on page 3
    // Fill the rest of block 1 with another file's chunks, then delete that file.
    minifs_Object* g = mkfile(d.dev, "/gone");
    uint8_t buf[500] = {};
    // The loop ends once the allocator has left block 1, so the block is full whatever number of
    // pages the headers took.
    for (int c = 1; d.dev->allocationBlock == 1; ++c) minifs_WriteChunkToObject(g, c, buf, 500, 0);
    ASSERT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_FULL);
    minifs_DeleteObject(g);
    // The two left are the chunk on page 2 and the header on page 3; the header on page 1 was
    // superseded by the flush. Two is below the passive limit of 3, so the block can be chosen.
    ASSERT_EQ(pages_in_use(d.dev, 1), 2);
    // Earlier allocations may have moved the cursor, and a passive search covers just part of the
    // device, so it restarts where block 1 is in range.
    d.dev->currentDirtyChecker = 0;
    ASSERT_EQ(minifs_CheckGarbageCollection(d.dev), 1);
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_EMPTY);
    // Block 1 ends at page 128, so a higher number proves that the page was moved and the object
    // in memory was updated with it.
    EXPECT_GT(f->chunkId, 128);
    int chunkPage = minifs_FindPageInFile(f, 1, nullptr);
    EXPECT_GT(chunkPage, 128);
    EXPECT_EQ(d.tags(chunkPage).serialNumber, 2u);  // the copy carries the serial advanced
    std::vector<uint8_t> back(400);
    minifs_ReadDataFromObject(f, back.data(), 0, 400);
    EXPECT_EQ(back, keep);
    // A remount finds the moved pages.
    d.umount();
    d.mount();
    minifs_Object* again = minifs_FindObjectByName(d.dev, "/kept");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->variant.fileVariant.fileSize, 400u);
}

}  // namespace
}  // namespace romforge::test
