// Superblock probe of cramfs in either byte order (see cramfs_probe.h).
#include "cramfs/cramfs_probe.h"

#include <cstring>

#include "common/bytes.h"
#include "common/util.h"
#include "cramfs/cramfs_format.h"

namespace romforge {

bool cramfs_probe(const uint8_t* p, size_t avail, bool check_crc, cramfs_probe_info& out) {
    if (avail < CRAMFS_SUPER_SIZE || std::memcmp(p + 16, CRAMFS_SIGNATURE, 16) != 0) return false;
    cramfs_probe_info i;
    if (get_le32(p) == CRAMFS_MAGIC)
        i.big_endian = false;
    else if (get_be32(p) == CRAMFS_MAGIC)
        i.big_endian = true;
    else
        return false;
    auto u32 = [&](size_t at) { return i.big_endian ? get_be32(p + at) : get_le32(p + at); };
    i.size = u32(4);
    i.flags = u32(8);
    i.files = u32(44);
    i.blocks = u32(40);
    // Flag bits above the twelve Linux ever defined mark something that is no cramfs.
    if (i.size < CRAMFS_SUPER_SIZE || i.size > avail || (i.flags & 0xFFFFF000u) != 0) return false;
    i.has_crc = (i.flags & 1) != 0;
    if (i.has_crc && check_crc) {
        static const uint8_t zero[4] = {};
        uint32_t crc = crc32_of(p, 32);
        crc = crc32_of(zero, 4, crc);
        crc = crc32_of(p + 36, i.size - 36, crc);
        i.crc_ok = crc == u32(32);
        if (!i.crc_ok) return false;
    }
    i.readable = !i.big_endian;
    out = i;
    return true;
}

}  // namespace romforge
