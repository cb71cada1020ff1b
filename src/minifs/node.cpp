// Page allocation, page deletion, block erasure and retirement, and the per-file node tree
// from chunk number to page number.
#include <cstdio>
#include <cstring>
#include <new>

#include "common/message.h"
#include "minifs/minifs_core.h"

namespace romforge {

// ---- Node pool ----------------------------------------------------------------------------------

static bool minifs_CreateTnodes(minifs_device* dev) {
    // The nodes return to the free list one by one, but their memory belongs to the batch, which
    // the device's list takes over below.
    std::unique_ptr<minifs_Tnode[]> batch(new (std::nothrow) minifs_Tnode[MINIFS_TNODES_PER_BATCH]);
    if (!batch) {
        msg_error("minifs: Could not allocate Tnodes\n");
        return false;
    }
    for (size_t i = 0; i + 1 < MINIFS_TNODES_PER_BATCH; ++i) batch[i].internal[0] = &batch[i + 1];
    batch[MINIFS_TNODES_PER_BATCH - 1].internal[0] = dev->freeTnodes;
    dev->freeTnodes = &batch[0];
    dev->tnodeBatches.push_back(std::move(batch));
    return true;
}

// Pops a free node, refilling the pool when it is empty; null means out of memory. The node is
// cleared because internal[0] still holds the free-list link, and zero is how the tree marks an
// absent child or page.
minifs_Tnode* minifs_GetTnode(minifs_device* dev) {
    if (!dev->freeTnodes && !minifs_CreateTnodes(dev)) return nullptr;
    minifs_Tnode* tn = dev->freeTnodes;
    dev->freeTnodes = tn->internal[0];
    std::memset(tn, 0, sizeof(*tn));
    return tn;
}

// Overwrites internal[0] with the free-list link and does not follow children, so the caller has
// to deal with the subtree first.
void minifs_FreeTnode(minifs_device* dev, minifs_Tnode* tn) {
    if (!tn) return;
    tn->internal[0] = dev->freeTnodes;
    dev->freeTnodes = tn;
}

// ---- Node tree ----------------------------------------------------------------------------------

int minifs_LevelForChunk(uint32_t chunk) {
    // A leaf covers 16 chunks and each level above adds 3 bits: chunk 127 gives 127 >> 4 = 7 and
    // level 1, chunk 128 gives 8, two turns of the loop and level 2.
    if (chunk > MINIFS_MAX_CHUNK_ID) return -1;
    if (chunk < 16) return 0;
    int level = 0;
    for (uint32_t c = chunk >> 4; c; c >>= 3) ++level;
    return level;
}

// Chunk 300 takes slot (300 >> 7) & 7 = 2 at level 2, slot (300 >> 4) & 7 = 2 at level 1, then
// leaf entry 300 & 15 = 12.
static int slot_for(uint32_t chunk, int level) { return int((chunk >> (3 * level + 1)) & 7); }

static minifs_Tnode* minifs_FindLevel0Tnode(minifs_Object* obj, uint32_t chunk) {
    minifs_FileVariant& f = obj->variant.fileVariant;
    int need = minifs_LevelForChunk(chunk);
    // A chunk needing more levels than the tree has is unmapped; walking anyway would drop its
    // high bits and land on another chunk's entry.
    if (f.topLevel > MINIFS_MAX_TREE_LEVEL || need < 0 || need > f.topLevel) return nullptr;
    minifs_Tnode* tn = f.topNode;
    for (int level = f.topLevel; tn && level > 0; --level) tn = tn->internal[slot_for(chunk, level)];
    return tn;
}

static bool minifs_TagsMatch(const minifs_PageTags& t, int chunk, uint32_t objectId) {
    return int(t.chunkId) == chunk && t.objectId == (objectId & 0x3FFFF) &&
           minifs_countBitsTable[t.pageStatus] >= 7;
}

// Searches the candidate pages of a level-0 entry for the live copy of a chunk.
static int find_in_group(minifs_Object* obj, uint32_t entry, int chunk, minifs_PageTags* tags) {
    // Entry 0 stands for no page, so page 0 cannot be mapped.
    if (!entry) return -1;
    minifs_device* dev = obj->device;
    // Entries hold whole page numbers, so the group of candidates is the one page.
    int page = int(entry);
    device_ReadPage(dev, page, nullptr, tags);
    return minifs_TagsMatch(*tags, chunk, obj->objectId) ? page : -1;
}

int minifs_FindPageInFile(minifs_Object* object, int chunk, minifs_PageTags* tags) {
    minifs_PageTags scratch;
    if (!tags) tags = &scratch;
    if (chunk < 0) return -1;
    minifs_Tnode* tn = minifs_FindLevel0Tnode(object, uint32_t(chunk));
    if (!tn) return -1;
    return find_in_group(object, tn->level0[chunk & 15], chunk, tags);
}

// Grows the tree upwards until it covers the chunk, fills in missing nodes on the way down, then
// sets the leaf entry. Returns 0 for a bad chunk number or when nodes run out; nodes added by then
// stay linked and serve a later call.
int minifs_PutPageIntoObject(minifs_Object* object, int chunk, int pageInDevice, int inScan) {
    minifs_device* dev = object->device;
    minifs_FileVariant& f = object->variant.fileVariant;
    if (f.topLevel > MINIFS_MAX_TREE_LEVEL || chunk < 0 || uint32_t(chunk) > MINIFS_MAX_CHUNK_ID) return 0;
    if (!f.topNode) {
        f.topNode = minifs_GetTnode(dev);
        if (!f.topNode) return 0;
        f.topLevel = 0;
    }
    int need = minifs_LevelForChunk(uint32_t(chunk));
    while (f.topLevel < need) {
        minifs_Tnode* tn = minifs_GetTnode(dev);
        if (!tn) {
            msg_info("minifs: no more tnodes\n");
            return 0;
        }
        // The old root belongs in slot 0 because the chunks it covers have zeros in the three bits
        // the new level looks at.
        tn->internal[0] = f.topNode;
        f.topNode = tn;
        ++f.topLevel;
    }
    minifs_Tnode* tn = f.topNode;
    for (int level = f.topLevel; level > 0; --level) {
        minifs_Tnode*& child = tn->internal[slot_for(uint32_t(chunk), level)];
        if (!child) {
            child = minifs_GetTnode(dev);
            if (!child) return 0;
        }
        tn = child;
    }
    uint32_t& entry = tn->level0[chunk & 15];
    // During a scan two pages may claim the same chunk, and the 2-bit serial number decides. With
    // old 3 and new 0, (3 + 1) & 3 = 0 matches, so the old page goes; otherwise the page just
    // scanned is dropped and the entry stays. Outside a scan the caller deletes the old page
    // itself.
    if (inScan && entry) {
        minifs_PageTags newTags, oldTags;
        device_ReadPage(dev, pageInDevice, nullptr, &newTags);
        int existing = minifs_FindPageInFile(object, chunk, &oldTags);
        if (existing <= 0) {
            msg_info("minifs tragedy: existing page < 0 object scan\n");
        } else if (((oldTags.serialNumber + 1) & 3) == newTags.serialNumber) {
            minifs_DeletePage(dev, existing, 1);
        } else {
            minifs_DeletePage(dev, pageInDevice, 1);
            return 1;
        }
    }
    // Replacing a mapped page leaves the count alone; it counts chunks, not writes.
    if (!entry) ++object->dataChunks;
    entry = uint32_t(pageInDevice);
    return 1;
}

// Deletes the pages below tn and frees its child nodes, but not tn itself, which stays with the
// caller. chunkOffset rebuilds the chunk number on the way down: slots 2 and 2 give 2 * 8 + 2 =
// 18, and leaf entry 12 gives 18 * 16 + 12 = 300.
int minifs_DeleteWorker(minifs_Object* obj, minifs_Tnode* tn, int level, int chunkOffset, int* limit) {
    if (!tn) return 1;
    if (level > 0) {
        for (int i = 7; i >= 0; --i) {
            if (!tn->internal[i]) continue;
            minifs_DeleteWorker(obj, tn->internal[i], level - 1, chunkOffset * 8 + i, limit);
            minifs_FreeTnode(obj->device, tn->internal[i]);
            tn->internal[i] = nullptr;
        }
        return 1;
    }
    for (int i = 15; i >= 0; --i) {
        if (!tn->level0[i]) continue;
        minifs_PageTags t;
        // The page's tags are checked again, so a page that no longer belongs to this chunk is
        // left alone while its entry is still cleared.
        int page = find_in_group(obj, tn->level0[i], chunkOffset * 16 + i, &t);
        if (page > 0) {
            minifs_DeletePage(obj->device, page, 1);
            --obj->dataChunks;
        }
        tn->level0[i] = 0;
    }
    return 1;
}

// ---- Blocks and pages ---------------------------------------------------------------------------

int minifs_FindBlock(minifs_device* dev, int pageId) {
    // The last block probed is kept as the first guess for the next call. The search needs blocks
    // in ascending start_page order and probes indexes up to and including block_count.
    int& hint = dev->findBlockHint;
    auto holds = [&](int b) {
        return b >= 0 && b <= dev->block_count && pageId >= dev->blocks[b].start_page &&
               pageId < dev->blocks[b].start_page + dev->blocks[b].page_count;
    };
    if (holds(hint)) return hint;
    int lo = 0, hi = dev->block_count;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        hint = mid;
        if (holds(mid)) return mid;
        if (pageId < dev->blocks[mid].start_page)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

int minifs_AllocatePage(minifs_device* dev, int useReserve) {
    if (dev->allocationBlock < 0) {
        if (dev->ErasedBlocks <= 0) {
            msg_info("minifs tragedy: no space during gc\n");
        } else {
            int n = dev->EndBlock - dev->StartBlock + 1;
            for (int i = 0; i < n; ++i) {
                // The search resumes after the block opened last and wraps to StartBlock, so
                // erased blocks are used in turn.
                ++dev->allocationBlockFinder;
                if (dev->allocationBlockFinder < dev->StartBlock ||
                    dev->allocationBlockFinder > dev->EndBlock)
                    dev->allocationBlockFinder = dev->StartBlock;
                minifs_block& b = dev->blocks[dev->allocationBlockFinder];
                if (b.blockInfo.blockState == MINIFS_BLOCK_STATE_EMPTY) {
                    b.blockInfo.blockState = MINIFS_BLOCK_STATE_ALLOCATING;
                    --dev->ErasedBlocks;
                    dev->allocationBlock = dev->allocationBlockFinder;
                    break;
                }
            }
        }
        dev->allocationPage = 0;
    }
    // Checked after a block may have been opened: with 6 erased and 5 reserved, opening one leaves
    // 5 and an ordinary request fails, while the open block stays ready for callers that may use
    // the reserve.
    if (!useReserve && dev->ErasedBlocks <= dev->ReservedBlocks) {
        msg_error("Not enougth space ErasedBlocks=%d\n", dev->ErasedBlocks);
        return -1;
    }
    if (dev->allocationBlock < 0) {
        msg_error("!!!!!!!!! Allocator out !!!!!!!!!!!!!!!!!\n");
        return -1;
    }
    minifs_block& b = dev->blocks[dev->allocationBlock];
    int page = b.start_page + int(dev->allocationPage);
    b.blockInfo.pagesInUse = b.blockInfo.pagesInUse + 1;
    device_SetPageBit(dev, dev->allocationBlock, int(dev->allocationPage));
    ++dev->allocationPage;
    --dev->FreePages;
    // Once its last page is handed out the block counts as full, which makes it open to collection
    // and to erasure when its pages are gone.
    if (dev->allocationPage >= uint32_t(b.page_count)) {
        b.blockInfo.blockState = MINIFS_BLOCK_STATE_FULL;
        dev->allocationBlock = -1;
    }
    return page;
}

int minifs_WriteNewPageToDevice(minifs_device* dev, const uint8_t* data, const minifs_PageTags* tags,
                                int useReserve) {
    // A failed write moves on to the next page; the loop ends with a written page or when
    // allocation fails.
    for (;;) {
        int page = minifs_AllocatePage(dev, useReserve);
        if (page < 0) return page;
        if (device_WritePage(dev, page, data, tags)) return page;
    }
}

// Page numbers of 0 and below mean no page and are ignored. With markNAND the page's status is
// also set to 0 on the medium, so its tags stop matching in later lookups.
void minifs_DeletePage(minifs_device* dev, int pageId, int markNAND) {
    if (pageId <= 0) return;
    int blk = minifs_FindBlock(dev, pageId);
    if (blk < dev->StartBlock || blk > dev->EndBlock) return;
    if (markNAND) {
        minifs_PageTags t = minifs_blank_tags();
        t.pageStatus = 0;
        device_WritePage(dev, pageId, nullptr, &t);
    }
    minifs_block& b = dev->blocks[blk];
    if (b.blockInfo.blockState != MINIFS_BLOCK_STATE_ALLOCATING &&
        b.blockInfo.blockState != MINIFS_BLOCK_STATE_FULL)
        return;
    int idx = pageId - b.start_page;
    ++dev->FreePages;
    // A page counted once is uncounted once: a damaged image can name the same page twice.
    if (device_CheckPageBit(dev, blk, idx)) {
        device_ClearPageBit(dev, blk, idx);
        b.blockInfo.pagesInUse = b.blockInfo.pagesInUse - 1;
    }
    // Deleting the last page in use erases the block at once. A block still being allocated from
    // is spared, since the allocator goes on handing out its pages.
    if (b.blockInfo.blockState == MINIFS_BLOCK_STATE_FULL && b.blockInfo.pagesInUse == 0)
        minifs_BlockBecameDirty(dev, blk);
}

// Erases the block back to empty, or retires it when it is flagged or the erase fails. A dead
// block drops out of use: the allocator takes empty blocks and the collector full ones.
void minifs_BlockBecameDirty(minifs_device* dev, int blockNo) {
    minifs_block& b = dev->blocks[blockNo];
    b.blockInfo.blockState = MINIFS_BLOCK_STATE_DIRTY;
    if (!b.blockInfo.needsRetiring) {
        if (device_EraseBlock(dev, blockNo)) {
            b.blockInfo.blockState = MINIFS_BLOCK_STATE_EMPTY;
            ++dev->ErasedBlocks;
            b.blockInfo.pagesInUse = 0;
            b.blockInfo.softDeletions = 0;
            device_ClearBlockBits(dev, blockNo);
            return;
        }
        msg_error("**>> Erasure failed %d\n", blockNo);
    }
    minifs_PageTags t = minifs_blank_tags();
    t.blockStatus = 0;
    device_WritePage(dev, b.start_page, nullptr, &t);
    device_WritePage(dev, b.start_page + 1, nullptr, &t);
    b.blockInfo.blockState = MINIFS_BLOCK_STATE_DEAD;
    msg_info("**>> Block %d retired\n", blockNo);
}

// Tries to bring a block back into service; a failed erase changes none of its state here. The
// block must not already be counted as erased, because ErasedBlocks goes up without a look at its
// state.
void minifs_BadBlockRecycling(minifs_device* dev, int blockNo) {
    if (!device_EraseBlock(dev, blockNo)) return;
    minifs_block& b = dev->blocks[blockNo];
    ++dev->ErasedBlocks;
    b.blockInfo.pagesInUse = 0;
    b.blockInfo.softDeletions = 0;
    b.blockInfo.needsRetiring = 0;
    b.blockInfo.blockState = MINIFS_BLOCK_STATE_EMPTY;
    device_ClearBlockBits(dev, blockNo);
}

}  // namespace romforge
