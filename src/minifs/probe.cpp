// Probe of minifs images in raw bytes (see probe.h).
#include "minifs/probe.h"

#include <cstring>

#include "common/bytes.h"
#include "minifs/format.h"

namespace romforge {

bool minifs_probe_head_page(const uint8_t* p) {
    if (p[0] != MINIFS_FLAG_COMPLETE || p[1] == 0 || p[1] == 0xFF) return false;
    const uint8_t* tag = p + MINIFS_DATA_BYTES;
    uint32_t t0 = get_le32(tag), t1 = get_le32(tag + 4);
    if ((t0 & 0xFFFFF) != 0 || (t0 >> 22) != MINIFS_HEADER_BYTE_COUNT) return false;
    uint32_t id = t1 & 0x3FFFF;
    if (id == MINIFS_UNUSED_OBJECT_ID || id == 0) return false;
    if (tag[8] != 0xFF || tag[9] != 0xFF || tag[10] != 0xFF || tag[11] != 0xFF) return false;
    if (std::memchr(p + 1, 0, MINIFS_NAME_FIELD) == nullptr) return false;
    uint32_t type = get_le32(p + 68);
    return type >= 1 && type <= 5;
}

namespace {

// 0 for a block that is no minifs block, 1 written (tag padding bytes 0xFF and an object id
// in its first page, or a first page deleted: its tag cleared but for the deleted mark), 2
// erased (its first page all 0xFF).
int block_kind(const uint8_t* b) {
    const uint8_t* tag = b + MINIFS_DATA_BYTES;
    if (tag[10] == 0xFF && tag[11] == 0xFF && (get_le32(tag + 4) & 0x3FFFF) != MINIFS_UNUSED_OBJECT_ID)
        return 1;
    if (get_le32(tag) == 0xFFFFFFFFu && get_le32(tag + 4) == 0xFFFFFFFFu && tag[8] == 0 && tag[9] == 0xFF &&
        tag[10] == 0xFF && tag[11] == 0xFF)
        return 1;
    for (int i = 0; i < MINIFS_PAGE_BYTES; ++i)
        if (b[i] != 0xFF) return 0;
    return 2;
}

}  // namespace

minifs_probe_extent minifs_probe_blocks(const uint8_t* p, size_t avail) {
    minifs_probe_extent e;
    for (int k; e.blocks + MINIFS_BLOCK_BYTES <= avail && (k = block_kind(p + e.blocks)) != 0;) {
        e.blocks += MINIFS_BLOCK_BYTES;
        if (k == 1) e.written = e.blocks;
    }
    return e;
}

}  // namespace romforge
