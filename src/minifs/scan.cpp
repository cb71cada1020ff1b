// The mount-time scan: rebuilds block states, the page bitmap, the counters, the objects, the
// directory tree and the node trees from the tags of the pages on the medium.
#include <cstdio>
#include <string>

#include "common/message.h"
#include "minifs/minifs_core.h"

namespace romforge {

static void scan_header_page(minifs_device* dev, int page, const minifs_PageTags& tags) {
    uint8_t data[MINIFS_DATA_BYTES];
    device_ReadPage(dev, page, data, nullptr);
    minifs_ObjectHeader h = minifs_decode_header(data);
    minifs_Object* parent = nullptr;
    if (h.flag_head != MINIFS_FLAG_IN_PROGRESS && h.flag_end != MINIFS_FLAG_IN_PROGRESS)
        parent = minifs_FindOrCreateObjectById(dev, nullptr, int(h.parent_obj_id),
                                               MINIFS_OBJECT_TYPE_DIRECTORY, 0, 0, 0755);
    minifs_Object* obj = minifs_FindOrCreateObjectById(dev, parent, int(tags.objectId), int(h.type),
                                                       int(h.yst_uid), int(h.yst_gid), h.yst_mode);
    if (!obj || obj == dev->root) return;
    // The object keeps the parent it is actually linked under; a header that could not be placed
    // must not claim another.
    uint32_t linkedParent = obj->Header.parent_obj_id;
    obj->Header = h;
    if (!obj->parent)
        obj->Header.parent_obj_id = linkedParent;
    else
        obj->Header.parent_obj_id = obj->parent->objectId;
    obj->chunkId = page;
    obj->sum = uint16_t(std::char_traits<char>::length(h.name));
    if (h.type != MINIFS_OBJECT_TYPE_DIRECTORY) obj->variant.fileVariant.fileSize = h.objectSize;
}

void device_Scan(minifs_device* dev) {
    for (int b = dev->StartBlock; b <= dev->EndBlock; ++b) {
        minifs_block& blk = dev->blocks[b];
        device_ClearBlockBits(dev, b);
        blk.blockInfo.softDeletions = 0;
        blk.blockInfo.pagesInUse = 0;
        int state;
        if (device_IsBlockBad(dev, b)) {
            blk.blockInfo.needsRetiring = 1;
            msg_warn("block %d is bad\n", b);
            if (dev->damage.empty()) dev->damage = "block " + std::to_string(b) + " is bad";
            state = MINIFS_BLOCK_STATE_DEAD;
        } else if (blk.page_count <= 0) {
            state = MINIFS_BLOCK_STATE_FULL;
        } else {
            state = MINIFS_BLOCK_STATE_SCANNING;
            blk.blockInfo.blockState = MINIFS_BLOCK_STATE_SCANNING;
            for (int c = 0; c < blk.page_count && state == MINIFS_BLOCK_STATE_SCANNING; ++c) {
                int page = blk.start_page + c;
                minifs_PageTags tags;
                device_ReadPage(dev, page, nullptr, &tags);
                if (minifs_countBitsTable[tags.pageStatus] <= 5) {
                    ++dev->FreePages;
                } else if (tags.objectId == MINIFS_UNUSED_OBJECT_ID) {
                    if (c == 0) {
                        state = MINIFS_BLOCK_STATE_EMPTY;
                        ++dev->ErasedBlocks;
                    } else {
                        state = MINIFS_BLOCK_STATE_ALLOCATING;
                        dev->allocationBlock = b;
                        dev->allocationPage = uint32_t(c);
                    }
                    dev->FreePages += blk.page_count - c;
                } else if (tags.chunkId != 0) {
                    device_SetPageBit(dev, b, c);
                    blk.blockInfo.pagesInUse = blk.blockInfo.pagesInUse + 1;
                    minifs_Object* obj = minifs_FindOrCreateObjectById(dev, nullptr, int(tags.objectId),
                                                                       MINIFS_OBJECT_TYPE_FILE, 0, 0, 0);
                    if (obj) {
                        minifs_PutPageIntoObject(obj, int(tags.chunkId), page, 1);
                        uint32_t extent = (tags.chunkId - 1) * MINIFS_DATA_BYTES + tags.byteCount;
                        if (extent > obj->variant.fileVariant.scannedSize)
                            obj->variant.fileVariant.scannedSize = extent;
                    }
                } else if (tags.objectId == MINIFS_ROOT_ID) {
                    // A header of the root: the root is rebuilt without one.
                } else {
                    device_SetPageBit(dev, b, c);
                    blk.blockInfo.pagesInUse = blk.blockInfo.pagesInUse + 1;
                    scan_header_page(dev, page, tags);
                }
            }
            if (state == MINIFS_BLOCK_STATE_SCANNING) state = MINIFS_BLOCK_STATE_FULL;
        }
        blk.blockInfo.blockState = unsigned(state) & 0xFu;
        if (state == MINIFS_BLOCK_STATE_FULL && blk.blockInfo.pagesInUse == 0)
            minifs_BlockBecameDirty(dev, b);
    }

    for (int b = dev->StartBlock; b <= dev->EndBlock; ++b)
        if (device_IsBlockBad(dev, b)) minifs_BadBlockRecycling(dev, b);

    while (!list_empty(&dev->scanTempList)) {
        minifs_Object* obj = minifs_sibling_object(dev->scanTempList.next);
        msg_info("----------------------less file :%s\n", obj->Header.name);
        if (dev->damage.empty()) dev->damage = "object " + std::to_string(obj->objectId) + " has no header";
        minifs_DeleteObject(obj);
    }
}

}  // namespace romforge
