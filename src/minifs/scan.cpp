// The mount-time scan: rebuilds block states, the page bitmap, the counters, the objects, the
// directory tree and the node trees from the tags of the pages on the medium.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/message.h"
#include "common/util.h"
#include "minifs/minifs_core.h"

namespace romforge {

static void scan_header_page(minifs_device* dev, int page, const minifs_PageTags& tags) {
    uint8_t data[MINIFS_DATA_BYTES];
    device_ReadPage(dev, page, data, nullptr);
    minifs_ObjectHeader h = minifs_decode_header(data);
    minifs_Object* parent = nullptr;
    const bool in_progress = h.flag_head == MINIFS_FLAG_IN_PROGRESS || h.flag_end == MINIFS_FLAG_IN_PROGRESS;
    if (!in_progress)
        parent = minifs_FindOrCreateObjectById(dev, nullptr, int(h.parent_obj_id),
                                               MINIFS_OBJECT_TYPE_DIRECTORY, 0, 0, 0755);
    minifs_Object* obj = minifs_FindOrCreateObjectById(dev, parent, int(tags.objectId), int(h.type),
                                                       int(h.yst_uid), int(h.yst_gid), h.yst_mode);
    if (!obj || obj == dev->root) return;
    // The last header page met wins; the one it supersedes (left live by a power cut between a
    // header's write and its predecessor's deletion) is deleted now, or a later mount, no longer
    // seeing the winner once its object is gone, would bring the older one back.
    if (obj->chunkId > 0 && obj->chunkId != page) minifs_DeletePage(dev, obj->chunkId, 1);
    // A later header of an object already placed may name another directory (a rename whose
    // old header outlived a cut): the object follows its last header, unless that would hang a
    // directory below itself.
    if (parent && obj->parent && obj->parent != parent) minifs_AttachToParent(obj, parent);
    if (in_progress && obj->parent) {
        // The in-progress header of a rewrite met after the complete header it replaced (a power
        // cut before the old one was deleted): this one is the object's last header, so the
        // object waits on the scan list like any object whose last header is in progress, and a
        // later complete header still brings it back.
        list_del(&obj->siblings);
        obj->parent = nullptr;
        list_add(&obj->siblings, &dev->scanTempList);
        std::vector<minifs_Object*> todo{obj};
        while (!todo.empty()) {
            minifs_Object* o = todo.back();
            todo.pop_back();
            o->inTree = false;
            list_head* head = &o->variant.dirVariant.children;
            for (list_head* l = head->next; l != head; l = l->next) todo.push_back(minifs_sibling_object(l));
        }
    }
    // The object keeps the parent it is actually linked under; a header that could not be placed
    // must not claim another.
    uint32_t linkedParent = obj->Header.parent_obj_id;
    minifs_NameIndexRemove(obj);
    obj->Header.assign(h);
    if (!obj->parent)
        obj->Header.parent_obj_id = linkedParent;
    else
        obj->Header.parent_obj_id = obj->parent->objectId;
    obj->chunkId = page;
    obj->sum = uint16_t(std::char_traits<char>::length(h.name));
    minifs_NameIndexAdd(obj);
    if (h.type != MINIFS_OBJECT_TYPE_DIRECTORY) obj->variant.fileVariant.fileSize = h.objectSize;
}

// Every name the tree shows must be one entry of one directory: an object whose name is empty,
// "." or "..", holds a "/", or repeats an earlier sibling's (in list order) is an error of the
// image. It is named in the device's damage and marked unlinked, so no listing, lookup, dump or
// export sees it, and no walk can turn its name into a path that leads back up the tree.
static std::string printable(std::string_view s) {
    std::string r(s);
    for (char& ch : r)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return r;
}

static void check_names(minifs_device* dev) {
    if (!dev->root) return;
    std::vector<std::pair<minifs_Object*, std::string>> todo{{dev->root, "/"}};
    std::unordered_set<std::string_view> names;
    while (!todo.empty()) {
        auto [dir, path] = todo.back();
        todo.pop_back();
        names.clear();
        bool hidden = false;
        list_head* head = &dir->variant.dirVariant.children;
        for (list_head* l = head->next; l != head; l = l->next) {
            minifs_Object* c = minifs_sibling_object(l);
            std::string_view name(c->Header.name, strnlen(c->Header.name, sizeof c->Header.name));
            const char* why = nullptr;
            if (!is_safe_entry_name(name))
                why = "is not a usable name";
            else if (!names.insert(name).second)
                why = "appears twice";
            if (why) {
                if (dev->nameDamage.empty())
                    dev->nameDamage = "entry \"" + printable(name) + "\" in " + printable(path) + " " + why;
                if (dev->damage.empty()) dev->damage = dev->nameDamage;
                c->unlinked = 1;
                hidden = true;
                continue;
            }
            if (minifs_is_dir(c)) todo.emplace_back(c, (path == "/" ? "" : path) + "/" + std::string(name));
        }
        if (hidden) dir->variant.dirVariant.byName.reset();
    }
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
    check_names(dev);
}

}  // namespace romforge
