// What a cramfs superblock at some offset of raw bytes claims, in either byte order (Linux
// writes cramfs in the host's order, so a big-endian box stores its magic as 28 CD 3D 45). The
// probe judges the superblock's fields and, when asked, the image CRC (the one checksum the
// format keeps, over the whole image with its own field taken as zero); reading the listings is
// the reader's job, and `readable` says whether this system's reader takes the image.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romforge {

struct cramfs_probe_info {
    bool big_endian = false;
    uint32_t size = 0;  // image length from the superblock
    uint32_t flags = 0;
    uint32_t files = 0;
    uint32_t blocks = 0;
    bool has_crc = false;  // fsid version 2: the CRC field is meaningful
    bool crc_ok = false;   // checked only when asked
    bool readable = false;
};

// True when a plausible superblock starts at `p` and the image fits in `avail` bytes; with
// `check_crc` a version 2 image must also carry its right CRC.
bool cramfs_probe(const uint8_t* p, size_t avail, bool check_crc, cramfs_probe_info& out);

}  // namespace romforge
