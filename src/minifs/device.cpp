// The storage layer of minifs: the RAM disk driver, page and block access through the device's
// driver operations, the page bitmap, the bad-block test, the geometry part of device
// initialisation and the CRC-32 of the block records.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/image_view.h"
#include "common/message.h"
#include "common/util.h"
#include "minifs/minifs_core.h"

namespace romforge {

// ---- RAM disk -----------------------------------------------------------------------------------

namespace {

ramdisk_Device* ramdisk_of(minifs_device* dev) { return static_cast<ramdisk_Device*>(dev->self); }

// A mapped image is let go in regions of 2 MiB of address space: the kernel maps a file's pages
// in runs (fault-around, large folios) that never cross such a region, so dropping whole
// regions drops whatever a read brought in. The last few regions read stay.
constexpr unsigned kRegionShift = 21;
constexpr size_t kResidentRegions = 4;

// Byte offset of a page, or -1 for a page the disk does not have.
long long ramdisk_page_offset(ramdisk_Device* rd, int page) {
    // Pages count from 1, so page 0 is refused. The limit is memBlocks, not nBlocks, because
    // blocks past the allocated part have no memory behind them; the product is taken in long long
    // so that it cannot overflow an int.
    if (page < 1 || (long long)page > (long long)rd->memBlocks * MINIFS_PAGES_PER_BLOCK) return -1;
    return (long long)(page - 1) * MINIFS_PAGE_BYTES;
}

size_t block_of_offset(long long off) { return size_t(off / MINIFS_BLOCK_BYTES); }

// The bytes of the block holding `off` as the device sees them: its held copy, made on a write
// while the disk is held, or the memory.
uint8_t* ramdisk_bytes(ramdisk_Device* rd, long long off, bool forWrite) {
    size_t blk = block_of_offset(off);
    if (rd->held && (forWrite || !rd->heldBlocks.empty())) {
        auto it = rd->heldBlocks.find(blk);
        if (it == rd->heldBlocks.end() && forWrite) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[MINIFS_BLOCK_BYTES]);
            std::memcpy(copy.get(), rd->memory + blk * MINIFS_BLOCK_BYTES, MINIFS_BLOCK_BYTES);
            it = rd->heldBlocks.emplace(blk, std::move(copy)).first;
        }
        if (it != rd->heldBlocks.end()) return it->second.get() + (off - (long long)blk * MINIFS_BLOCK_BYTES);
    }
    uint8_t* at = rd->memory + off;
    size_t region = uintptr_t(at) >> kRegionShift;
    if (rd->mapped && region != rd->lastRead) {
        // A pass over a mapped image keeps only its last few regions resident.
        rd->lastRead = region;
        rd->recent.push_back(region);
        if (rd->recent.size() > kResidentRegions) {
            uintptr_t b = std::max(uintptr_t(rd->recent.front()) << kRegionShift, uintptr_t(rd->memory));
            uintptr_t e = std::min((uintptr_t(rd->recent.front()) + 1) << kRegionShift,
                                   uintptr_t(rd->memory + rd->size));
            if (e > b) image_view_forget_unwritten(reinterpret_cast<const void*>(b), e - b);
            rd->recent.pop_front();
        }
    }
    return at;
}

int ramdisk_WritePage(minifs_device* dev, int page, const uint8_t* data, const minifs_PageTags* tags) {
    ramdisk_Device* rd = ramdisk_of(dev);
    long long off = ramdisk_page_offset(rd, page);
    if (off < 0) return 0;
    uint8_t* p = ramdisk_bytes(rd, off, true);
    if (data) {
        for (int i = 0; i < MINIFS_DATA_BYTES; ++i)
            if (p[i] != 0xFF)
                msg_error(" error: ========== pageInNAND=%d [%d]=%x ==============\n", page - 1, i, p[i]);
        std::memcpy(p, data, MINIFS_DATA_BYTES);
    }
    if (tags) minifs_encode_tags(*tags, p + MINIFS_DATA_BYTES);
    return 1;
}

int ramdisk_ReadPage(minifs_device* dev, int page, uint8_t* data, minifs_PageTags* tags) {
    ramdisk_Device* rd = ramdisk_of(dev);
    long long off = ramdisk_page_offset(rd, page);
    if (off < 0) {
        // Never reached by minifs itself; a page outside the disk reads as erased.
        if (data) std::memset(data, 0xFF, MINIFS_DATA_BYTES);
        if (tags) *tags = minifs_blank_tags();
        return 0;
    }
    const uint8_t* p = ramdisk_bytes(rd, off, false);
    if (data) std::memcpy(data, p, MINIFS_DATA_BYTES);
    if (tags) *tags = minifs_decode_tags(p + MINIFS_DATA_BYTES);
    return 1;
}

int ramdisk_EraseBlock(minifs_device* dev, int block) {
    ramdisk_Device* rd = ramdisk_of(dev);
    if (block < 1 || block > rd->nBlocks) {
        msg_info("Attempt to erase non-existant block %d\n", block);
        return 0;
    }
    if (block > rd->memBlocks) return 1;  // never written: reads as erased already
    const minifs_block& b = dev->blocks[block];
    long long off = (long long)(b.start_page - 1) * MINIFS_PAGE_BYTES;
    std::memset(ramdisk_bytes(rd, off, true), 0xFF, (size_t)b.page_count * MINIFS_PAGE_BYTES);
    return 1;
}

int ramdisk_Release(minifs_device* dev) {
    delete ramdisk_of(dev);
    dev->self = nullptr;
    // The block table belonged to the object just deleted, so this pointer would dangle if it were
    // kept.
    dev->blocks = nullptr;
    return 1;
}

}  // namespace

int ramdisk_InitHeld(minifs_device* dev) {
    if (!ramdisk_Init(dev)) return 0;
    ramdisk_Device* rd = ramdisk_of(dev);
    rd->held = rd->malloced == 0;
    return 1;
}

ramdisk_Device* ramdisk_record(minifs_device* dev) {
    return dev && dev->readPage == ramdisk_ReadPage ? ramdisk_of(dev) : nullptr;
}

bool ramdisk_held(minifs_device* dev) {
    ramdisk_Device* rd = ramdisk_record(dev);
    return rd && rd->held;
}

bool ramdisk_hold(minifs_device* dev) {
    ramdisk_Device* rd = ramdisk_record(dev);
    if (!rd || rd->malloced || rd->held) return false;
    rd->held = true;
    return true;
}

void ramdisk_discard_held(minifs_device* dev) {
    ramdisk_Device* rd = ramdisk_record(dev);
    if (!rd) return;
    rd->heldBlocks.clear();
    rd->held = false;
}

void ramdisk_commit_held(minifs_device* dev) {
    ramdisk_Device* rd = ramdisk_record(dev);
    if (!rd || !rd->held) return;
    for (auto& [blk, bytes] : rd->heldBlocks)
        std::memcpy(rd->memory + blk * MINIFS_BLOCK_BYTES, bytes.get(), MINIFS_BLOCK_BYTES);
    rd->heldBlocks.clear();
    rd->held = false;
}

int ramdisk_Init(minifs_device* dev) {
    auto* rd = new (std::nothrow) ramdisk_Device();
    if (!rd) return 0;
    dev->self = rd;
    size_t blocks = dev->size ? dev->size / MINIFS_BLOCK_BYTES : 0;
    // A flash image partition is at most 4 GiB; more blocks than an int counts are refused.
    if (blocks > 0x7FFFFF) blocks = 0;
    rd->nBlocks = int(blocks);
    dev->block_count = rd->nBlocks;
    try {
        rd->blockTable.assign(size_t(rd->nBlocks) + 1, minifs_block{});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    dev->blocks = rd->blockTable.data();
    dev->PagesMaxBlock = 0;
    dev->PagesMinBlock = 0x7FFFFFFF;
    for (int b = 1; b <= rd->nBlocks; ++b) {
        dev->blocks[b].page_count = MINIFS_PAGES_PER_BLOCK;
        dev->blocks[b].start_page = 1 + (b - 1) * MINIFS_PAGES_PER_BLOCK;
        if (uint32_t(MINIFS_PAGES_PER_BLOCK) > dev->PagesMaxBlock)
            dev->PagesMaxBlock = MINIFS_PAGES_PER_BLOCK;
        if (uint32_t(MINIFS_PAGES_PER_BLOCK) < dev->PagesMinBlock)
            dev->PagesMinBlock = MINIFS_PAGES_PER_BLOCK;
    }
    dev->page_count = rd->nBlocks * MINIFS_PAGES_PER_BLOCK;
    rd->size = size_t(dev->page_count) * MINIFS_PAGE_BYTES;
    if (dev->EndBlock > dev->block_count) dev->EndBlock = dev->block_count;
    rd->memBlocks = rd->nBlocks;
    if (dev->buffer) {
        rd->memory = dev->buffer;
        rd->malloced = 0;
        rd->mapped = image_view_contains(rd->memory);
    } else {
        // minifs never uses a block past EndBlock, so a disk of our own holds only the blocks up
        // to it: a large device costs no more memory than the blocks it can fill.
        if (dev->EndBlock > 0 && dev->EndBlock < rd->memBlocks) rd->memBlocks = dev->EndBlock;
        rd->size = size_t(rd->memBlocks) * MINIFS_PAGES_PER_BLOCK * MINIFS_PAGE_BYTES;
        rd->ownMemory.reset(new (std::nothrow) uint8_t[rd->size ? rd->size : 1]);
        if (!rd->ownMemory) return 0;
        rd->memory = rd->ownMemory.get();
        std::memset(rd->memory, 0xFF, rd->size);
        rd->malloced = 1;
    }
    dev->writePage = ramdisk_WritePage;
    dev->readPage = ramdisk_ReadPage;
    dev->eraseBlock = ramdisk_EraseBlock;
    dev->Release = ramdisk_Release;
    return 1;
}

// ---- Page and block access ----------------------------------------------------------------------

int device_ReadPage(minifs_device* dev, int page, uint8_t* data, minifs_PageTags* tags, int) {
    minifs_PageTags scratch;
    // When data is read without tags, the driver still gets a place to put them. With both
    // pointers null, tags stays null.
    if (!tags && data) tags = &scratch;
    return dev->readPage(dev, page, data, tags);
}

int device_WritePage(minifs_device* dev, int page, const uint8_t* data, const minifs_PageTags* tags) {
    if (page < dev->blocks[dev->StartBlock].start_page) {
        msg_warn("**>> minifs page %d is not valid\n", page);
        return 0;
    }
    return dev->writePage(dev, page, data, tags);
}

int device_EraseBlock(minifs_device* dev, int blockInNAND) { return dev->eraseBlock(dev, blockInNAND); }

// Looks at the status byte in the tags of the block's first two pages; a table value below 7 on
// either makes the block bad. The read results are not needed on the RAM disk, because its failed
// reads fill in blank tags.
int device_IsBlockBad(minifs_device* dev, int blk) {
    minifs_PageTags t;
    int first = dev->blocks[blk].start_page;
    device_ReadPage(dev, first, nullptr, &t);
    if (minifs_countBitsTable[t.blockStatus] < 7) return 1;
    device_ReadPage(dev, first + 1, nullptr, &t);
    return minifs_countBitsTable[t.blockStatus] < 7 ? 1 : 0;
}

// The bitmap has one row of pageBitmapStride bytes per block, beginning with StartBlock. There is
// no range check, so blk must lie between StartBlock and EndBlock.
static uint8_t* bitmap_row(minifs_device* dev, int blk) {
    return dev->pageBits.data() + size_t(blk - dev->StartBlock) * size_t(dev->pageBitmapStride);
}

// The page is an index within the block, counted from 0: page 10 is bit 2 of byte 1 of the row.
bool device_CheckPageBit(minifs_device* dev, int blk, int page) {
    return (bitmap_row(dev, blk)[page / 8] >> (page % 8)) & 1;
}
void device_SetPageBit(minifs_device* dev, int blk, int page) {
    bitmap_row(dev, blk)[page / 8] |= uint8_t(1u << (page % 8));
}
void device_ClearPageBit(minifs_device* dev, int blk, int page) {
    bitmap_row(dev, blk)[page / 8] &= uint8_t(~(1u << (page % 8)));
}
void device_ClearBlockBits(minifs_device* dev, int blk) {
    std::memset(bitmap_row(dev, blk), 0, size_t(dev->pageBitmapStride));
}
bool device_StillSomePageBits(minifs_device* dev, int blk) {
    const uint8_t* row = bitmap_row(dev, blk);
    for (int i = 0; i < dev->pageBitmapStride; ++i)
        if (row[i]) return true;
    return false;
}

// ---- Device initialisation ----------------------------------------------------------------------

int device_Init(minifs_device* dev) {
    // At least one block must remain beyond the start block and the reserved ones. With StartBlock
    // 1 and ReservedBlocks 5, EndBlock must be 7 or more. The driver's geometry must already be in
    // dev.
    if (dev->ReservedBlocks < 0 || dev->StartBlock <= 0 || dev->EndBlock <= 0 ||
        dev->EndBlock <= dev->StartBlock + dev->ReservedBlocks)
        return 0;
    dev->currentDirtyChecker = 0;

    // Computes the base-2 logarithm of page_count, rounded up. `lost` notes whether a 1 bit was
    // shifted out, meaning the count is no power of two: 65536 gives 16, while 100000 gives 16
    // plus 1.
    int bits = 0;
    if (dev->page_count > 1) {
        uint32_t x = uint32_t(dev->page_count);
        bool lost = false;
        while (x > 1) {
            lost |= (x & 1) != 0;
            x >>= 1;
            ++bits;
        }
        if (lost) ++bits;
    }
    // Bits beyond 16 are covered by grouping pages: 17 bits give groups of 2 pages. An int
    // page_count needs at most 31 bits, so the group size is at most 32768 and fits its 16-bit
    // field.
    dev->pageGroupBits = uint16_t(bits > 16 ? bits - 16 : 0);
    dev->pageGroupSize = uint16_t(1u << dev->pageGroupBits);
    // A group may not be larger than the smallest block.
    if (dev->PagesMinBlock < dev->pageGroupSize) return 0;

    dev->pageBitmapStride = int((dev->PagesMaxBlock + 7) / 8);
    dev->ErasedBlocks = 0;
    dev->freeTnodes = nullptr;
    dev->DataBytesPerChunk = MINIFS_DATA_BYTES;
    dev->allocationBlock = -1;
    try {
        // One row for each block from StartBlock to EndBlock inclusive, all bits clear.
        dev->pageBits.assign(size_t(dev->EndBlock - dev->StartBlock + 1) * size_t(dev->pageBitmapStride), 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    INIT_LIST_HEAD(&dev->scanTempList);

    // The root directory has no parent. It is created after the bitmap and the scan list are
    // ready, and before the scan runs.
    dev->root = minifs_CreateNewObject(dev, nullptr, -1, MINIFS_OBJECT_TYPE_DIRECTORY, 0, 0, 0775);
    if (!dev->root) return 0;
    device_Scan(dev);
    return 1;
}

// ---- CRC-32 -------------------------------------------------------------------------------------

// The CRC-32 of zlib (reflected polynomial 0xEDB88320), chained from `crc`.
uint32_t minifs_crc32(uint32_t crc, const uint8_t* buf, size_t len) {
    if (!buf || len == 0) return crc;
    return crc32_of(buf, len, crc);
}

}  // namespace romforge
