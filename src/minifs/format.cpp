/*
 * Converts page tags, object headers and block records between structs and fixed little-endian
 * byte layouts. Working field by field keeps the stored form independent of struct padding and
 * host byte order. Each encoder and its decoder share the same offsets and bit positions, so they
 * must be changed together. Nothing here keeps state or validates what it decodes; magic numbers,
 * sizes and CRCs are left to the callers.
 */
#include "minifs/format.h"

#include <cstring>

#include "common/bytes.h"

namespace romforge {

// Each field holds all ones in its stored width, which is what decoding tag bytes of 0xFF gives,
// so these tags look like those of an erased page.
minifs_PageTags minifs_blank_tags() {
    minifs_PageTags t;
    t.chunkId = 0xFFFFF;
    t.serialNumber = 3;
    t.byteCount = 0x3FF;
    t.objectId = 0x3FFFF;
    t.ecc = 0xFFF;
    t.unusedStuff = 3;
    t.pageStatus = 0xFF;
    t.blockStatus = 0xFF;
    t.padding = 0xFFFF;
    return t;
}

void minifs_encode_tags(const minifs_PageTags& t, uint8_t out[MINIFS_TAG_BYTES]) {
    // Low to high: 20 bits of chunkId, 2 of serialNumber, 10 of byteCount. The masks stop an
    // oversized value from spilling into its neighbour. For chunkId 1, serialNumber 2 and
    // byteCount 512 the word is 0x80200001.
    uint32_t w0 = (uint32_t(t.chunkId) & 0xFFFFF) | ((uint32_t(t.serialNumber) & 3) << 20) |
                  ((uint32_t(t.byteCount) & 0x3FF) << 22);
    // Low to high: 18 bits of objectId, 12 of ecc, 2 of unusedStuff.
    uint32_t w1 = (uint32_t(t.objectId) & 0x3FFFF) | ((uint32_t(t.ecc) & 0xFFF) << 18) |
                  ((uint32_t(t.unusedStuff) & 3) << 30);
    put_le32(out, w0);
    put_le32(out + 4, w1);
    out[8] = t.pageStatus;
    out[9] = t.blockStatus;
    put_le16(out + 10, t.padding);
}

minifs_PageTags minifs_decode_tags(const uint8_t in[MINIFS_TAG_BYTES]) {
    uint32_t w0 = get_le32(in), w1 = get_le32(in + 4);
    minifs_PageTags t;
    t.chunkId = w0 & 0xFFFFF;
    t.serialNumber = (w0 >> 20) & 3;
    t.byteCount = static_cast<uint16_t>(w0 >> 22) & 0x3FFu;
    t.objectId = w1 & 0x3FFFF;
    t.ecc = (w1 >> 18) & 0xFFF;
    t.unusedStuff = static_cast<uint8_t>(w1 >> 30) & 3u;
    t.pageStatus = in[8];
    t.blockStatus = in[9];
    t.padding = get_le16(in + 10);
    return t;
}

void minifs_encode_header(const minifs_ObjectHeader& h, uint8_t out[MINIFS_HEADER_BYTES]) {
    // Clears the bytes that no field covers, so the output depends only on the header.
    std::memset(out, 0, MINIFS_HEADER_BYTES);
    out[0] = h.flag_head;
    std::memcpy(out + 1, h.name, MINIFS_NAME_FIELD);
    put_le32(out + 36, h.yst_mode);
    put_le32(out + 40, h.yst_uid);
    put_le32(out + 44, h.yst_gid);
    put_le32(out + 48, h.yst_atime);
    put_le32(out + 52, h.yst_mtime);
    put_le32(out + 56, h.yst_ctime);
    put_le32(out + 60, h.objectSize);
    put_le32(out + 64, h.rawFileSize);
    put_le32(out + 68, h.type);
    put_le32(out + 72, h.parent_obj_id);
    put_le32(out + 76, h.equiv_id);
    std::memcpy(out + 80, h.alias, MINIFS_ALIAS_FIELD);
    out[240] = h.flag_end;
}

minifs_ObjectHeader minifs_decode_header(const uint8_t in[MINIFS_HEADER_BYTES]) {
    minifs_ObjectHeader h{};
    h.flag_head = in[0];
    std::memcpy(h.name, in + 1, MINIFS_NAME_FIELD);
    // Forces a terminator in case the stored name fills its field or is damaged; the alias below
    // gets the same treatment.
    h.name[MINIFS_NAME_FIELD - 1] = 0;
    h.yst_mode = get_le32(in + 36);
    h.yst_uid = get_le32(in + 40);
    h.yst_gid = get_le32(in + 44);
    h.yst_atime = get_le32(in + 48);
    h.yst_mtime = get_le32(in + 52);
    h.yst_ctime = get_le32(in + 56);
    h.objectSize = get_le32(in + 60);
    h.rawFileSize = get_le32(in + 64);
    h.type = get_le32(in + 68);
    h.parent_obj_id = get_le32(in + 72);
    h.equiv_id = get_le32(in + 76);
    std::memcpy(h.alias, in + 80, MINIFS_ALIAS_FIELD);
    h.alias[MINIFS_ALIAS_FIELD - 1] = 0;
    h.flag_end = in[240];
    return h;
}

void minifs_encode_block_info(const block_info& b, uint8_t out[MINIFS_BLOCK_INFO_BYTES]) {
    put_le32(out, b.magic);
    put_le32(out + 4, b.crc);
    put_le16(out + 8, b.comprSize);
    out[10] = b.sizeLow;
    out[11] = b.is_compress;
}

// Accepts any bytes. minifs_cache tests the magic, the size check and the CRC before it uses the
// block.
block_info minifs_decode_block_info(const uint8_t in[MINIFS_BLOCK_INFO_BYTES]) {
    block_info b;
    b.magic = get_le32(in);
    b.crc = get_le32(in + 4);
    b.comprSize = get_le16(in + 8);
    b.sizeLow = in[10];
    b.is_compress = in[11];
    return b;
}

}  // namespace romforge
