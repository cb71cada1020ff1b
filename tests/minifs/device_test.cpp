// Storage layer, allocator and node trees.
#include <zlib.h>

#include "minifs_test_util.h"

namespace romforge::test {
namespace {

// Checks minifs from its storage upwards: mounting devices of various sizes, the CRC and packed
// page tags, the page allocator, and the node trees that map a file's chunks to pages. The
// allocator hands out pages in order and keeps a count, a bitmap and a state for a block; deleting
// pages feeds back into these and can end in an erase. The tree tests bypass the allocator and
// write tags by hand, because a lookup compares a page's tags with the object it searches for.
// Failures are injected through the global g_fault, which the tests reset before mounting with
// faulty_init.
TEST(MinifsGeometry, FreshStorageOfVariousSizes) {
    // A block has 65536 bytes, so 20 MiB gives 320 blocks, and 131071 bytes hold only one whole
    // block where two are the minimum. The group bits grow with the number of 512-byte pages: 640
    // blocks have 81920 pages, which fit 16 bits after one shift, while 1024 blocks have 131072,
    // which are still 65536 after one shift and fit only after two.
    struct Case {
        size_t size;
        bool mounts;
        int blocks;  // EndBlock
        int pageGroupBits;
    } cases[] = {
        {20 * MiB, true, 320, 0},
        {20 * MiB + 40000, true, 320, 0},  // the partial block at the end is ignored
        {131072, true, 2, 0},
        {131071, false, 0, 0},
        {65536, false, 0, 0},
        {0, false, 0, 0},
        {40 * MiB, true, 640, 1},
        {96 * MiB, true, 1024, 2},  // only the first 1024 blocks are used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        minifs_device* dev = minifs_mount("", "/", nullptr, c.size, nullptr);
        ASSERT_EQ(dev != nullptr, c.mounts);
        if (!dev) continue;
        EXPECT_EQ(dev->EndBlock, c.blocks);
        EXPECT_EQ(dev->ErasedBlocks, c.blocks);
        EXPECT_EQ(dev->pageGroupBits, c.pageGroupBits);
        // No block is open for writing until the first page is asked for. A bitmap row takes 16
        // bytes because a block has 128 pages at one bit each.
        EXPECT_EQ(dev->allocationBlock, -1);
        EXPECT_EQ(dev->pageBitmapStride, 16);
        for (int b = 1; b <= dev->EndBlock; ++b) ASSERT_EQ(block_state(dev, b), MINIFS_BLOCK_STATE_EMPTY);
        ASSERT_NE(dev->root, nullptr);
        EXPECT_EQ(dev->root->objectId, 1u);
        // The root has no header page in storage, which -1 stands for.
        EXPECT_EQ(dev->root->chunkId, -1);
        EXPECT_TRUE(list_empty(&dev->root->variant.dirVariant.children));
        minifs_umount(dev);
    }
    minifs_device* dev = minifs_mount("", "/", nullptr, 20 * MiB, nullptr);
    EXPECT_EQ(dev->page_count, 40960);
    EXPECT_EQ(dev->block_count, 320);
    minifs_umount(dev);
}

TEST(MinifsCrc, MatchesStandardCrc32) {
    const uint8_t check[] = "123456789";
    EXPECT_EQ(minifs_crc32(0, check, 9), 0xCBF43926u);
    // Zero bytes leave the running value as it was, so an empty piece can be part of a chain.
    EXPECT_EQ(minifs_crc32(0x1234, check, 0), 0x1234u);
    auto data = pseudo_random(10007, 3);
    // The CRC is chained over two pieces and compared with zlib's result for the whole. Length 1
    // makes the first piece empty, and 10007 splits into 5003 and 5004 bytes, so the second piece
    // starts at an odd offset.
    for (size_t len : {1, 7, 8, 9, 4096, 10007}) {
        uint32_t part = minifs_crc32(0, data.data(), len / 2);
        EXPECT_EQ(minifs_crc32(part, data.data() + len / 2, len - len / 2),
                  uint32_t(crc32(0, data.data(), uInt(len))));
    }
}

// Comparing with literal bytes comes before decoding: an encoder and a decoder that share the same
// wrong layout would pass a plain round trip. Words are stored low byte first, so 0x7D200005
// becomes 05 00 20 7D.
TEST(MinifsTags, EncodeToHandComputedBytes) {
    minifs_PageTags t = data_tags(0x123, 5, 2, 500);
    uint8_t b[12];
    minifs_encode_tags(t, b);
    // word 0: 5 | 2 << 20 | 500 << 22 = 0x7D200005; word 1: 0x123 | 0xFFF << 18 | 3 << 30 = 0xFFFC0123
    const uint8_t want[12] = {0x05, 0x00, 0x20, 0x7D, 0x23, 0x01, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(b, want, 12));
    minifs_PageTags back = minifs_decode_tags(b);
    EXPECT_EQ(back.chunkId, 5u);
    EXPECT_EQ(back.serialNumber, 2u);
    EXPECT_EQ(back.byteCount, 500u);
    EXPECT_EQ(back.objectId, 0x123u);
    // An erased page decodes as unused.
    uint8_t ff[12];
    std::memset(ff, 0xFF, 12);
    EXPECT_EQ(minifs_decode_tags(ff).objectId, MINIFS_UNUSED_OBJECT_ID);
}

TEST(MinifsAllocator, PagesInLogOrderAcrossBlocks) {
    Disk d(20 * MiB);
    EXPECT_EQ(minifs_AllocatePage(d.dev, 0), 1);
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_ALLOCATING);
    EXPECT_EQ(d.dev->ErasedBlocks, 319);
    // Handing out the 128th page closes the block as FULL and sets allocationBlock back to -1.
    // Block 2 is opened only by the next request, whose page 129 is bit 0 of that block.
    for (int i = 2; i <= 128; ++i) ASSERT_EQ(minifs_AllocatePage(d.dev, 0), i);
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_FULL);
    EXPECT_EQ(d.dev->allocationBlock, -1);
    EXPECT_EQ(minifs_AllocatePage(d.dev, 0), 129);
    EXPECT_EQ(d.dev->allocationBlock, 2);
    EXPECT_TRUE(device_CheckPageBit(d.dev, 2, 0));
    EXPECT_FALSE(device_CheckPageBit(d.dev, 2, 1));
}

TEST(MinifsAllocator, LastErasedBlockIsKeptForTheReserve) {
    Disk d(2 * 65536);
    for (int i = 1; i <= 128; ++i) ASSERT_EQ(minifs_AllocatePage(d.dev, 0), i);
    // One erased block is left here. The request opens it, which takes ErasedBlocks from 1 to 0,
    // and is then refused because its second argument is 0; that is why the message shows 0.
    std::string out = captured([&] { EXPECT_EQ(minifs_AllocatePage(d.dev, 0), -1); });
    EXPECT_EQ(out, "Not enougth space ErasedBlocks=0\n");
    // Taking block 2 already happened; writers that may use the reserve still get its pages.
    EXPECT_EQ(d.dev->allocationBlock, 2);
    EXPECT_EQ(minifs_AllocatePage(d.dev, 1), 129);
    for (int i = 130; i <= 256; ++i) ASSERT_EQ(minifs_AllocatePage(d.dev, 1), i);
    // Page 256 was the last of block 2. With no erased block left, permission to use the reserve
    // no longer helps.
    out = captured([&] { EXPECT_EQ(minifs_AllocatePage(d.dev, 1), -1); });
    EXPECT_EQ(out, "minifs tragedy: no space during gc\n!!!!!!!!! Allocator out !!!!!!!!!!!!!!!!!\n");
}

TEST(MinifsAllocator, DeletingPagesErasesOnlyFullBlocks) {
    Disk d(20 * MiB);
    // Fills block 1 and leaves block 2 open with pages 129 and 130.
    for (int i = 1; i <= 130; ++i) minifs_AllocatePage(d.dev, 0);
    // Block 2 is the allocation block: losing all its pages leaves it ALLOCATING.
    minifs_DeletePage(d.dev, 129, 1);
    minifs_DeletePage(d.dev, 130, 1);
    EXPECT_EQ(block_state(d.dev, 2), MINIFS_BLOCK_STATE_ALLOCATING);
    EXPECT_EQ(pages_in_use(d.dev, 2), 0);
    EXPECT_EQ(d.tags(129).pageStatus, 0);
    // Block 1 is FULL: its last live page going erases it at once.
    d.page(5)[0] = 0x11;
    int erased = d.dev->ErasedBlocks;
    // Stops one page short to show that a single live page keeps the block FULL.
    for (int p = 1; p < 128; ++p) minifs_DeletePage(d.dev, p, 1);
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_FULL);
    minifs_DeletePage(d.dev, 128, 1);
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_EMPTY);
    EXPECT_EQ(d.dev->ErasedBlocks, erased + 1);
    EXPECT_EQ(d.page(5)[0], 0xFF);
    EXPECT_FALSE(device_StillSomePageBits(d.dev, 1));
    // A page of an EMPTY block only gets its tags rewritten.
    minifs_DeletePage(d.dev, 300, 1);
    EXPECT_EQ(d.tags(300).pageStatus, 0);
    EXPECT_EQ(block_state(d.dev, 3), MINIFS_BLOCK_STATE_EMPTY);
    EXPECT_EQ(pages_in_use(d.dev, 3), 0);
}

TEST(MinifsAllocator, FailedEraseRetiresTheBlockAndTheNextMountRecyclesIt) {
    Disk d(4 * 65536, false);
    // The plan is global, so settings left by another test are cleared first.
    g_fault = FaultPlan{};
    g_fault.failEraseBlock = 1;
    d.mount(faulty_init);
    ASSERT_NE(d.dev, nullptr);
    // The 129th page moves allocation on to block 2. Block 1 is then FULL, so deleting its last
    // live page attempts the erase that is set to fail.
    for (int i = 1; i <= 129; ++i) minifs_AllocatePage(d.dev, 0);
    std::string out = captured([&] {
        for (int p = 1; p <= 128; ++p) minifs_DeletePage(d.dev, p, 1);
    });
    EXPECT_EQ(out, "**>> Erasure failed 1\n**>> Block 1 retired\n");
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_DEAD);
    // Retirement is recorded in the tags of the block's first two pages; the third is untouched.
    // The state in memory goes with the unmount, so this mark is what the next mount has to go by.
    EXPECT_EQ(d.tags(1).blockStatus, 0);
    EXPECT_EQ(d.tags(2).blockStatus, 0);
    EXPECT_EQ(d.tags(3).blockStatus, 0xFF);
    // Cleared before the remount, whose scan erases the retired block again.
    g_fault.failEraseBlock = 0;
    d.umount();
    out = captured([&] { d.mount(); });
    EXPECT_EQ(out, "block 1 is bad\n");
    EXPECT_EQ(block_state(d.dev, 1), MINIFS_BLOCK_STATE_EMPTY);
    EXPECT_EQ(d.tags(1).blockStatus, 0xFF);
    EXPECT_EQ(d.dev->ErasedBlocks, 4);  // page 129 was handed out but never written
}

TEST(MinifsAllocator, FailedPageWriteMovesOnToTheNextPage) {
    Disk d(4 * 65536, false);
    g_fault = FaultPlan{};
    g_fault.failWritePage = 1;
    d.mount(faulty_init);
    uint8_t data[500];
    std::memset(data, 0x42, sizeof data);
    minifs_PageTags t = data_tags(9, 1, 1);
    // The return value is the page that took the data: page 1 fails, and the same call retries on
    // page 2.
    EXPECT_EQ(minifs_WriteNewPageToDevice(d.dev, data, &t, 0), 2);
    EXPECT_EQ(pages_in_use(d.dev, 1), 2);  // the failed page stays counted and is not reused
    EXPECT_EQ(minifs_WriteNewPageToDevice(d.dev, data, &t, 0), 3);
    g_fault.failWritePage = 0;
}

TEST(MinifsAllocator, WriteBelowTheFirstPageIsRefused) {
    Disk d(4 * 65536);
    uint8_t data[500] = {};
    // Page numbers start at 1, so 0 can serve as the failure result.
    std::string out = captured([&] { EXPECT_EQ(device_WritePage(d.dev, 0, data, nullptr), 0); });
    EXPECT_EQ(out, "**>> minifs page 0 is not valid\n");
}

// A file object with its node tree, for tree tests that place pages by hand.
struct TreeFixture : ::testing::Test {
    Disk d{20 * MiB};
    minifs_Object* f = nullptr;
    void SetUp() override {
        f = minifs_CreateNewObject(d.dev, d.dev->root, -1, MINIFS_OBJECT_TYPE_FILE, 0, 0, 0664);
    }
    // Writes tags only. The allocator's counts do not change, and the object id comes from f, so f
    // has to point at the object under test.
    void place(int chunk, int page, uint32_t serial = 1) {
        d.set_tags(page, data_tags(f->objectId, uint32_t(chunk), serial));
    }
};

TEST_F(TreeFixture, HeightGrowsWithTheOldTopInSlotZero) {
    place(3, 10);
    ASSERT_EQ(minifs_PutPageIntoObject(f, 3, 10, 0), 1);
    minifs_Tnode* oldTop = f->variant.fileVariant.topNode;
    EXPECT_EQ(f->variant.fileVariant.topLevel, 0);
    place(16, 11);
    ASSERT_EQ(minifs_PutPageIntoObject(f, 16, 11, 0), 1);
    EXPECT_EQ(f->variant.fileVariant.topLevel, 1);
    // The old top covers the lowest chunks, 0 to 15, so it belongs in slot 0 and its entries need
    // not move.
    EXPECT_EQ(f->variant.fileVariant.topNode->internal[0], oldTop);
    EXPECT_EQ(minifs_FindPageInFile(f, 3, nullptr), 10);
    EXPECT_EQ(minifs_FindPageInFile(f, 16, nullptr), 11);
    EXPECT_EQ(minifs_FindPageInFile(f, 17, nullptr), -1);
    EXPECT_EQ(minifs_FindPageInFile(f, 128, nullptr), -1);  // needs height 2
    // A tree of level n reaches 16 * 8^n chunks: 16, 128, 1024 and so on. Level 5 ends at 524288,
    // so 0xFFFFF needs level 6. Chunk numbers have 20 bits in the tags, which makes 0x100000
    // invalid.
    struct {
        uint32_t chunk;
        int level;
    } levels[] = {{0, 0},    {15, 0},   {16, 1},      {127, 1},      {128, 2},
                  {1023, 2}, {1024, 3}, {0xFFFFF, 6}, {0x100000, -1}};
    for (auto& c : levels) EXPECT_EQ(minifs_LevelForChunk(c.chunk), c.level) << c.chunk;
    place(0xFFFFF, 12);
    EXPECT_EQ(minifs_PutPageIntoObject(f, 0xFFFFF, 12, 0), 1);
    EXPECT_EQ(f->variant.fileVariant.topLevel, 6);
    EXPECT_EQ(minifs_FindPageInFile(f, 0xFFFFF, nullptr), 12);
    EXPECT_EQ(minifs_PutPageIntoObject(f, 0x100000, 13, 0), 0);
    EXPECT_EQ(minifs_FindPageInFile(f, 0x100000, nullptr), -1);
    // Chunks 3, 16 and 0xFFFFF count; the refused one does not.
    EXPECT_EQ(f->dataChunks, 3);
}

TEST_F(TreeFixture, LookupsNeedMatchingTagsAndALivePage) {
    place(1, 20);
    minifs_PutPageIntoObject(f, 1, 20, 0);
    minifs_PageTags t = d.tags(20);
    t.pageStatus = 0x3F;  // six one-bits: not live for lookups
    d.set_tags(20, t);
    EXPECT_EQ(minifs_FindPageInFile(f, 1, nullptr), -1);
    // Seven one-bits still pass as live, so a single flipped bit does not lose the page.
    t.pageStatus = 0x7F;
    d.set_tags(20, t);
    EXPECT_EQ(minifs_FindPageInFile(f, 1, nullptr), 20);
    t.objectId = f->objectId + 1;
    d.set_tags(20, t);
    EXPECT_EQ(minifs_FindPageInFile(f, 1, nullptr), -1);
}

TEST_F(TreeFixture, ScanModeKeepsTheCopyWhoseSerialIsOneAhead) {
    // Serials have two bits and wrap, so 0 follows 3 and page 31 wins in the last case. With 0 and
    // 2 neither is one ahead of the other, and the page entered first stays.
    struct Case {
        uint32_t firstSerial, secondSerial;
        int survivor;  // page that stays entered
    } cases[] = {{2, 3, 31}, {3, 2, 30}, {0, 2, 30}, {2, 0, 30}, {3, 0, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstSerial * 10 + c.secondSerial);
        minifs_Object* o =
            minifs_CreateNewObject(d.dev, d.dev->root, -1, MINIFS_OBJECT_TYPE_FILE, 0, 0, 0664);
        // place() takes the object id from f.
        f = o;
        place(1, 30, c.firstSerial);
        place(1, 31, c.secondSerial);
        ASSERT_EQ(minifs_PutPageIntoObject(o, 1, 30, 1), 1);
        // Returns 1 even when the page offered is the one that loses.
        ASSERT_EQ(minifs_PutPageIntoObject(o, 1, 31, 1), 1);
        EXPECT_EQ(minifs_FindPageInFile(o, 1, nullptr), c.survivor);
        EXPECT_EQ(d.tags(c.survivor == 30 ? 31 : 30).pageStatus, 0);  // the loser is marked deleted
        EXPECT_EQ(o->dataChunks, 1);
        minifs_DeleteObject(o);
    }
}

// Page numbers at both ends of devices whose last page does not fit 16 bits, or whose first
// pages would shift to 0, must still be found.
TEST(MinifsLargeDevices, NodeTreesReachEveryPage) {
    for (size_t size : {32 * MiB, 64 * MiB}) {
        SCOPED_TRACE(size);
        Disk d(size);
        ASSERT_NE(d.dev, nullptr);
        int last = d.dev->page_count;
        minifs_Object* f =
            minifs_CreateNewObject(d.dev, d.dev->root, -1, MINIFS_OBJECT_TYPE_FILE, 0, 0, 0664);
        // With 64 MiB the page numbers are shifted by two bits, so 1, 2 and 3 all become 0. With
        // 32 MiB the last page is 65536, just past 16 bits.
        std::vector<int> pages = {1, 2, 3, 32768, 65535, 65536};
        if (last > 65536) pages.insert(pages.end(), {65537, last - 1});
        if (pages.back() != last) pages.push_back(last);
        for (int i = 0; i < int(pages.size()); ++i) {
            d.set_tags(pages[size_t(i)], data_tags(f->objectId, uint32_t(i + 1), 1));
            ASSERT_EQ(minifs_PutPageIntoObject(f, i + 1, pages[size_t(i)], 0), 1);
        }
        // Looks pages up only after the last one is entered, so an entry that disturbs an earlier
        // one is noticed.
        for (int i = 0; i < int(pages.size()); ++i)
            EXPECT_EQ(minifs_FindPageInFile(f, i + 1, nullptr), pages[size_t(i)]);
    }
}

TEST(MinifsLargeDevices, FilesSpreadOverTheWholeDeviceSurviveRemount) {
    for (size_t size : {32 * MiB, 64 * MiB}) {
        SCOPED_TRACE(size);
        Disk d(size);
        ASSERT_NE(d.dev, nullptr);
        std::vector<std::vector<uint8_t>> files;
        // Incompressible content, so the files take about as many pages as they hold bytes.
        size_t total = 0;
        // A file takes a little over four blocks. Starting one only while at least seven are
        // erased lets it finish without running out of space.
        for (uint32_t i = 0; d.dev->ErasedBlocks > 6; ++i) {
            files.push_back(pseudo_random(256 * 1024 + i, 100 + i));
            ASSERT_TRUE(put_file(d.dev, "/f" + std::to_string(i), files.back()));
            total += files.back().size();
        }
        // Shows that data really reached the last blocks; otherwise high page numbers might never
        // be tested.
        int highest = 0;
        for (int b = 1; b <= d.dev->EndBlock; ++b)
            if (d.dev->blocks[b].blockInfo.pagesInUse > 0) highest = b;
        EXPECT_GT(highest, d.dev->EndBlock - 8) << total;
        std::vector<uint8_t> img;
        ASSERT_TRUE(minifs_mmap(d.dev, img));
        d.umount();
        // The image can be shorter than the device, and what follows it has to look erased to the
        // scan.
        std::fill(d.mem.begin(), d.mem.end(), 0xFF);
        std::copy(img.begin(), img.end(), d.mem.begin());
        d.mount();
        ASSERT_NE(d.dev, nullptr);
        for (size_t i = 0; i < files.size(); ++i) {
            bool ok = true;
            EXPECT_TRUE(get_file(d.dev, "/f" + std::to_string(i), &ok) == files[i]) << i;
            EXPECT_TRUE(ok);
        }
    }
}

}  // namespace
}  // namespace romforge::test
