// The mount-time scan: block states, duplicates, 'Z' headers, orphans, bad blocks, and images
// that are damaged or hostile.
#include "minifs_test_util.h"

namespace romforge::test {
namespace {

// Lays an object header straight into the disk buffer without going through the device, so it has
// to run before the mount that should see it. Page numbers start at 1, parent 1 is the root
// directory, and chunkId 0 marks the page as a header rather than file data. The one flag value
// goes to both flag_head and flag_end, so the two always agree here.
void write_header(Disk& d, int page, uint32_t id, uint32_t parent, uint32_t type, const char* name,
                  uint8_t flag = 0xFF, uint32_t serial = 1, uint32_t rawSize = 0, uint32_t objSize = 0) {
    minifs_ObjectHeader h{};
    h.flag_head = h.flag_end = flag;
    std::strncpy(h.name, name, 32);
    h.type = type;
    h.parent_obj_id = parent;
    h.yst_mode = 0775;
    h.rawFileSize = rawSize;
    h.objectSize = objSize;
    // The 500 data bytes are set to the erased value first, so nothing from an earlier use of the
    // page remains around the encoded header.
    std::memset(d.page(page), 0xFF, 500);
    minifs_encode_header(h, d.page(page));
    minifs_PageTags t = minifs_blank_tags();
    t.chunkId = 0;
    t.objectId = id;
    t.serialNumber = serial;
    d.set_tags(page, t);
}

// Blocks hold 128 pages, so block 3 starts at page 257, block 4 at 385 and block 5 at 513. The
// images are laid out by hand on an unmounted disk, because the states under test are the ones the
// scan itself assigns.
TEST(MinifsScan, BlockStatesAfterTheScan) {
    Disk d(8 * 65536, false);
    // Block 1: two live data pages then unused; block 3: one live page then unused;
    // block 4: a first page unused but later pages written; block 5: every page deleted.
    write_header(d, 1, 5, 1, MINIFS_OBJECT_TYPE_FILE, "f", 0xFF, 1, 0, 0);
    d.set_tags(2, data_tags(5, 1, 1, 10));
    write_header(d, 257, 6, 1, MINIFS_OBJECT_TYPE_DIRECTORY, "d");
    // Page 389 is the fifth page of block 4, with 385 to 388 left blank. The scan judges the block
    // by its blank first page, so it is expected to be EMPTY despite this written page.
    d.set_tags(384 + 5, data_tags(5, 2, 1));
    for (int p = 513; p <= 640; ++p) {
        minifs_PageTags t = data_tags(9, 1, 1);
        t.pageStatus = 0x1F;  // five one-bits: deleted
        d.set_tags(p, t);
    }
    d.mount();
    ASSERT_NE(d.dev, nullptr);
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_ALLOCATING);
    EXPECT_EQ(block_state(d.dev, 2), MINIFS_BLOCK_STATE_EMPTY);
    EXPECT_EQ(block_state(d.dev, 3), MINIFS_BLOCK_STATE_ALLOCATING);
    EXPECT_EQ(block_state(d.dev, 4), MINIFS_BLOCK_STATE_EMPTY);
    EXPECT_EQ(block_state(d.dev, 5), MINIFS_BLOCK_STATE_EMPTY);  // all deleted: erased during the scan
    // The erase reached the medium and not just the block table: the status written as 0x1F reads
    // 0xFF again.
    EXPECT_EQ(d.tags(513).pageStatus, 0xFF);
    EXPECT_EQ(d.dev->allocationBlock, 3);  // the last partly written block wins
    // The index within the block counts from 0: page 257 is index 0 and holds the header of "d",
    // so the next free index is 1.
    EXPECT_EQ(d.dev->allocationPage, 1u);
    // Eight blocks less the two being allocated, 1 and 3, leaves 2, 4, 5, 6, 7 and 8.
    EXPECT_EQ(d.dev->ErasedBlocks, 6);
    EXPECT_EQ(pages_in_use(d.dev, 1), 2);
    minifs_Object* f = minifs_FindObjectByName(d.dev, "/f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->variant.fileVariant.scannedSize, 10u);
    EXPECT_NE(minifs_FindObjectByName(d.dev, "/d"), nullptr);
}

// The two readers of pageStatus draw the line differently: 0x3F, with six one-bits, still counts
// as a page in use for the scan, while the chunk lookup passes over it and returns -1. A change to
// either threshold shows up here.
TEST(MinifsScan, StatusWithSixBitsIsLiveForTheScanButNotForLookups) {
    Disk d(4 * 65536, false);
    write_header(d, 1, 5, 1, MINIFS_OBJECT_TYPE_FILE, "f");
    minifs_PageTags t = data_tags(5, 1, 1);
    t.pageStatus = 0x3F;
    d.set_tags(2, t);
    d.mount();
    EXPECT_EQ(pages_in_use(d.dev, 1), 2);
    EXPECT_TRUE(device_CheckPageBit(d.dev, 1, 1));
    EXPECT_EQ(minifs_FindPageInFile(minifs_FindObjectByName(d.dev, "/f"), 1, nullptr), -1);
}

// When two pages carry the same chunk, the later one replaces the earlier only if its serial is
// the next one modulo 4. So 2 then 3 and 3 then 0 keep page 129, while 3 then 2, 0 then 2 and 1
// then 1 keep page 2. A plain greater-than test would get both cases with a 0 wrong.
TEST(MinifsScan, DuplicateChunkCopiesFollowTheSerialRule) {
    struct Case {
        uint32_t first, second;
        int survivor;
    } cases[] = {{2, 3, 129}, {3, 2, 2}, {0, 2, 2}, {3, 0, 129}, {1, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first * 10 + c.second);
        Disk d(4 * 65536, false);
        write_header(d, 1, 5, 1, MINIFS_OBJECT_TYPE_FILE, "f");
        d.set_tags(2, data_tags(5, 1, c.first));
        d.set_tags(129, data_tags(5, 1, c.second));  // first page of block 2
        d.mount();
        minifs_Object* f = minifs_FindObjectByName(d.dev, "/f");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(minifs_FindPageInFile(f, 1, nullptr), c.survivor);
        // The losing copy is marked deleted on the medium, so a later mount does not have to
        // choose again.
        EXPECT_EQ(d.tags(c.survivor == 2 ? 129 : 2).pageStatus, 0);
        // The duplicate must not be counted twice in the file's chunk total.
        EXPECT_EQ(f->dataChunks, 1);
    }
}

// Headers do not follow the serial rule of data chunks: serial 3 followed by 1 would keep the
// first copy of a chunk, but here the later page wins.
TEST(MinifsScan, LastHeaderInScanOrderWins) {
    Disk d(4 * 65536, false);
    write_header(d, 1, 5, 1, MINIFS_OBJECT_TYPE_FILE, "old", 0xFF, 3);
    write_header(d, 2, 5, 1, MINIFS_OBJECT_TYPE_FILE, "new", 0xFF, 1);
    d.mount();
    EXPECT_EQ(minifs_FindObjectByName(d.dev, "/old"), nullptr);
    minifs_Object* o = minifs_FindObjectByName(d.dev, "/new");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->chunkId, 2);
    // The collector does not bring the superseded header back into service.
    d.dev->blocks[1].blockInfo.blockState = MINIFS_BLOCK_STATE_FULL;
    // With block 1 set to full and no block open for allocation, the collector is free to take
    // block 1 and has to find another place for live pages. The remount afterwards rebuilds the
    // tree from the medium, where a revived old header would show up as "/old".
    d.dev->allocationBlock = -1;
    d.dev->currentDirtyChecker = 0;
    minifs_CheckGarbageCollection(d.dev);
    d.umount();
    d.mount();
    EXPECT_NE(minifs_FindObjectByName(d.dev, "/new"), nullptr);
    EXPECT_EQ(minifs_FindObjectByName(d.dev, "/old"), nullptr);
}

TEST(MinifsScan, InterruptedRewriteDropsTheFile) {
    Disk d(20 * MiB);
    ASSERT_TRUE(put_file(d.dev, "/keep", pseudo_random(3000, 1)));
    ASSERT_TRUE(put_file(d.dev, "/torn", pseudo_random(3000, 2)));
    minifs_Object* torn = minifs_FindObjectByName(d.dev, "/torn");
    ASSERT_GT(minifs_UpdateObjectHeader(torn, nullptr, -1), 0);  // sync started, never finished
    // The id is saved now because the object goes away with the device at the unmount.
    uint32_t id = torn->objectId;
    d.umount();
    std::string out = captured([&] { d.mount(); });
    EXPECT_EQ(out, "----------------------less file :torn\n");
    EXPECT_EQ(minifs_exists(d.dev, "/torn"), 2);
    EXPECT_EQ(get_file(d.dev, "/keep"), pseudo_random(3000, 1));
    // Pages 1 to 256 are the first two blocks. Pages of the dropped file are recognised by the
    // objectId still in their tags, and each of them must be marked deleted.
    for (int p = 1; p <= 256; ++p) {
        minifs_PageTags t = d.tags(p);
        if (t.objectId == id) {
            EXPECT_EQ(t.pageStatus, 0) << p;
        }
    }
}

// Without a header the object has no name, which is why the report ends right after the colon.
// Both data pages are deleted and nothing is attached to the root.
TEST(MinifsScan, DataWithoutHeaderIsDeleted) {
    Disk d(4 * 65536, false);
    d.set_tags(1, data_tags(77, 1, 1));
    d.set_tags(2, data_tags(77, 2, 1));
    std::string out = captured([&] { d.mount(); });
    EXPECT_EQ(out, "----------------------less file :\n");
    EXPECT_EQ(d.tags(1).pageStatus, 0);
    EXPECT_EQ(d.tags(2).pageStatus, 0);
    EXPECT_TRUE(list_empty(&d.dev->root->variant.dirVariant.children));
}

TEST(MinifsScan, BadBlocksAreReportedAndRecycled) {
    Disk d(4 * 65536, false);
    write_header(d, 1, 5, 1, MINIFS_OBJECT_TYPE_DIRECTORY, "d");
    minifs_PageTags t = minifs_blank_tags();
    t.blockStatus = 0x3F;
    d.set_tags(128 * 2 + 2, t);  // second page of block 3
    // A byte other than 0xFF in a different page of block 3 serves as a marker: it reads 0xFF
    // later only if the whole block was erased, not just the page with the bad mark.
    d.page(128 * 2 + 5)[0] = 0x12;
    std::string out = captured([&] { d.mount(); });
    EXPECT_EQ(out, "block 3 is bad\n");
    EXPECT_EQ(block_state(d.dev, 3), MINIFS_BLOCK_STATE_EMPTY);
    EXPECT_EQ(d.dev->blocks[3].blockInfo.needsRetiring, 0u);
    EXPECT_EQ(d.page(128 * 2 + 5)[0], 0xFF);
    // Blocks 2, 3 and 4 count as erased, so the recycled block is back in the free pool.
    EXPECT_EQ(d.dev->ErasedBlocks, 3);
    EXPECT_NE(minifs_FindObjectByName(d.dev, "/d"), nullptr);
}

// A held disk leaves the buffer exactly as mounted while the device sees what its scan made of
// it (an orphan deleted, a bad block recycled); the commit lays those changes over the buffer.
TEST(MinifsScan, HeldDiskKeepsTheBufferUntilCommitted) {
    Disk d(4 * 65536, false);
    d.mount();
    ASSERT_TRUE(put_file(d.dev, "/keep", pseudo_random(3000, 1)));
    d.umount();
    d.set_tags(128 * 2 + 1, data_tags(77, 1, 1));  // a data page without its header, block 3
    minifs_PageTags bad = minifs_blank_tags();
    bad.blockStatus = 0x3F;
    d.set_tags(128 * 3 + 2, bad);  // block 4 marked bad
    // The snapshot is taken after the damage is planted and before the held mount, so the
    // comparison below catches any write the scan lets through to the buffer.
    const std::vector<uint8_t> loaded = d.mem;
    captured([&] { d.mount(ramdisk_InitHeld); });
    ASSERT_TRUE(d.dev);
    EXPECT_TRUE(ramdisk_held(d.dev));
    EXPECT_EQ(d.dev->damage, "block 4 is bad");
    EXPECT_TRUE(d.mem == loaded);
    minifs_PageTags seen;
    // Reading through the device gives the scan's view, with the orphan page deleted, while the
    // same page in the buffer is still as loaded.
    device_ReadPage(d.dev, 128 * 2 + 1, nullptr, &seen);
    EXPECT_EQ(seen.pageStatus, 0);
    EXPECT_EQ(get_file(d.dev, "/keep"), pseudo_random(3000, 1));
    // Compacting in place is refused for as long as the disk is held.
    EXPECT_FALSE(minifs_compact_in_place(d.dev, {}));
    ramdisk_commit_held(d.dev);
    EXPECT_FALSE(ramdisk_held(d.dev));
    EXPECT_EQ(d.tags(128 * 2 + 1).pageStatus, 0);
    EXPECT_EQ(d.tags(128 * 3 + 2).blockStatus, 0xFF);
    EXPECT_EQ(get_file(d.dev, "/keep"), pseudo_random(3000, 1));
}

TEST(MinifsScan, OrphansWaitForTheirParent) {
    Disk d(4 * 65536, false);
    // Child header and data before the parent's header, the parent's header last.
    write_header(d, 1, 7, 6, MINIFS_OBJECT_TYPE_FILE, "child");
    write_header(d, 2, 8, 6, MINIFS_OBJECT_TYPE_DIRECTORY, "sub");
    write_header(d, 3, 6, 1, MINIFS_OBJECT_TYPE_DIRECTORY, "parent");
    std::string out = captured([&] { d.mount(); });
    EXPECT_EQ(out, "");
    EXPECT_NE(minifs_FindObjectByName(d.dev, "/parent/child"), nullptr);
    EXPECT_NE(minifs_FindObjectByName(d.dev, "/parent/sub"), nullptr);
    // Ids of objects that arrived through the scan list are known to the tree lookup.
    EXPECT_NE(minifs_FindObjectByIdFromRootTree(d.dev, 8), nullptr);
    // The new object gets id 2, the lowest one free beside the root's 1, and not one above the
    // highest id on the disk, 8.
    EXPECT_EQ(minifs_CreateNewObjectByName(d.dev, "/n", 1, 0, 0, 0664, nullptr, nullptr)->objectId, 2u);
}

// Objects 5 and 6 name each other as parent, 7 hangs below that loop, 9 is its own parent and 10
// has a file as parent. None of them can be reached from the root through directories, so a walk
// up the parents must not be relied on to end.
TEST(MinifsHostile, ParentCyclesAreDroppedWithoutHanging) {
    Disk d(4 * 65536, false);
    write_header(d, 1, 5, 6, MINIFS_OBJECT_TYPE_DIRECTORY, "a");
    write_header(d, 2, 6, 5, MINIFS_OBJECT_TYPE_DIRECTORY, "b");
    write_header(d, 3, 7, 5, MINIFS_OBJECT_TYPE_FILE, "c");
    write_header(d, 4, 9, 9, MINIFS_OBJECT_TYPE_DIRECTORY, "self");
    write_header(d, 5, 10, 11, MINIFS_OBJECT_TYPE_FILE, "under-a-file");
    write_header(d, 6, 11, 1, MINIFS_OBJECT_TYPE_FILE, "file");
    std::string out = captured([&] { d.mount(); });
    ASSERT_NE(d.dev, nullptr);
    EXPECT_NE(out.find("less file :"), std::string::npos);
    // Only the well-formed file remains.
    list_head* kids = &d.dev->root->variant.dirVariant.children;
    ASSERT_FALSE(list_empty(kids));
    // The child list is circular, so the second link leading back to the head means exactly one
    // entry.
    EXPECT_EQ(kids->next->next, kids);
    EXPECT_STREQ(minifs_sibling_object(kids->next)->Header.name, "file");
    for (const char* gone : {"/a", "/b", "/self", "/a/c"}) EXPECT_EQ(minifs_exists(d.dev, gone), 2) << gone;
}

TEST(MinifsHostile, HugeSizesAndDeepNesting) {
    Disk d(20 * MiB);
    ASSERT_TRUE(put_file(d.dev, "/f", pseudo_random(5000, 1)));
    minifs_Object* f = minifs_FindObjectByName(d.dev, "/f");
    // The false size is set in both the header and the file variant before the header is written
    // out, and the remount then reads it back from the medium.
    f->Header.rawFileSize = 0xFFFFFFFF;
    f->variant.fileVariant.fileSize = 0xFFFFFFFF;
    minifs_UpdateObjectHeader(f, nullptr, 1);
    std::string path;
    // Each round adds one level, so the last path is 6000 characters long and listing, dumping and
    // deleting all have to cope with 3000 nested directories.
    for (int i = 0; i < 3000; ++i) {
        path += "/d";
        ASSERT_EQ(minifs_mkdir(d.dev, path.c_str(), 0775), 0);
    }
    d.umount();
    d.mount();
    ASSERT_NE(d.dev, nullptr);
    TempDir t;
    std::string out = captured([&] {
        minifs_ls(minifs_root(d.dev), 0);
        EXPECT_LT(minifs_dump(d.dev, t.path().c_str(), "/"), 0);
    });
    EXPECT_NE(out.find("(4294967295)"), std::string::npos);
    minifs_Handle* h = minifs_open(d.dev, "/f", 2, 0);
    uint8_t buf[16];
    // Even a 16-byte read at offset 0 fails, since the stored content cannot match the claimed
    // size.
    EXPECT_EQ(minifs_read(h, buf, 16, 0), -1);
    minifs_close(h);
    EXPECT_EQ(minifs_rmfile(d.dev, "/d"), 1);
}

TEST(MinifsHostile, RandomFlippedAndTruncatedImagesMount) {
    // A real image to damage.
    Disk src(20 * MiB);
    minifs_mkdir(src.dev, "/dir", 0775);
    ASSERT_TRUE(put_file(src.dev, "/dir/a", pseudo_random(30000, 1)));
    ASSERT_TRUE(put_file(src.dev, "/b", pseudo_random(600, 2)));
    std::vector<uint8_t> img;
    ASSERT_TRUE(minifs_mmap(src.dev, img));

    // Takes its own copy of the bytes, because the mounted device works directly on that buffer
    // and writes to it. The size is rounded up to whole blocks with a minimum of two, and the
    // padding is 0xFF like erased pages: 1543 bytes become 131072. A refused mount is an accepted
    // result; otherwise listing, dumping, writing and exporting must all run to the end.
    auto exercise = [](std::vector<uint8_t> bytes) {
        bytes.resize(std::max<size_t>((bytes.size() + 65535) / 65536 * 65536, 2 * 65536), 0xFF);
        minifs_device* dev = minifs_mount("", "/", bytes.data(), bytes.size(), nullptr);
        if (!dev) return;
        TempDir t;
        minifs_ls(minifs_root(dev), 0);
        minifs_dump(dev, t.path().c_str(), "/");
        put_file(dev, "/new", pseudo_random(9000, 3));
        std::vector<uint8_t> again;
        minifs_mmap(dev, again);
        minifs_umount(dev);
    };
    captured([&] {
        for (uint32_t seed = 1; seed <= 20; ++seed) exercise(pseudo_random(3 * 65536, seed));
        // The step of 4099 is eight pages plus 3 bytes, so the position within a page shifts each
        // round and both data and tags get hit. The flipped bit moves as well: offset 4099 flips
        // bit 3.
        for (size_t off = 0; off < img.size(); off += 4099) {
            auto bad = img;
            flip_byte(bad, off, uint8_t(1u << (off % 8)));
            flip_byte(bad, (off * 7) % bad.size());
            exercise(bad);
        }
        // The lengths cover an empty image, a lone byte, a page without its tags, a cut 7 bytes
        // into the fourth page, half the image and a single missing byte.
        for (size_t len :
             {size_t(0), size_t(1), size_t(500), size_t(512 * 3 + 7), img.size() / 2, img.size() - 1}) {
            auto cut = img;
            truncate_to(cut, len);
            exercise(cut);
        }
    });
}

}  // namespace
}  // namespace romforge::test
